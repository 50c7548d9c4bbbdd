#!/usr/bin/python3
"""Measures the content classifier on held-out samples through `vl-bench identify`.

Usage: evaluate.py VL_BENCH TEST_DIR...
  TEST_DIR  DATA_DIR/test of make_data.py or REAL_DIR/test of collect_real.py
Prints top-1 accuracy, the share of confident (score >= 0.9) wrong answers, the count of wrong
answers that scored 0.8 or more, the time per identification and the confusion of every label
that was not always right.
"""

import json
import os
import statistics
import subprocess
import sys


def main():
    bench = sys.argv[1]
    files, truth = [], []
    for test_dir in sys.argv[2:]:
        for label in sorted(os.listdir(test_dir)):
            for name in sorted(os.listdir(os.path.join(test_dir, label))):
                files.append(os.path.join(test_dir, label, name))
                truth.append(label)
    answers = {}
    for i in range(0, len(files), 200):
        out = subprocess.run([bench, "identify"] + files[i:i + 200], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            row = json.loads(line)
            if "file" in row:
                answers[row["file"]] = row
    right = confident_wrong = wrong_at_08 = 0
    times = []
    confusion = {}
    for path, label in zip(files, truth):
        row = answers.get(path, {})
        got = row.get("label", "(none)")
        score = row.get("score", 0.0)
        if "ms" in row and not row.get("rule"):
            times.append(row["ms"])
        if got == label:
            right += 1
        else:
            if score >= 0.8999999761581421:
                confident_wrong += 1
            if score >= 0.800000011920929:
                wrong_at_08 += 1
            confusion.setdefault(label, {}).setdefault(got, 0)
            confusion[label][got] += 1
    n = len(files)
    times = times[1:]  # the first call also creates the session
    print(json.dumps({"samples": n, "labels": len(set(truth)), "top1_accuracy": round(right / n, 4),
                      "confident_wrong": round(confident_wrong / n, 4), "wrong_scoring_0.8": wrong_at_08,
                      "ms_median": round(statistics.median(times), 3) if times else None,
                      "ms_p99": round(sorted(times)[int(len(times) * 0.99)], 3) if times else None}))
    for label in sorted(confusion):
        total = truth.count(label)
        wrong = sum(confusion[label].values())
        print(json.dumps({"label": label, "right": total - wrong, "of": total, "taken_for": confusion[label]}))


if __name__ == "__main__":
    main()
