#!/usr/bin/env bash
# The agent with nobody connected: CPU time and wake-ups a second over a quiet stretch.
# Usage: bench/idle.sh [seconds]   (after a build; runs build/src/app/quendrift-agent in a scratch home)
# Wake-ups are the context switches of all the agent's threads (voluntary and not), read from /proc.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
agent=build/src/app/quendrift-agent
home=$(mktemp -d)
fifo=$home/stdin
mkfifo "$fifo"
exec 3<>"$fifo"  # an open, silent terminal input: the console reader waits on it
HOME=$home XDG_DATA_HOME=$home/data DISPLAY= "$agent" <"$fifo" >"$home/out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; exec 3>&-; [ -n "${KEEP_OUTPUT:-}" ] && cat "$home/out"; rm -rf "$home"' EXIT
sleep 5  # start-up settles

switches() { cat /proc/$pid/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s}'; }
cputicks() { awk '{print $14 + $15}' /proc/$pid/stat; }

s0=$(switches); c0=$(cputicks); t0=$(date +%s.%N)
sleep "$seconds"
s1=$(switches); c1=$(cputicks); t1=$(date +%s.%N)
hz=$(getconf CLK_TCK)
threads=$(ls /proc/$pid/task | wc -l)
awk -v s="$((s1 - s0))" -v c="$((c1 - c0))" -v t0="$t0" -v t1="$t1" -v hz="$hz" -v n="$threads" 'BEGIN {
    d = t1 - t0
    printf "idle agent over %.1f s, %d threads: CPU %.3f %%, %.2f wake-ups a second\n", d, n, 100 * c / hz / d, s / d
}'
