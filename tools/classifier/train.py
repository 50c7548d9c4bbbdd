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
# How strongly the per-label scaling is drawn towards the one temperature (divided by one
# more than the label's count of calibration samples).
REG = 2.0
# Kinds of plain text share their bytes: a header is C or C++, a README plain text or Markdown,
# a configuration file INI, YAML or a script's, a table CSV or plain text. Their content alone
# never makes a guess among them certain, so their scores stay below CAP (under the 0.8 that
# counts as confident); the guess itself is unchanged.
AMBIGUOUS_TEXT = {"c", "cpp", "css", "csv", "eml", "html", "ini", "javascript", "json", "markdown", "python",
                  "shell", "sql", "txt", "xml", "yaml"}
# A fixed VHD is a raw disk with a 512-byte footer: its first and last 32 KiB are the disk's
# data, of any kind, and its footer lies outside the positions the features read, so its
# content alone never makes that guess certain either.
UNSEEN_STRUCTURE = {"vhd"}
CAP = 0.75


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


def score_caps(labels):
    """The highest score each label may give: CAP for the labels above, 1 for the others."""
    capped = AMBIGUOUS_TEXT | UNSEEN_STRUCTURE
    return np.array([CAP if label in capped else 1.0 for label in labels], dtype=np.float32)


def predict(mlp, x, caps):
    return np.minimum(mlp.predict_proba(x), caps)


def to_onnx(mlp, labels, path):
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    w1, w2 = [np.asarray(w, dtype=np.float32) for w in mlp.coefs_]
    b1, b2 = [np.asarray(b, dtype=np.float32) for b in mlp.intercepts_]
    nodes = [
        helper.make_node("Gemm", ["features", "w1", "b1"], ["h"]),
        helper.make_node("Relu", ["h"], ["r"]),
        helper.make_node("Gemm", ["r", "w2", "b2"], ["logits"]),
        helper.make_node("Softmax", ["logits"], ["scores"], axis=1),
        helper.make_node("Min", ["scores", "caps"], ["probabilities"]),
    ]
    graph = helper.make_graph(
        nodes, "content_classifier",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["N", COUNT])],
        [helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, ["N", len(labels)])],
        [numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(b1, "b1"),
         numpy_helper.from_array(w2, "w2"), numpy_helper.from_array(b2, "b2"),
         numpy_helper.from_array(score_caps(labels).reshape(1, -1), "caps")])
    model = helper.make_model(graph, producer_name="vellarn-tarnwick", opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def vector_scaling(logits, y, count, temperature):
    """Per-label scale and shift of the logits (z * scale + shift) with the least log-loss on
    the calibration split, drawn towards the one temperature's scale: labels that the real
    files show to be often confused get flatter scores, labels that are seldom wrong keep
    theirs. Both fold into the last layer."""
    from scipy.optimize import minimize
    n = len(y)
    prior = np.full(count, 1.0 / temperature)
    seen = np.bincount(y, minlength=count)
    # Labels with few calibration samples stay near the prior.
    weight = REG / (1.0 + seen)

    def loss(theta):
        a, b = theta[:count], theta[count:]
        z = logits * a + b
        z = z - z.max(axis=1, keepdims=True)
        e = np.exp(z)
        total = e.sum(axis=1)
        nll = float((np.log(total) - z[np.arange(n), y]).mean())
        p = e / total[:, None]
        p[np.arange(n), y] -= 1.0
        p /= n
        ga = (p * logits).sum(axis=0) + 2 * weight * (a - prior)
        gb = p.sum(axis=0) + 2 * weight * b
        return nll + float((weight * (a - prior) ** 2).sum() + (weight * b ** 2).sum()), np.concatenate([ga, gb])

    res = minimize(loss, np.concatenate([prior, np.zeros(count)]), jac=True, method="L-BFGS-B",
                   options={"maxiter": 2000})
    a, b = res.x[:count], res.x[count:]
    print(f"per-label scaling: log-loss {res.fun:.4f}, scale {a.min():.3f}..{a.max():.3f} "
          f"(one temperature: {1.0 / temperature:.3f}), shift {b.min():.2f}..{b.max():.2f}")
    return a.astype(np.float32), b.astype(np.float32)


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
    cache = os.environ.get("CLASSIFIER_FIT_CACHE")
    if cache and os.path.exists(cache):
        # A network fitted before on the same data, while the calibration is tuned.
        import pickle
        mlp = pickle.load(open(cache, "rb"))
    else:
        mlp = MLPClassifier(hidden_layer_sizes=(HIDDEN,), alpha=ALPHA, max_iter=EPOCHS, random_state=7,
                            early_stopping=False)
        mlp.fit(xtr, ytr)
        if cache:
            import pickle
            pickle.dump(mlp, open(cache, "wb"))
    # Calibration on samples the network never learnt from: the real files of the calibration
    # packages and the generated held-out samples (which hold many of each text kind, where
    # the real calibration packages hold few).
    xfit = np.concatenate([xcal, xgen]) if len(ygen) else xcal
    yfit = np.concatenate([ycal, ygen]) if len(ygen) else ycal
    hidden = np.maximum(xfit @ mlp.coefs_[0] + mlp.intercepts_[0], 0)
    logits = hidden @ mlp.coefs_[1] + mlp.intercepts_[1]
    # Temperature scaling first: the one divisor of the logits with the least log-loss.
    best = None
    for t in np.arange(0.5, 8.01, 0.05):
        z = logits / t
        z = z - z.max(axis=1, keepdims=True)
        logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
        nll = float(-logp[np.arange(len(yfit)), yfit].mean())
        if best is None or nll < best[0]:
            best = (nll, float(t))
    temperature = best[1]
    print(f"temperature {temperature:.2f} (calibration log-loss {best[0]:.4f})")
    scale, shift = vector_scaling(logits, yfit, len(labels), temperature)
    mlp.coefs_[1] = mlp.coefs_[1] * scale
    mlp.intercepts_[1] = mlp.intercepts_[1] * scale + shift
    caps = score_caps(labels)
    report(ycal, predict(mlp, xcal, caps), labels, "calibration")
    if len(ygen):
        report(ygen, predict(mlp, xgen, caps), labels, "generated held-out (calibrated on)")
    if len(yreal):
        report(yreal, predict(mlp, xreal, caps), labels, "real held-out (other packages)")
    os.makedirs(out_dir, exist_ok=True)
    to_onnx(mlp, labels, os.path.join(out_dir, "content-model.onnx"))
    with open(os.path.join(out_dir, "content-labels.txt"), "w") as f:
        f.write("\n".join(labels) + "\n")


if __name__ == "__main__":
    main()
