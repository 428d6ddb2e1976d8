#!/usr/bin/env python3
"""First frame and idle cost of the workbench, next to the smallest GTK 4 window.

Run from the build folder's parent under an X server (xvfb-run -a -s "-screen 0 1920x1080x24"), e.g.
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- taskset -c 0,1 bench/startup.py build

Each program is started RUNS times on a fresh temporary HOME; the figure is the time from the
start of the process to its "first frame after" line (measured here, the same way for both), and
the program's own figure. Then the workbench is left idle on the seeded store for IDLE seconds:
its resident memory, and its wake-ups (context switches of all its threads) over that time.
"""
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = int(os.environ.get("RUNS", "7"))
IDLE = int(os.environ.get("IDLE", "60"))


def env_for(home):
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_STATE_HOME": os.path.join(home, ".local/state"),
        "VN_DATA_DIR": os.path.join(home, "data"),
        "VN_CACHE_DIR": os.path.join(home, "cache"),
        "VN_CONTROL_SOCKET": os.path.join(home, "control.sock"),
        # The workbench draws with cairo; the yardstick does the same.
        "GSK_RENDERER": os.environ.get("GSK_RENDERER", "cairo"),
    })
    return env


def first_frame(cmd, env, keep=False):
    """Starts cmd, returns (outside ms, own ms, process) once it printed its first frame line."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    buf = b""
    deadline = start + 30
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = os.read(proc.stderr.fileno(), 4096)
        if not chunk:
            break
        buf += chunk
        for line in buf.split(b"\n"):
            if line.startswith(b"first frame after "):
                outside = (time.monotonic() - start) * 1000
                own = int(line.split()[3])
                if not keep:
                    stop(proc)
                return outside, own, proc
    stop(proc)
    raise RuntimeError(f"{cmd[0]} printed no first frame line: {buf.decode(errors='replace')[-2000:]}")


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=5)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def figures(label, cmd, seed=None):
    outside, own = [], []
    for _ in range(RUNS):
        home = tempfile.mkdtemp(prefix="vn-startup-")
        try:
            env = env_for(home)
            if seed:
                subprocess.run(seed + [env["VN_DATA_DIR"]], check=True, stdout=subprocess.DEVNULL)
            o, s, _ = first_frame(cmd, env)
            outside.append(o)
            own.append(s)
        finally:
            shutil.rmtree(home, ignore_errors=True)
    print(f"{label:38} outside min {min(outside):6.1f} median {statistics.median(outside):6.1f} "
          f"max {max(outside):6.1f} ms | own median {statistics.median(own):5.0f} ms")
    return statistics.median(outside)


def proc_counts(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    switches = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches[tid] = switches.get(tid, 0) + int(line.split()[1])
        except FileNotFoundError:
            pass
    return rss, switches


def wakeups(before, after):
    """Context switches between two readings: of the threads seen both times, and all of new ones."""
    return sum(n - before.get(tid, 0) for tid, n in after.items())


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    vendrel = [os.path.join(build, "vendrel", "vendrel")]
    minimal = [os.path.join(build, "bench", "vn_bench_gtk_minimal")]
    seed = [os.path.join(build, "bench", "vn_bench_seed")]
    base = figures("minimal GTK 4 window", minimal)
    empty = figures("workbench, empty data folder", vendrel)
    seeded = figures("workbench, 50 sessions, 20,000 messages", vendrel, seed)
    print(f"ratio to the minimal window: empty {empty / base:.2f}x, seeded {seeded / base:.2f}x")

    home = tempfile.mkdtemp(prefix="vn-idle-")
    try:
        env = env_for(home)
        subprocess.run(seed + [env["VN_DATA_DIR"]], check=True, stdout=subprocess.DEVNULL)
        _, _, proc = first_frame(vendrel, env, keep=True)
        time.sleep(5)
        rss0, sw0 = proc_counts(proc.pid)
        time.sleep(IDLE)
        rss1, sw1 = proc_counts(proc.pid)
        stop(proc)
        print(f"idle on the seeded store: RSS {rss0 / 1024:.1f} MB then {rss1 / 1024:.1f} MB; "
              f"{wakeups(sw0, sw1)} wake-ups over {IDLE} s")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
