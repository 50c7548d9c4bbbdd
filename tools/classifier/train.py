#!/usr/bin/python3
"""Trains the content classifier and writes it as an ONNX graph.

Usage: train.py DATA_DIR OUT_DIR [REAL_DIR]
  DATA_DIR  made by make_data.py (DATA_DIR/train/<label>/*, DATA_DIR/test/<label>/*)
  OUT_DIR   receives content-model.onnx and content-labels.txt (one label per line, in the
            order of the model's outputs), and prints the held-out report.
  REAL_DIR  made by collect_real.py: real files by Debian package (REAL_DIR/train, calib,
            test); its train split is learnt from as well, its calib split sets the
            temperature and its test split is the held-out measure (no package in two).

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
HIDDEN = 64
EPOCHS = 200
ALPHA = 1e-4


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


def load_dirs(dirs, labels, augment=False):
    """Feature rows of every sample under dirs (each DIR/<label>/<sample>), with label indexes
    and the name of each sample's source (its Debian package for the real files)."""
    xs, ys, names = [], [], []
    for split_dir in dirs:
        if not os.path.isdir(split_dir):
            continue
        for label in sorted(os.listdir(split_dir)):
            if label not in labels:
                continue
            for name in sorted(os.listdir(os.path.join(split_dir, label))):
                data = open(os.path.join(split_dir, label, name), "rb").read()
                if not data:
                    continue
                xs.append(features(classifier_input(data)))
                ys.append(labels.index(label))
                names.append(name.split("__")[0] if "__" in name else "generated")
                if augment and len(data) > INPUT_LIMIT:
                    # What the scan's content check hands over: the first 64 KiB of a candidate.
                    xs.append(features(data[:INPUT_LIMIT]))
                    ys.append(labels.index(label))
                    names.append(names[-1])
    return np.array(xs, dtype=np.float32).reshape(-1, COUNT), np.array(ys, dtype=np.int64), names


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


def report(y, p, labels, title, confident=0.8):
    pred = p.argmax(axis=1)
    conf = p.max(axis=1)
    acc = float((pred == y).mean()) if len(y) else 0.0
    wrong = (pred != y) & (conf >= np.float32(confident))
    print(f"{title}: {len(y)} samples, top-1 accuracy {acc:.4f}, confidently wrong (score >= {confident}) "
          f"{int(wrong.sum())}")
    for i, label in enumerate(labels):
        mask = y == i
        if not mask.any():
            continue
        taken = {}
        for j, c in zip(pred[mask], conf[mask]):
            if j != i:
                key = labels[j] + ("!" if c >= confident else "")
                taken[key] = taken.get(key, 0) + 1
        right = int((pred[mask] == i).sum())
        print(f"  {label:12s} {right:4d}/{int(mask.sum()):<4d}" + (f" taken for {taken}" if taken else ""))
    return acc, int(wrong.sum())


def main():
    from sklearn.neural_network import MLPClassifier
    if len(sys.argv) < 3:
        raise SystemExit("usage: train.py DATA_DIR OUT_DIR [REAL_DIR]")
    data_dir, out_dir = sys.argv[1], sys.argv[2]
    real_dir = sys.argv[3] if len(sys.argv) > 3 else None
    dirs = {s: [os.path.join(data_dir, s)] for s in ("train", "test")}
    dirs["calib"] = []
    if real_dir:
        for s in ("train", "calib", "test"):
            dirs[s].append(os.path.join(real_dir, s))
    labels = sorted({label for d in dirs["train"] if os.path.isdir(d) for label in os.listdir(d)})
    xtr, ytr, _ = load_dirs(dirs["train"], labels, augment=True)
    xgen, ygen, _ = load_dirs(dirs["test"][:1], labels)
    xreal, yreal, real_pkgs = load_dirs(dirs["test"][1:], labels)
    xcal, ycal, _ = load_dirs(dirs["calib"], labels)
    print(f"{len(labels)} labels, {len(ytr)} training, {len(ycal)} calibration, {len(ygen)} generated held-out "
          f"and {len(yreal)} real held-out samples ({len(set(real_pkgs))} packages)")
    if len(ycal) == 0:
        # Without real files a fifth of the training samples sets the temperature.
        rng = np.random.RandomState(11)
        order = rng.permutation(len(ytr))
        cut = len(order) // 5
        xcal, ycal = xtr[order[:cut]], ytr[order[:cut]]
        xtr, ytr = xtr[order[cut:]], ytr[order[cut:]]
    mlp = MLPClassifier(hidden_layer_sizes=(HIDDEN,), alpha=ALPHA, max_iter=EPOCHS, random_state=7,
                        early_stopping=False)
    mlp.fit(xtr, ytr)
    # Temperature scaling: one divisor of the logits, chosen on the calibration split (files
    # of packages neither trained on nor held out), so that a score means about what it says.
    hidden = np.maximum(xcal @ mlp.coefs_[0] + mlp.intercepts_[0], 0)
    logits = hidden @ mlp.coefs_[1] + mlp.intercepts_[1]
    best = None
    for t in np.arange(0.5, 8.01, 0.05):
        z = logits / t
        z = z - z.max(axis=1, keepdims=True)
        logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
        nll = float(-logp[np.arange(len(ycal)), ycal].mean())
        if best is None or nll < best[0]:
            best = (nll, float(t))
    temperature = best[1]
    print(f"temperature {temperature:.2f} (calibration log-loss {best[0]:.4f})")
    mlp.coefs_[1] = mlp.coefs_[1] / temperature
    mlp.intercepts_[1] = mlp.intercepts_[1] / temperature
    report(ycal, mlp.predict_proba(xcal), labels, "calibration")
    if len(ygen):
        report(ygen, mlp.predict_proba(xgen), labels, "generated held-out")
    if len(yreal):
        report(yreal, mlp.predict_proba(xreal), labels, "real held-out (other packages)")
    os.makedirs(out_dir, exist_ok=True)
    to_onnx(mlp, labels, os.path.join(out_dir, "content-model.onnx"))
    with open(os.path.join(out_dir, "content-labels.txt"), "w") as f:
        f.write("\n".join(labels) + "\n")


if __name__ == "__main__":
    main()
