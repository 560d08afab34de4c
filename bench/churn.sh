#!/usr/bin/env bash
# Connection churn against the idle agent: plain TCP connections opened and closed at once from one
# address (no TLS byte sent), and the agent's resident memory before, during and after.
# Usage: bench/churn.sh [connections] [rounds]   (after a build, as root: the agent and the client run in
# a network namespace of their own, so that port 45873 is the bench's alone)
# Prints RSS idle, every 3,000 connections, at the end of each round, and 10 s after the last round.
set -euo pipefail
cd "$(dirname "$0")/.."
connections=${1:-15000}
rounds=${2:-1}
agent=$PWD/build/src/app/quendrift-agent
home=$(mktemp -d)
ns=qd-churn-$$
ip netns add "$ns"
ip -n "$ns" link set lo up
fifo=$home/stdin
mkfifo "$fifo"
exec 3<>"$fifo"  # an open, silent terminal input: the console reader waits on it
display=
xvfb=
if [ -n "${CHURN_DISPLAY:-}" ]; then  # the agent on a private Xvfb screen, with its dashboard
    exec 4>"$home/displayfd"
    Xvfb -displayfd 4 -screen 0 1280x720x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb=$!
    for _ in $(seq 50); do [ -s "$home/displayfd" ] && break; sleep 0.1; done
    display=":$(cat "$home/displayfd")"
fi
ip netns exec "$ns" env -i HOME="$home" XDG_DATA_HOME="$home/data" PATH=/usr/bin:/bin DISPLAY="$display" \
    ${display:+QUENDRIFT_DESKTOP=x11} "$agent" <"$fifo" >"$home/out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; [ -n "$xvfb" ] && kill $xvfb; exec 3>&-; ip netns del "$ns"; [ -n "${KEEP_OUTPUT:-}" ] && cat "$home/out"; rm -rf "$home"' EXIT
for _ in $(seq 50); do grep -q opened "$home/out" 2>/dev/null && break; sleep 0.1; done
sleep 5  # start-up settles
# The agent process itself (ip netns exec execs it, env too).
ip netns exec "$ns" python3 - "$pid" "$connections" "$rounds" <<'PY'
import socket, sys, time
pid, total, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def rss():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
print(f"idle: {rss():.1f} MB", flush=True)
start = time.monotonic()
import os
batch = int(os.environ.get("CHURN_BATCH", "1"))
for r in range(rounds):
    held = []
    for i in range(1, total + 1):
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", 45873))
        except OSError:
            pass
        held.append(s)
        if len(held) >= batch:
            for h in held:
                h.close()
            held = []
        if i % 3000 == 0:
            print(f"round {r + 1}, {i} connections: {rss():.1f} MB", flush=True)
    for h in held:
        h.close()
    time.sleep(0.5)
    print(f"round {r + 1} done ({time.monotonic() - start:.1f} s): {rss():.1f} MB", flush=True)
time.sleep(10)
print(f"10 s after: {rss():.1f} MB", flush=True)
PY
