#!/bin/sh
# Start-up of the browser shell: the time from starting `vellarn --serve` to the first answer
# of the page it names (GET of its URL, HTTP 200), the CPU the process spent until then, and
# the shared objects it has mapped (none of the desktop toolkit may be among them), against
# the goal of 100 ms. Each run has a fresh data folder.
#
#   bench/serve_start.sh [VELLARN] [RUNS]     (defaults: build/bin/vellarn, 5)
#
# Prints one JSON line per run and a closing line with the medians and "seconds".
set -eu
vellarn=${1:-build/bin/vellarn}
runs=${2:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-serve-start.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

python3 - "$vellarn" "$runs" "$work" <<'PY'
import json, os, statistics, subprocess, sys, time, urllib.request

vellarn, runs, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
tick = os.sysconf("SC_CLK_TCK")
toolkit = ("libgtk", "libgdk", "libwebkit", "libjavascriptcore")
walls, cpus = [], []
for run in range(runs):
    home = os.path.join(work, f"run{run}")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"))
    start = time.perf_counter()
    proc = subprocess.Popen([vellarn, "--serve"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        ready = json.loads(proc.stdout.readline())
        while True:
            try:
                with urllib.request.urlopen(ready["url"], timeout=5) as answer:
                    if answer.status == 200:
                        answer.read()
                        break
            except OSError:
                time.sleep(0.001)
        wall_ms = (time.perf_counter() - start) * 1000
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu_ms = (int(fields[11]) + int(fields[12])) * 1000 / tick
        with open(f"/proc/{proc.pid}/maps") as f:
            objects = {line.split()[-1] for line in f if ".so" in line.split()[-1]}
    finally:
        proc.terminate()
        proc.wait()
    names = [os.path.basename(o) for o in objects]
    walls.append(wall_ms)
    cpus.append(cpu_ms)
    print(json.dumps({"run": run, "first_answer_ms": round(wall_ms, 1), "cpu_ms": cpu_ms,
                      "shared_objects": len(objects),
                      "toolkit_loaded": any(n.startswith(toolkit) for n in names)}), flush=True)
median = statistics.median(walls)
print(json.dumps({"first_answer_median_ms": round(median, 1), "cpu_median_ms": statistics.median(cpus),
                  "goal_ms": 100, "ratio_to_goal": round(median / 100, 2),
                  "loadavg": open("/proc/loadavg").read().split()[0], "seconds": round(median / 1000, 4)}))
PY
