# shellcheck shell=sh
# Paired timing for the bench scripts (POSIX sh; source it, do not run it).
#
# A script defines one shell function for our side and one for the peer's. Each runs the
# whole process (or the whole pipeline that does the same work) and returns 0 only when its
# result checked out; anything it prints goes to a log, so it writes what it needs to files.
#
#   . "$root/bench/lib/paired.sh"
#   paired NAME OURS_FN PEER_FN [PEER_LABEL]
#       Runs OURS_FN and PEER_FN in turn, PAIRED_RUNS times each (at least 3; default 5),
#       ours first, and times each run on the wall clock (and its user + system CPU, from the
#       shell's `times`). PAIRED_PREPARE, when set, names a function run before every timed
#       run and outside its time, with "ours" or "peer" as its argument (warming or dropping
#       caches, removing that side's last output), so both sides start from the same state. A side that fails once is failed: it is not
#       run again, and its time is reported as null, never as if it had worked.
#       Prints one JSON line for the case and sets paired_ours, paired_peer (median wall
#       seconds, or null), paired_ours_ok, paired_peer_ok and paired_ratio (ours / peer, or
#       null when either side failed).
#       PAIRED_OURS_PID, when set, names a process that does ours' work for it (a running
#       server asked by a client): the CPU it spends during each of ours' runs is added to
#       ours' CPU, which would otherwise hold the client's alone.
#       PAIRED_GROUP, when set, puts the case in a group: the cases of one input against
#       several peers, where the goal is held against the fastest peer that worked.
#       PAIRED_REFERENCE, when set, makes the case a reference point: it is printed and listed
#       in the closing line's "references", and the goal is not held against it (a peer that
#       does less than ours, shown beside the one that does the same work).
#   paired_summary GOAL [TEXT]
#       Prints the closing line: every case's ratio, the largest of them as "ratio" (below 1
#       we are faster; in a group, ours against its fastest working peer), the goal (the
#       largest ratio allowed) and whether it is met. A failed side fails the goal, but for a
#       peer of a group in which another peer worked.
#   paired_fail TEXT
#       Records a failure the script found in a result (files missing from ours): it is listed
#       with the failed sides and the goal is not met.
#   paired_missing TOOL...
#       Exits 2 with a message when one of the tools is not installed.
#
# The logs of the runs are kept in PAIRED_LOGS (default: paired-logs in the script's $work when
# it is set before this file is sourced, so the script's own clean-up takes them; otherwise a
# folder made under TMPDIR and removed at exit). `paired` and `paired_summary` share state:
# call them in the same shell, not one of them in a command substitution.

paired_runs() {
  n=${PAIRED_RUNS:-5}
  [ "$n" -ge 3 ] 2>/dev/null || n=3
  echo "$n"
}

paired_missing() {
  for paired_tool in "$@"; do
    command -v "$paired_tool" >/dev/null 2>&1 || {
      echo "{\"error\":\"the peer tool $paired_tool is not installed\"}"
      echo "$paired_tool is not installed" >&2
      exit 2
    }
  done
}

paired_median() {  # numbers as words; prints their median
  echo "$@" | tr ' ' '\n' | grep . | sort -g |
    awk '{ a[NR] = $1 } END { if (NR == 0) print "null"; else printf "%.3f\n", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# The user + system CPU seconds of process PID (all its threads) so far, or 0 when it is gone.
paired_pid_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / hz }' "/proc/$1/stat" 2>/dev/null ||
    echo 0
}

# The children's user + system CPU seconds the shell has waited for so far.
# `times` runs in this shell (in a command substitution it would count the subshell's).
paired_children_cpu() {
  times >"$PAIRED_LOGS/times.txt"
  awk 'NR == 2 {
    s = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
    printf "%.3f\n", s }' "$PAIRED_LOGS/times.txt"
}

paired_cases=""
paired_references=""
paired_failed=""
if [ -z "${PAIRED_LOGS:-}" ] && [ -n "${work:-}" ]; then
  PAIRED_LOGS=$work/paired-logs
fi
[ -n "${PAIRED_LOGS:-}" ] || {
  PAIRED_LOGS=$(mktemp -d "${TMPDIR:-/tmp}/vl-paired.XXXXXX")
  [ -n "${PAIRED_KEEP:-}" ] || trap 'rm -rf "$PAIRED_LOGS"' EXIT
}
mkdir -p "$PAIRED_LOGS"
: >"$PAIRED_LOGS/cases.tsv"

paired_one() {  # paired_one FN LOG SIDE: runs FN once, timed; sets paired_s, paired_cpu, paired_rc
  [ -z "${PAIRED_PREPARE:-}" ] || "$PAIRED_PREPARE" "$3" >>"$2" 2>&1
  paired_children_cpu >"$PAIRED_LOGS/cpu0.txt"
  paired_s0=0
  [ "$3" != ours ] || [ -z "${PAIRED_OURS_PID:-}" ] || paired_s0=$(paired_pid_cpu "$PAIRED_OURS_PID")
  paired_t0=$(date +%s.%N)
  paired_rc=0
  "$1" >>"$2" 2>&1 || paired_rc=$?
  paired_t1=$(date +%s.%N)
  paired_s1=0
  [ "$3" != ours ] || [ -z "${PAIRED_OURS_PID:-}" ] || paired_s1=$(paired_pid_cpu "$PAIRED_OURS_PID")
  paired_children_cpu >"$PAIRED_LOGS/cpu1.txt"
  paired_c0=$(cat "$PAIRED_LOGS/cpu0.txt"); paired_c1=$(awk -v c="$(cat "$PAIRED_LOGS/cpu1.txt")" -v a="$paired_s0" -v b="$paired_s1" 'BEGIN { printf "%.3f", c + b - a }')
  paired_s=$(awk -v a="$paired_t0" -v b="$paired_t1" 'BEGIN { printf "%.3f", b - a }')
  paired_cpu=$(awk -v a="$paired_c0" -v b="$paired_c1" 'BEGIN { printf "%.3f", b - a }')
}

paired() {  # paired NAME OURS_FN PEER_FN [PEER_LABEL]
  paired_name=$1
  paired_label=${4:-$3}
  paired_ours_ok=true; paired_peer_ok=true
  paired_ours_times=""; paired_peer_times=""; paired_ours_cpus=""; paired_peer_cpus=""
  paired_log=$PAIRED_LOGS/$(printf '%s' "$paired_name" | tr -c 'A-Za-z0-9._-' '_')
  : >"$paired_log.ours.log"; : >"$paired_log.peer.log"
  paired_n=$(paired_runs)
  paired_i=0
  while [ "$paired_i" -lt "$paired_n" ]; do
    paired_i=$((paired_i + 1))
    if [ "$paired_ours_ok" = true ]; then
      paired_one "$2" "$paired_log.ours.log" ours
      if [ "$paired_rc" -eq 0 ]; then
        paired_ours_times="$paired_ours_times $paired_s"; paired_ours_cpus="$paired_ours_cpus $paired_cpu"
      else
        paired_ours_ok=false
        echo "$paired_name: ours failed in run $paired_i (status $paired_rc; log $paired_log.ours.log)" >&2
      fi
    fi
    if [ "$paired_peer_ok" = true ]; then
      paired_one "$3" "$paired_log.peer.log" peer
      if [ "$paired_rc" -eq 0 ]; then
        paired_peer_times="$paired_peer_times $paired_s"; paired_peer_cpus="$paired_peer_cpus $paired_cpu"
      else
        paired_peer_ok=false
        echo "$paired_name: $paired_label failed in run $paired_i (status $paired_rc; log $paired_log.peer.log)" >&2
      fi
    fi
  done
  paired_ours=null; paired_peer=null; paired_ours_cpu=null; paired_peer_cpu=null; paired_ratio=null
  if [ "$paired_ours_ok" = true ]; then
    paired_ours=$(paired_median $paired_ours_times); paired_ours_cpu=$(paired_median $paired_ours_cpus)
  fi
  if [ "$paired_peer_ok" = true ]; then
    paired_peer=$(paired_median $paired_peer_times); paired_peer_cpu=$(paired_median $paired_peer_cpus)
  fi
  if [ "$paired_ours_ok" = true ] && [ "$paired_peer_ok" = true ]; then
    paired_ratio=$(awk -v a="$paired_ours" -v b="$paired_peer" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "null" }')
  fi
  if [ -n "${PAIRED_REFERENCE:-}" ]; then
    paired_references="$paired_references,\"$paired_name\":$paired_ratio"
  else
    [ "$paired_ours_ok" = true ] || paired_failed="$paired_failed,\"$paired_name: ours\""
    [ "$paired_peer_ok" = true ] || paired_failed="$paired_failed,\"$paired_name: $paired_label\""
    paired_cases="$paired_cases,\"$paired_name\":$paired_ratio"
    printf '%s\t%s\t%s\t%s\n' "${PAIRED_GROUP:-$paired_name}" "$paired_ratio" "$paired_ours_ok" "$paired_peer_ok" \
      >>"$PAIRED_LOGS/cases.tsv"
  fi
  printf '{"case":"%s","peer":"%s","runs":%s,"ours_seconds":%s,"peer_seconds":%s,"ours_cpu_seconds":%s,"peer_cpu_seconds":%s,"ours_ok":%s,"peer_ok":%s,"ours_runs":"%s","peer_runs":"%s","ratio":%s}\n' \
    "$paired_name" "$paired_label" "$paired_n" "$paired_ours" "$paired_peer" "$paired_ours_cpu" "$paired_peer_cpu" \
    "$paired_ours_ok" "$paired_peer_ok" "${paired_ours_times# }" "${paired_peer_times# }" "$paired_ratio"
}

paired_extra_failure=false
paired_fail() {
  paired_failed="$paired_failed,\"$1\""
  paired_extra_failure=true
}

paired_summary() {  # paired_summary GOAL [TEXT]
  # Per group: ours against the fastest working peer (the largest ratio among the peers that
  # worked); the group fails when ours failed in it or none of its peers worked.
  paired_verdict=$(awk -F '\t' -v g="$1" '
    { if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
      if ($3 != "true") ours_failed[$1] = 1
      if ($4 == "true" && $3 == "true" && $2 != "null") { worked[$1] = 1; if (!($1 in worst) || $2 + 0 > worst[$1]) worst[$1] = $2 + 0 } }
    END {
      met = n > 0 ? "true" : "null"; top = ""
      for (i = 1; i <= n; i++) {
        k = order[i]
        if ((k in ours_failed) || !(k in worked)) { met = "false"; continue }
        if (top == "" || worst[k] > top) top = worst[k]
      }
      if (top == "") top = "null"
      else if (met == "true" && top > g) met = "false"
      printf "%s %s\n", (top == "null") ? "null" : sprintf("%.3f", top), met
    }' "$PAIRED_LOGS/cases.tsv" 2>/dev/null)
  [ -n "$paired_verdict" ] || paired_verdict="null null"
  paired_worst=${paired_verdict% *}
  paired_met=${paired_verdict#* }
  [ "$paired_extra_failure" = false ] || paired_met=false
  paired_reference_field=
  [ -z "$paired_references" ] || paired_reference_field=",\"references\":{${paired_references#,}}"
  printf '{"ratios":{%s}%s,"failed":[%s],"goal":%s,"goal_text":"%s","goal_met":%s,"load":"%s","ratio":%s}\n' \
    "${paired_cases#,}" "$paired_reference_field" "${paired_failed#,}" "$1" "${2:-ours / peer at most $1}" \
    "$paired_met" "$(cut -d' ' -f1-3 /proc/loadavg)" "$paired_worst"
}
