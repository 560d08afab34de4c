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
# 3. The agent's X11 road against ffmpeg's x11grab with libx264 and a GStreamer ximagesrc ! x264enc
#    pipeline, on the same moving Xvfb screen, at 720p60, 1080p60 and 3840×2160 at 30 (the 4K30 line
#    of the agent also gives its frames a second, CPU and latency). Frames a second, CPU (user + system
#    of the program's process; the X server's own is apart and the same for all three) and CPU per
#    delivered frame.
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
echo "== 3. The agent's X11 road against ffmpeg x11grab and GStreamer ximagesrc ! x264enc (${seconds} s each)"
python3 - "$bench/x11_road" "$seconds" <<'PY'
import os, resource, subprocess, sys, time
road, seconds = sys.argv[1], float(sys.argv[2])

def load():
    return "load %s" % " ".join(open("/proc/loadavg").read().split()[:3])

def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime

def timed(command):
    """Runs a command to its end: wall seconds, CPU seconds of it and its children, its output."""
    cpu0, t0 = children_cpu(), time.monotonic()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return time.monotonic() - t0, children_cpu() - cpu0, done

for width, height, fps in ((1280, 720, 60), (1920, 1080, 60), (3840, 2160, 30)):
    bitrate = int(12000 * width * height / (1920 * 1080) * fps / 60)  # kb/s, as the agent's LAN desktop stream
    print("-- %dx%d at %d fps (%s)" % (width, height, fps, load()), flush=True)
    agent = subprocess.run([road, "stream", str(width), str(height), str(fps), str(seconds)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print("agent:   " + agent.stdout.strip(), flush=True)
    # The moving screen alone, for the other two programs; it runs past both of them.
    screen = subprocess.Popen([road, "screen", str(width), str(height), str(fps), str(2 * seconds + 30)],
                              stdout=subprocess.PIPE, text=True)
    display = screen.stdout.readline().strip()
    time.sleep(1)
    frames = int(seconds * fps)
    ffmpeg = ["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-progress", "pipe:1",
              "-f", "x11grab", "-framerate", str(fps), "-video_size", "%dx%d" % (width, height), "-draw_mouse", "0",
              "-i", display, "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
              "-b:v", "%dk" % bitrate, "-f", "null", "-"]
    wall, cpu, done = timed(ffmpeg)
    encoded = [int(line.split("=")[1]) for line in done.stdout.splitlines() if line.startswith("frame=")]
    count = encoded[-1] if encoded else 0
    # x11grab stamps each picture with the clock: -t ends after that much captured time.
    print("ffmpeg:  %.1f frames/s, CPU %.0f %% of a core, %.1f ms of CPU a frame   [%s]"
          % (count / seconds, 100 * cpu / wall, 1e3 * cpu / max(count, 1), " ".join(ffmpeg)), flush=True)
    gst = ["gst-launch-1.0", "-q", "ximagesrc", "display-name=" + display, "use-damage=false", "show-pointer=false",
           "num-buffers=%d" % frames, "!", "video/x-raw,framerate=%d/1" % fps, "!", "videoconvert", "!",
           "x264enc", "tune=zerolatency", "speed-preset=ultrafast", "bitrate=%d" % bitrate, "!", "fakesink"]
    wall, cpu, done = timed(gst)
    # A live source: the pipeline ends when its pictures are through, so the wall time sets the rate.
    print("gst:     %.1f frames/s, CPU %.0f %% of a core, %.1f ms of CPU a frame   [%s]%s"
          % (frames / wall, 100 * cpu / wall, 1e3 * cpu / frames, " ".join(gst),
             "" if done.returncode == 0 else " (failed: %s)" % done.stdout.strip()[-200:]), flush=True)
    screen.terminate()
    screen.wait()
PY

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
