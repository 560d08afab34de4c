#!/usr/bin/env python3
"""The agent's X11 road against ffmpeg's x11grab + libx264 and GStreamer's ximagesrc ! x264enc, like for
like (part 3 of bench/figures.sh).

Usage: bench/compare.py X11_ROAD SECONDS

For each size, each program in turn streams the same moving Xvfb screen (x11_road's mover, whose
changes are numbered by a marker drawn on screen) in H.264 4:2:0 at the agent's LAN bitrate, and
delivers it over TCP on 127.0.0.1 to a viewer that decodes it with the same decoder on one thread and
reads each picture's marker (x11_road receive; the agent's own viewer inside x11_road stream, over its
TLS stream). Over the same steady window (SECONDS, after 2 s of settling) it takes the CPU (user +
system) of the program and of the X server from /proc, the pictures decoded, and for each change the
time from the server having drawn it to the first decoded picture that shows it or a later one. A
stream that shows fewer than 90 % of the changes made in the window is marked as such: its frames a
second are not all picture.
"""
import os, signal, subprocess, sys, tempfile, time

road, seconds = sys.argv[1], float(sys.argv[2])
settle = 2.0


def load():
    return "load %s" % " ".join(open("/proc/loadavg").read().split()[:3])


def cpu(pid):
    """User + system CPU seconds of a process so far (all its threads)."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else float("nan")


def marks(*paths):
    changes, shown = {}, []
    for path in paths:
        for line in open(path):
            kind, a, b = line.split()
            if kind == "change":
                changes[int(a)] = float(b)
            else:
                shown.append((float(a), int(b)))
    shown.sort()
    return changes, shown


def figures(name, changes, shown, t0, t1, program_cpu, server_cpu):
    frames = [at for at, _ in shown if t0 <= at < t1]
    seen = {c for _, c in shown if c >= 0}
    made = sorted((t, i) for i, t in changes.items() if t0 <= t < t1 - 0.5)
    missed = sum(1 for _, i in made if i not in seen)
    latencies, k = [], 0
    for t, i in made:  # the first picture that shows this change or a later one
        while k < len(shown) and (shown[k][1] < i):
            k += 1
        if k < len(shown):
            latencies.append(shown[k][0] - t)
    count = max(len(frames), 1)
    result = {
        "fps": len(frames) / (t1 - t0),
        "ms": 1e3 * (program_cpu + server_cpu) / count,
        "program_ms": 1e3 * program_cpu / count,
        "server_ms": 1e3 * server_cpu / count,
        "server_share": 100 * server_cpu / (t1 - t0),
        "p50": 1e3 * percentile(latencies, 0.5),
        "p95": 1e3 * percentile(latencies, 0.95),
        "shown": 100 * (1 - missed / max(len(made), 1)),
    }
    flag = "" if result["shown"] >= 90 else "   ** shows only %.0f %% of the changes: not all picture **" % result["shown"]
    print("%-26s %5.1f frames/s, CPU a frame %5.1f ms (program %5.1f + X server %4.1f; X server %3.0f %% of a core), "
          "change -> decoded p50 %5.1f ms, p95 %5.1f ms, %3.0f %% of the changes shown%s"
          % (name + ":", result["fps"], result["ms"], result["program_ms"], result["server_ms"],
             result["server_share"], result["p50"], result["p95"], result["shown"], flag), flush=True)
    return result


def agent(width, height, fps, directory):
    path = os.path.join(directory, "agent")
    done = subprocess.run([road, "stream", str(width), str(height), str(fps), str(seconds), path],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    window = [l for l in done.stdout.splitlines() if l.startswith("window ")]
    for line in done.stdout.splitlines():
        if not line.startswith("window "):
            print("    " + line.strip())
    if not window:
        print("agent: no figures (%s)" % done.stdout.strip()[-300:])
        return None
    w = window[0].split()
    t0, t1, agent_cpu, server_cpu = float(w[1]), float(w[2]), float(w[4]), float(w[6])
    return figures("agent", *marks(path), t0, t1, agent_cpu, server_cpu)


def other(name, command_for, width, height, fps, directory):
    """command_for(display, port): the program's command line, sending to the viewer's port."""
    screen_marks, shown_marks = os.path.join(directory, name + ".changes"), os.path.join(directory, name + ".shown")
    screen = subprocess.Popen([road, "screen", str(width), str(height), str(fps), str(1 + settle + seconds + 1.5),
                               screen_marks], stdout=subprocess.PIPE, text=True)
    display, server = screen.stdout.readline().split()
    viewer = subprocess.Popen([road, "receive", shown_marks], stdout=subprocess.PIPE, text=True)
    port = viewer.stdout.readline().strip()
    time.sleep(1)
    command = command_for(display, port)
    program = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
    time.sleep(settle)
    t0, c0, x0 = time.monotonic(), cpu(program.pid), cpu(int(server))
    time.sleep(seconds)
    t1, c1, x1 = time.monotonic(), cpu(program.pid), cpu(int(server))
    program.send_signal(signal.SIGINT)
    try:
        _, errors = program.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        program.kill()
        _, errors = program.communicate()
    viewer.wait(timeout=20)
    screen.wait(timeout=20)
    result = figures(name, *marks(screen_marks, shown_marks), t0, t1, c1 - c0, x1 - x0)
    print("    [%s]%s" % (" ".join(command), " (%s)" % errors.strip()[-200:] if errors.strip() else ""), flush=True)
    return result


for width, height, fps in ((1280, 720, 60), (1920, 1080, 60), (3840, 2160, 30)):
    bitrate = int(12000 * width * height / (1920 * 1080) * fps / 60)  # kb/s, as the agent's LAN desktop stream
    threads = max(1, min(8, height // 270))  # the agent's x264 slice threads
    size = "%dx%d@%d" % (width, height, fps)
    print("-- %s, %d kb/s (%s)" % (size, bitrate, load()), flush=True)

    def ffmpeg(thread_count):
        def command(display, port):
            return (["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "x11grab", "-framerate", str(fps),
                     "-video_size", "%dx%d" % (width, height), "-draw_mouse", "0", "-i", display, "-c:v", "libx264",
                     "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p"]
                    + (["-threads", str(thread_count)] if thread_count else [])
                    + ["-b:v", "%dk" % bitrate, "-f", "h264", "-flush_packets", "1", "tcp://127.0.0.1:" + port])
        return command

    def gst(display, port):
        return ["gst-launch-1.0", "-q", "-e", "ximagesrc", "display-name=" + display, "use-damage=false",
                "show-pointer=false", "!", "video/x-raw,framerate=%d/1" % fps, "!", "videoconvert", "!",
                "video/x-raw,format=I420", "!", "x264enc", "tune=zerolatency", "speed-preset=ultrafast",
                "bitrate=%d" % bitrate, "!", "video/x-h264,stream-format=byte-stream", "!", "tcpclientsink",
                "host=127.0.0.1", "port=" + port]

    with tempfile.TemporaryDirectory() as directory:
        a = agent(width, height, fps, directory)
        f = other("ffmpeg(threads %d)" % threads, ffmpeg(threads), width, height, fps, directory)
        other("ffmpeg (as typed)", ffmpeg(None), width, height, fps, directory)
        other("gstreamer", gst, width, height, fps, directory)
    if a and f:
        print("cpu-per-frame %s agent÷ffmpeg(threads %d): %.2f (agent %.1f ms, ffmpeg %.1f ms, X server included)"
              % (size, threads, a["ms"] / f["ms"], a["ms"], f["ms"]))
        print("frames/s %s agent %.1f ffmpeg(threads %d) %.1f" % (size, a["fps"], threads, f["fps"]), flush=True)
