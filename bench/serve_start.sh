#!/bin/sh
# Start-up of the browser shell: the time from starting `vellarn --serve` to the first answer
# of the page it names (GET of its URL, HTTP 200), the CPU the process spent until then, and
# the shared objects it has mapped (none of the desktop toolkit may be among them), against
# the goal of 100 ms and against a peer doing the least such work: Python's `http.server`
# started on the same page's folder (ui/) and asked for its index (HTTP 200 with the same
# index.html). Both sides pinned to the same cores (PAIRED_CORES, default 0-5), the whole
# process from its start, wall clock, run in turn (ours first), medians of RUNS. Each run of
# ours has a fresh data folder.
#
#   bench/serve_start.sh [VELLARN] [RUNS]     (defaults: build/bin/vellarn, 5)
#
# Prints one JSON line per run and side, then a closing line with both medians, the goal and
# the ratio last (ours / the peer).
set -eu
vellarn=${1:-build/bin/vellarn}
runs=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
command -v taskset > /dev/null || { echo "taskset is not installed" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-serve-start.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

python3 - "$vellarn" "$runs" "$work" "${PAIRED_CORES:-0-5}" "$root/ui" <<'PY'
import json, os, statistics, subprocess, sys, time, urllib.request

vellarn, runs, work, cores, ui = sys.argv[1], max(3, int(sys.argv[2])), sys.argv[3], sys.argv[4], sys.argv[5]
tick = os.sysconf("SC_CLK_TCK")
toolkit = ("libgtk", "libgdk", "libwebkit", "libjavascriptcore")

def first_answer(url):
    while True:
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                if answer.status == 200:
                    answer.read()
                    return
        except OSError:
            time.sleep(0.001)

def cpu_and_objects(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open(f"/proc/{pid}/maps") as f:
        objects = {line.split()[-1] for line in f if ".so" in line.split()[-1]}
    return (int(fields[11]) + int(fields[12])) * 1000 / tick, objects

def one(side, run):
    home = os.path.join(work, f"{side}{run}")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"))
    if side == "ours":
        cmd = ["taskset", "-c", cores, vellarn, "--serve"]
    else:
        cmd = ["taskset", "-c", cores, sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
               "--directory", ui]
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    try:
        line = proc.stdout.readline()
        if side == "ours":
            url = json.loads(line)["url"]
        else:  # "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
            url = line.split("(", 1)[1].split(")", 1)[0] + "index.html"
        first_answer(url)
        wall_ms = (time.perf_counter() - start) * 1000
        cpu_ms, objects = cpu_and_objects(proc.pid)
    finally:
        proc.terminate()
        proc.wait()
    names = [os.path.basename(o) for o in objects]
    print(json.dumps({"side": side, "run": run, "first_answer_ms": round(wall_ms, 1), "cpu_ms": cpu_ms,
                      "shared_objects": len(objects),
                      "toolkit_loaded": any(n.startswith(toolkit) for n in names)}), flush=True)
    return wall_ms, cpu_ms, any(n.startswith(toolkit) for n in names)

got = {"ours": [], "peer": []}
for run in range(runs):
    for side in ("ours", "peer"):
        got[side].append(one(side, run))
ours = statistics.median(w for w, _, _ in got["ours"])
peer = statistics.median(w for w, _, _ in got["peer"])
print(json.dumps({"ours_first_answer_median_ms": round(ours, 1), "peer": "python3 -m http.server",
                  "peer_first_answer_median_ms": round(peer, 1),
                  "ours_cpu_median_ms": statistics.median(c for _, c, _ in got["ours"]),
                  "peer_cpu_median_ms": statistics.median(c for _, c, _ in got["peer"]),
                  "toolkit_loaded": any(t for _, _, t in got["ours"]),
                  "goal_ms": 100, "goal_met": ours <= 100 and not any(t for _, _, t in got["ours"]),
                  "ratio_to_goal": round(ours / 100, 2), "loadavg": open("/proc/loadavg").read().split()[0],
                  "seconds": round(ours / 1000, 4), "ratio": round(ours / peer, 3)}))
PY
