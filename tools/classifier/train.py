#!/usr/bin/python3
"""Trains the content classifier and writes it as an ONNX graph.

Usage: train.py DATA_DIR OUT_DIR
  DATA_DIR  made by make_data.py (DATA_DIR/train/<label>/*, DATA_DIR/test/<label>/*)
  OUT_DIR   receives content-model.onnx and content-labels.txt (one label per line, in the
            order of the model's outputs), and prints the held-out report.

The features are those of src/engine/classifier/features.cpp, computed here the same way;
the model is a small multi-layer perceptron (one hidden layer), trained with fixed seeds.
"""

import os
import sys

import numpy as np

EDGE = 4096
HEAD_POSITIONS = 128
TAIL_POSITIONS = 64
EXTRA_POSITIONS = [257, 258, 259, 260, 261, 262, 263, 264, 512, 513, 514, 515, 516, 517, 518, 519]
HEAD_UNI, TAIL_UNI, HEAD_BI, TAIL_BI, HEAD_POS, TAIL_POS, SUMMARY, COUNT = 0, 256, 512, 1536, 2560, 4608, 5632, 5640
MIX = np.uint64(2654435761)
MASK = np.uint64(0xFFFFFFFF)
INPUT_LIMIT = 65536
HALF = 32768


def classifier_input(data):
    # The system's input rule: at most 64 KiB, else the first and last 32 KiB.
    if len(data) <= INPUT_LIMIT:
        return data
    return data[:HALF] + data[-HALF:]


def bucket(values, shift):
    return (((values.astype(np.uint64) * MIX) & MASK) >> np.uint64(shift)).astype(np.int64)


def features(data):
    x = np.frombuffer(data, dtype=np.uint8)
    n = len(x)
    f = np.zeros(COUNT, dtype=np.float32)
    head = x[:min(n, EDGE)]
    tail = x[n - min(n, EDGE):]
    for window, at in ((head, HEAD_UNI), (tail, TAIL_UNI)):
        f[at:at + 256] = np.sqrt(np.bincount(window, minlength=256).astype(np.float32) / np.float32(len(window)))
    for window, at in ((head, HEAD_BI), (tail, TAIL_BI)):
        if len(window) >= 2:
            pairs = (window[:-1].astype(np.uint64) << np.uint64(8)) | window[1:].astype(np.uint64)
            counts = np.bincount(bucket(pairs, 22), minlength=1024).astype(np.float32)
            f[at:at + 1024] = np.sqrt(counts / np.float32(len(window) - 1))
    positions = list(range(min(n, HEAD_POSITIONS))) + [p for p in EXTRA_POSITIONS if p < n]
    pos = np.array(positions, dtype=np.uint64)
    np.add.at(f, HEAD_POS + bucket(pos * np.uint64(256) + x[positions].astype(np.uint64), 21), 1)
    dist = np.arange(1, min(n, TAIL_POSITIONS) + 1, dtype=np.uint64)
    np.add.at(f, TAIL_POS + bucket((dist + np.uint64(1024)) * np.uint64(256) + x[n - dist.astype(np.int64)].astype(
        np.uint64), 22), 1)
    h = np.float32(len(head))
    printable = np.count_nonzero(((head >= 0x20) & (head < 0x7F)) | (head == 9) | (head == 10) | (head == 13))
    counts = np.bincount(head, minlength=256)
    p = counts[counts > 0].astype(np.float64) / len(head)
    entropy = float(-(p * np.log2(p)).sum())
    f[SUMMARY + 0] = np.float32(np.log2(n) / 16.0)
    f[SUMMARY + 1] = np.float32(printable) / h
    f[SUMMARY + 2] = np.float32(np.count_nonzero(head == 0)) / h
    f[SUMMARY + 3] = np.float32(np.count_nonzero(tail == 0)) / np.float32(len(tail))
    f[SUMMARY + 4] = np.float32(np.count_nonzero(head >= 0x80)) / h
    f[SUMMARY + 5] = min(np.float32(1.0), np.float32(np.count_nonzero(head == 10)) * np.float32(40.0) / h)
    f[SUMMARY + 6] = np.float32(entropy / 8.0)
    f[SUMMARY + 7] = 1.0 if n < INPUT_LIMIT else 0.0
    return f


def load(split_dir, labels=None, augment=False):
    xs, ys = [], []
    found = sorted(os.listdir(split_dir))
    labels = labels or found
    for label in found:
        if label not in labels:
            continue
        for name in sorted(os.listdir(os.path.join(split_dir, label))):
            data = open(os.path.join(split_dir, label, name), "rb").read()
            if not data:
                continue
            xs.append(features(classifier_input(data)))
            ys.append(labels.index(label))
            if augment and len(data) > INPUT_LIMIT:
                # What the scan's content check hands over: the first 64 KiB of a candidate.
                xs.append(features(data[:INPUT_LIMIT]))
                ys.append(labels.index(label))
    return np.array(xs, dtype=np.float32), np.array(ys), labels


def to_onnx(mlp, labels, path):
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    w1, w2 = [np.asarray(w, dtype=np.float32) for w in mlp.coefs_]
    b1, b2 = [np.asarray(b, dtype=np.float32) for b in mlp.intercepts_]
    nodes = [
        helper.make_node("Gemm", ["features", "w1", "b1"], ["h"]),
        helper.make_node("Relu", ["h"], ["r"]),
        helper.make_node("Gemm", ["r", "w2", "b2"], ["logits"]),
        helper.make_node("Softmax", ["logits"], ["probabilities"], axis=1),
    ]
    graph = helper.make_graph(
        nodes, "content_classifier",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["N", COUNT])],
        [helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, ["N", len(labels)])],
        [numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(b1, "b1"),
         numpy_helper.from_array(w2, "w2"), numpy_helper.from_array(b2, "b2")])
    model = helper.make_model(graph, producer_name="vellarn-tarnwick", opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def report(y, p, labels, title):
    pred = p.argmax(axis=1)
    conf = p.max(axis=1)
    acc = float((pred == y).mean())
    confident_wrong = float(((pred != y) & (conf >= np.float32(0.9))).mean())
    print(f"{title}: {len(y)} samples, top-1 accuracy {acc:.4f}, confident wrong {confident_wrong:.4f}")
    for i, label in enumerate(labels):
        mask = y == i
        if not mask.any():
            continue
        wrong = {}
        for j in pred[mask]:
            if j != i:
                wrong[labels[j]] = wrong.get(labels[j], 0) + 1
        if wrong:
            print(f"  {label}: {int((pred[mask] == i).sum())}/{int(mask.sum())} right; as {wrong}")


def main():
    from sklearn.neural_network import MLPClassifier
    data_dir, out_dir = sys.argv[1], sys.argv[2]
    xtr, ytr, labels = load(os.path.join(data_dir, "train"), augment=True)
    xte, yte, _ = load(os.path.join(data_dir, "test"), labels)
    print(f"{len(labels)} labels, {len(ytr)} training and {len(yte)} held-out samples")
    # A fifth of the training samples is kept aside to set the softmax temperature, so that
    # a score of 0.9 means about what it says on unseen files.
    rng = np.random.RandomState(11)
    order = rng.permutation(len(ytr))
    cut = len(order) // 5
    xval, yval = xtr[order[:cut]], ytr[order[:cut]]
    xfit, yfit = xtr[order[cut:]], ytr[order[cut:]]
    mlp = MLPClassifier(hidden_layer_sizes=(64,), alpha=1e-4, max_iter=300, random_state=7, early_stopping=False)
    mlp.fit(xfit, yfit)
    hidden = np.maximum(xval @ mlp.coefs_[0] + mlp.intercepts_[0], 0)
    logits = hidden @ mlp.coefs_[1] + mlp.intercepts_[1]
    best = None
    for t in (1.0, 1.25, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0):
        z = logits / t
        z = z - z.max(axis=1, keepdims=True)
        logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
        nll = float(-logp[np.arange(len(yval)), yval].mean())
        if best is None or nll < best[0]:
            best = (nll, t)
    temperature = best[1]
    print(f"temperature {temperature}")
    mlp.coefs_[1] = mlp.coefs_[1] / temperature
    mlp.intercepts_[1] = mlp.intercepts_[1] / temperature
    report(ytr, mlp.predict_proba(xtr), labels, "train")
    report(yte, mlp.predict_proba(xte), labels, "held-out")
    os.makedirs(out_dir, exist_ok=True)
    to_onnx(mlp, labels, os.path.join(out_dir, "content-model.onnx"))
    with open(os.path.join(out_dir, "content-labels.txt"), "w") as f:
        f.write("\n".join(labels) + "\n")


if __name__ == "__main__":
    main()
