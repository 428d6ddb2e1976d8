#!/usr/bin/env python3
"""First frame and idle cost of the workbench, next to the smallest GTK 4 window.

Run from the build folder's parent under an X server, e.g.
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bench/startup.py build

The script pins itself and everything it starts to two cores (CPUS, "0,1" unless set) and runs
every program with the same renderer settings: GSK_RENDERER and GDK_DEBUG as given from outside,
else the cairo renderer with GL disabled, which is what the workbench chooses for itself where
there is no GPU. It runs ROUNDS rounds (6 unless set), each starting, in turn, the minimal window,
the workbench on an empty data folder and the workbench on each seeded store (50 sessions with
20,000 messages, 500 sessions with 200,000), every run on a fresh temporary HOME; each round begins
one place further along that list, so no program always runs right after the same other one. A run's figure
is the time from starting the process to its "first frame after" line, which both programs write
once the first frame holding their window's content is on screen (the frame clock's after-paint),
measured here the same way for both; the program's own figure is kept beside it. Each program's
median, minimum and maximum follow, then its ratio to the minimal window: of the medians, and the
median of the ratios within a round (which holds when the machine's speed drifts between rounds).
Then the workbench is left idle on the 50-session store for IDLE seconds (60 unless set),
IDLE_ROUNDS times (3 unless set), each on a fresh start: its resident memory, and its wake-ups
(context switches of all its threads) over that time. The resident memory counts the workbench's
two processes: the window's and its guardian's (the same program started again to stop the
agents' process groups should the window's process die), each also given alone; every round is
printed, then the median, the spread and the worst round.
Beside the times, the CPU time each program's threads used until their first frame: on a loaded
machine, where a run waits for a core, it moves less than the time.

With COMPARE set to another build of the workbench (its executable's path), each round also
starts that one on the same data folders in the same round: a change is measured
against the build before it on the same cores at the same time, and the difference between the
two within each round is reported beside the medians. SEEDS names the seeded stores
("50:20000 500:200000" unless set: sessions and messages of each); IDLE=0 leaves out the
memory and idle readings.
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

ROUNDS = int(os.environ.get("ROUNDS", "6"))
IDLE = int(os.environ.get("IDLE", "60"))
IDLE_ROUNDS = int(os.environ.get("IDLE_ROUNDS", "3"))
CPUS = os.environ.get("CPUS", "0,1")
SEEDS = [tuple(int(n) for n in seed.split(":"))
         for seed in os.environ.get("SEEDS", "50:20000 500:200000").split()]
COMPARE = os.environ.get("COMPARE")


def renderer_env():
    return {
        "GSK_RENDERER": os.environ.get("GSK_RENDERER", "cairo"),
        "GDK_DEBUG": os.environ.get("GDK_DEBUG", "gl-disable"),
    }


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
    })
    env.update(renderer_env())
    return env


def cpu_ms(pid):
    """CPU time the process's threads used so far, in ms: the live threads' run time to the
    nanosecond (schedstat), or, where a thread has already ended, the whole process's in clock
    ticks, whichever is more."""
    live = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    live += int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
    except (FileNotFoundError, ProcessLookupError):
        return float("nan")
    return max(live / 1e6, ticks * 1000 / os.sysconf("SC_CLK_TCK"))


def first_frame(cmd, env, keep=False):
    """Starts cmd, returns (outside ms, own ms, CPU ms, process) once it printed its first frame
    line."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    buf = b""
    deadline = start + 60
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
                cpu = cpu_ms(proc.pid)
                if not keep:
                    stop(proc)
                return outside, own, cpu, proc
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
    if proc.stderr:
        proc.stderr.close()


def run_once(cmd, template=None, keep=False):
    """One start on a fresh HOME, its data folder copied from `template` when given."""
    home = tempfile.mkdtemp(prefix="vn-startup-")
    env = env_for(home)
    if template:
        shutil.copytree(template, env["VN_DATA_DIR"])
    try:
        outside, own, cpu, proc = first_frame(cmd, env, keep)
    except BaseException:
        shutil.rmtree(home, ignore_errors=True)
        raise
    if keep:
        return outside, own, proc, home
    shutil.rmtree(home, ignore_errors=True)
    return outside, own, cpu


def spread(values):
    return (f"median {statistics.median(values):7.1f}  min {min(values):7.1f}  max {max(values):7.1f}")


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


def guardian_of(pid):
    """The guardian the workbench `pid` started (its child running this same program with
    --vn-guardian), or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid != pid:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except (FileNotFoundError, ProcessLookupError, PermissionError, IndexError, ValueError):
            continue
        if b"--vn-guardian" in args:
            return int(entry)
    return None


def workbench_rss(pid):
    """Resident memory in KiB of the workbench's window process, of its guardian (None when it has
    none), and their sum."""
    main_rss, switches = proc_counts(pid)
    guardian = guardian_of(pid)
    guardian_rss = None
    if guardian is not None:
        try:
            guardian_rss = proc_counts(guardian)[0]
        except FileNotFoundError:
            guardian_rss = None
    return main_rss, guardian_rss, main_rss + (guardian_rss or 0), switches


def mb(kib):
    return "none" if kib is None else f"{kib / 1024:.1f}"


def summary(values, unit):
    """Median, spread and worst (the largest) of one reading over its rounds."""
    return (f"median {statistics.median(values):.1f}{unit} ({min(values):.1f} to {max(values):.1f}), "
            f"worst {max(values):.1f}{unit}")


def wakeups(before, after):
    """Context switches between two readings: of the threads seen both times, and all of new ones."""
    return sum(n - before.get(tid, 0) for tid, n in after.items())


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    cpus = {int(c) for c in CPUS.split(",")}
    os.sched_setaffinity(0, cpus)
    vendrel = [os.path.join(build, "vendrel", "vendrel")]
    minimal = [os.path.join(build, "bench", "vn_bench_gtk_minimal")]
    seed = [os.path.join(build, "bench", "vn_bench_seed")]
    settings = " ".join(f"{k}={v}" for k, v in renderer_env().items())
    print(f"cores {','.join(map(str, sorted(os.sched_getaffinity(0))))}; {settings}; {ROUNDS} rounds, "
          f"interleaved; ms from the start of the process to its first frame on screen")

    seeds_dir = tempfile.mkdtemp(prefix="vn-seeds-")
    try:
        programs = [("minimal GTK 4 window", minimal, None)]
        stores = [("empty data folder", None)]
        for sessions, messages in SEEDS:
            folder = os.path.join(seeds_dir, f"{sessions}-{messages}")
            subprocess.run(seed + [folder, str(sessions), str(messages)], check=True, stdout=subprocess.DEVNULL)
            stores.append((f"{sessions} sessions, {messages:,} messages", folder))
        for store, folder in stores:
            programs.append((f"workbench, {store}", vendrel, folder))
            if COMPARE:
                programs.append((f"compared build, {store}", [COMPARE], folder))

        outside = {label: [] for label, _, _ in programs}
        own = {label: [] for label, _, _ in programs}
        cpu = {label: [] for label, _, _ in programs}
        for round_index in range(ROUNDS):
            # Each round starts one program further along the list: whichever program runs right
            # after another one pays for what that one left behind (a run right after the minimal
            # window was measured about 12 ms slower than the same build run next), so every
            # program takes every place in turn.
            shift = round_index % len(programs)
            for label, cmd, template in programs[shift:] + programs[:shift]:
                o, s, c = run_once(cmd, template)
                outside[label].append(o)
                own[label].append(s)
                cpu[label].append(c)

        base_label = programs[0][0]
        base = outside[base_label]
        for label, _, _ in programs:
            line = f"{label:44} {spread(outside[label])} | own median {statistics.median(own[label]):6.0f}"
            if label != base_label:
                ratios = [o / b for o, b in zip(outside[label], base)]
                line += (f" | {statistics.median(outside[label]) / statistics.median(base):.2f}x the minimal "
                         f"window (per round: median {statistics.median(ratios):.2f}x, "
                         f"{min(ratios):.2f}x to {max(ratios):.2f}x)")
            print(line)
        if COMPARE:
            # The two builds ran one right after the other in each round: the difference within a
            # round holds when the machine's load drifts between rounds, which the medians do not.
            print("this build against the compared one, per round (ms; negative: this build is faster):")
            for store, _ in stores:
                ours, theirs = f"workbench, {store}", f"compared build, {store}"
                for what, values in (("first frame", outside), ("CPU", cpu)):
                    diffs = [a - b for a, b in zip(values[ours], values[theirs])]
                    print(f"  {store:40} {what:12} {spread(diffs)}")
        print("CPU time of the process's threads until its first frame (ms):")
        base_cpu = statistics.median(cpu[base_label])
        for label, _, _ in programs:
            line = f"{label:44} {spread(cpu[label])}"
            if label != base_label:
                line += f" | {statistics.median(cpu[label]) / base_cpu:.2f}x the minimal window"
            print(line)

        for label, cmd, template in programs[1:]:
            if IDLE == 0 or cmd is not vendrel or template is None:
                continue
            idle_store = template == stores[1][1]
            at5, after, woke = [], [], []
            for round_index in range(IDLE_ROUNDS):
                _, _, proc, home = run_once(cmd, template, keep=True)
                try:
                    time.sleep(5)
                    main0, guard0, total0, sw0 = workbench_rss(proc.pid)
                    at5.append(total0 / 1024)
                    line = (f"{label}, round {round_index + 1}: RSS {mb(total0)} MB 5 s after the first frame "
                            f"(window {mb(main0)} + guardian {mb(guard0)})")
                    if idle_store:
                        time.sleep(IDLE)
                        main1, guard1, total1, sw1 = workbench_rss(proc.pid)
                        after.append(total1 / 1024)
                        woke.append(wakeups(sw0, sw1))
                        line += (f", {mb(total1)} MB {IDLE} s later (window {mb(main1)} + guardian "
                                 f"{mb(guard1)}); {woke[-1]} wake-ups of the window's process over {IDLE} s")
                    print(line)
                finally:
                    stop(proc)
                    shutil.rmtree(home, ignore_errors=True)
            print(f"{label}: RSS 5 s after the first frame over {IDLE_ROUNDS} rounds, window and guardian: "
                  f"{summary(at5, ' MB')}")
            if idle_store:
                print(f"idle, {label}: RSS {IDLE} s later over {IDLE_ROUNDS} rounds: {summary(after, ' MB')}; "
                      f"wake-ups: {summary(woke, '')}")
    finally:
        shutil.rmtree(seeds_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
