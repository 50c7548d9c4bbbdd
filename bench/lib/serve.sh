# Sourced by the bench scripts that drive a running `vellarn --serve` over HTTP.

# serve_start VELLARN WORK [CORES]: starts the server with a data folder of its own under
# WORK/home (pinned to CORES when given), sets $server to its pid, and returns once its first
# line, the address and token, is in WORK/serve.json (ten seconds at most).
serve_start() {
  mkdir -p "$2/home"
  if [ -n "${3:-}" ]; then
    HOME="$2/home" XDG_DATA_HOME="$2/home/data" XDG_CONFIG_HOME="$2/home/config" \
      taskset -c "$3" "$1" --serve > "$2/serve.json" 2>"$2/serve.log" &
  else
    HOME="$2/home" XDG_DATA_HOME="$2/home/data" XDG_CONFIG_HOME="$2/home/config" \
      "$1" --serve > "$2/serve.json" 2>"$2/serve.log" &
  fi
  server=$!
  _i=0
  while [ ! -s "$2/serve.json" ] && [ $_i -lt 100 ]; do sleep 0.1; _i=$((_i + 1)); done
}

# serve_stop: stops the server serve_start started (nothing when none was), for the script's
# clean-up at exit.
serve_stop() {
  if [ -n "${server:-}" ]; then kill "$server" 2>/dev/null && wait "$server" 2>/dev/null; fi
  server=
}

# serve_field WORK NAME: a field of the server's first line ("port", "token").
serve_field() {
  python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())[sys.argv[2]])' "$1/serve.json" "$2"
}

# random_files_ext4 TREE IMAGE COUNT MIN MAX SEED BLOCK SIZE_KIB: COUNT files of MIN to MAX
# random bytes (seeded) in 200 folders under TREE, made into an ext4 image of SIZE_KIB with
# BLOCK-byte blocks by mke2fs -d; TREE is removed after.
random_files_ext4() {
  python3 - "$1" "$3" "$4" "$5" "$6" <<'PY'
import os, random, sys
root, count, low, high, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(seed)
for i in range(count):
    folder = os.path.join(root, f"D{i % 200:03d}")
    if i < 200:
        os.makedirs(folder)
    with open(os.path.join(folder, f"F{i:07d}.bin"), "wb") as f:
        f.write(rng.randbytes(rng.randint(low, high)))
PY
  mke2fs -q -F -t ext4 -b "$7" -N $(($3 + 4096)) -d "$1" "$2" "$8"k >/dev/null
  rm -rf "$1"
}
