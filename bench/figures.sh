#!/usr/bin/env bash
# Every figure of bench/README.md's second performance step, from one run of the built tree, in about
# eight minutes. Run it on a quiet machine after a release build (cmake --preset default && cmake
# --build build); the 1-minute load average is printed before each part, so a disturbed part shows.
#
# Usage: bench/figures.sh [seconds a stream, default 10]   (all output on standard output)
#
# 1. The WebRTC road against the LAN road: rtc_bench and lan_bench capture (H.264 1080p60) in turn,
#    twice; each gives its ratio against its own bare encoder in the same run.
# 2. Change → last byte at the viewer on X11, with DAMAGE events and without (the server started
#    without the extension, so every picture is read and compared), and the still screen's CPU.
# 3. The agent's X11 road against ffmpeg's x11grab with libx264 (with its own thread count and with
#    the agent's slice threads) and a GStreamer ximagesrc ! x264enc pipeline, like for like
#    (bench/compare.py): the same moving Xvfb screen, 4:2:0, the same bitrate, each program sending to
#    a viewer over TCP on 127.0.0.1 that decodes with the same decoder and reads the same change
#    marker; frames a second, CPU of the program and of the X server, and change → decoded picture,
#    all over the same steady window; at 720p60, 1080p60 and 3840×2160 at 30.
# 4. Start-up: warm (median of 15, the home already made and the libraries in the page cache) without a
#    display and with one (the dashboard opens), a first start (a new home each time: the identity is
#    made), and the idle agent's RSS and shared libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
bench=build/bench
agent=build/src/app/quendrift-agent
for program in $bench/rtc_bench $bench/lan_bench $bench/x11_road $agent; do
    [ -x "$program" ] || { echo "missing $program: build the tree first" >&2; exit 1; }
done
for tool in ffmpeg gst-launch-1.0 Xvfb; do
    command -v $tool >/dev/null || { echo "missing $tool (scripts/packages.txt lists its package)" >&2; exit 1; }
done

load() { echo "[load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%H:%M:%S) UTC]"; }
echo "== bench/figures.sh at $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores, $(date -u)"

echo
echo "== 1. WebRTC road against the LAN road (H.264 1080p60, 600 frames each, in turn)"
for round in 1 2; do
    load
    $bench/rtc_bench 600 || echo "(rtc_bench gave no figure)"
    load
    $bench/lan_bench capture 600 "H.264 1080p60"
done

echo
echo "== 2. X11 change → last byte at the viewer (1080p60, 40 changes)"
load
$bench/x11_road change 40 || echo "(some changes never arrived)"
load
$bench/x11_road change 40 nodamage || echo "(some changes never arrived)"

echo
echo "== 3. The agent's X11 road against ffmpeg x11grab + libx264 and GStreamer ximagesrc ! x264enc (${seconds} s each)"
python3 bench/compare.py "$bench/x11_road" "$seconds"

echo
echo "== 4. Start-up and the idle agent"
load
python3 - "$agent" <<'PY'
import os, shutil, subprocess, sys, tempfile, time
agent = sys.argv[1]

def start(home, display, keep=False):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", DISPLAY=display, QT_QPA_PLATFORM="xcb")
    t0 = time.monotonic()
    p = subprocess.Popen([agent], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    for line in p.stdout:
        if b"opened" in line:
            break
    took = (time.monotonic() - t0) * 1000
    if keep:
        return took, p
    p.terminate()
    p.wait()
    return took, None

def median(values):
    values = sorted(values)
    return values[len(values) // 2]

# Xvfb picks a free display number and writes it once it accepts clients.
xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
number = xvfb.stdout.readline().strip()
if not number:
    sys.exit("Xvfb did not start")
display = ":" + number
try:
    for name, shown in (("no display (terminal only)", ""), ("X display (the dashboard opens)", display)):
        home = tempfile.mkdtemp()
        start(home, shown)  # makes the identity and warms the page cache
        warm = [start(home, shown)[0] for _ in range(15)]
        print("warm start to \"opened\", %s: median %.1f ms (%s)" % (name, median(warm), " ".join("%.0f" % t for t in sorted(warm))))
        took, p = start(home, shown, keep=True)
        time.sleep(3)
        status = open("/proc/%d/status" % p.pid).read()
        rss = next(line.split()[1] for line in status.splitlines() if line.startswith("VmRSS"))
        libraries = {line.split()[-1] for line in open("/proc/%d/maps" % p.pid) if ".so" in line.split()[-1]}
        print("idle agent, %s: RSS %.1f MB, %d shared libraries mapped" % (name, int(rss) / 1024, len(libraries)))
        p.terminate()
        p.wait()
        shutil.rmtree(home)
    # The dynamic loader's share of a start: mapping and relocating every library the agent links.
    home = tempfile.mkdtemp()
    start(home, "")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", DISPLAY="", LD_DEBUG="statistics")
    p = subprocess.Popen([agent], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    cycles = []
    for line in p.stdout:
        if b"total startup time in dynamic loader" in line:
            cycles.append(int(line.split(b":")[-1].split()[0]))
        if b"opened" in line:
            break
    p.terminate()
    p.wait()
    shutil.rmtree(home)
    mhz = max(float(l.split(":")[1]) for l in open("/proc/cpuinfo") if l.startswith("cpu MHz"))
    if cycles:
        print("dynamic loader at start, no display: %.1f ms (%d cycles at %.0f MHz)" % (max(cycles) / mhz / 1e3, max(cycles), mhz))
    first = []
    for _ in range(5):
        home = tempfile.mkdtemp()
        first.append(start(home, "")[0])
        shutil.rmtree(home)
    print("first start (a new home: the identity is made), no display: median %.1f ms (%s)"
          % (median(first), " ".join("%.0f" % t for t in sorted(first))))
finally:
    xvfb.terminate()
    xvfb.wait()
PY
load
bench/idle.sh 20
