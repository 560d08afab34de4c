#!/usr/bin/env bash
# How long the agent takes from exec to "opened" (its coordinator listening), warm: the home already
# holds its identity, and the libraries are in the page cache after the first of the runs.
# Usage: bench/startup.sh [runs]   (after a build; prints each run and the median in milliseconds)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-15}
agent=build/src/app/quendrift-agent
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
python3 - "$agent" "$home" "$runs" <<'PY'
import os, subprocess, sys, time
agent, home, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", DISPLAY="")
times = []
for run in range(runs + 1):  # the first run makes the identity and warms the page cache
    start = time.monotonic()
    p = subprocess.Popen([agent], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    for line in p.stdout:
        if b"opened" in line:
            break
    took = (time.monotonic() - start) * 1000
    p.terminate()
    p.wait()
    if run:
        times.append(took)
times.sort()
print("runs:", " ".join("%.1f" % t for t in times))
print("median start-up to opened: %.1f ms" % times[len(times) // 2])
PY
