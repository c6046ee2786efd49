#!/usr/bin/env python3
"""Idle footprint of the program: started under Xvfb with an empty data
folder, left alone, then measured over its whole process tree (the UI
process and the WebKit processes it starts): PSS and RSS summed from
/proc/<pid>/smaps_rollup, and CPU ticks over a window from /proc/<pid>/stat.

The reference, measured the same way in the same run right after: a bare
window with the same web view settings that makes the same idle calls
(idle_floor_window), the least a window of this kind costs here; then
the same window with one short text redrawn each second, what showing a
live figure costs on its own, and with two in two places redrawn 250 ms
apart each second, as the program shows its two live hardware figures.

Each process's row is followed by its threads that took a visible share
of a core: the main thread and the engine's own (JITWorker, HeapHelper,
the IPC ReceiveQueue, and the allocator's scavenger, one of the threads
that keep the process's name).

Then the hardware polls: the same window (the test host, the program with
its test switches) measured twice in the same run over --hardware-window s,
once with the hardware polls running and once with the hardware feature's
commands answered "not found" in the page, so its polls stop.

Usage: idle_footprint_bench [--program PATH] [--reference PATH] [--test-host PATH] [--settle S] [--window S]
                            [--hardware-window S]
Targets: <= 160 MB PSS over the tree, <= 0.5% of one core; against the bare window, CPU <= 1.5x and
PSS <= 1.2x; hardware polls on / off <= 1.5x CPU.
Skips (exit 0) where Xvfb or the program is missing."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET_PSS_MB = 160.0
TARGET_CPU_PERCENT = 0.5
TARGET_HARDWARE_RATIO = 1.5
# Against the bare window measured in the same run.
TARGET_CPU_RATIO = 1.5
TARGET_PSS_RATIO = 1.2

# Check scripts of the test host: they never return, so the window stays
# up until the measure stops it (the pending promise is kept reachable: a
# collected one would end the check). The second answers the hardware
# feature's commands itself, before the shell's bridge sees them.
HOLD = "await new Promise((resolve) => { window.__benchRelease = resolve; });\n"
POLLS_ON = HOLD
POLLS_OFF = """const off = new Set(["hardware_snapshot", "mvd_hardware_core_snapshot", "storage_snapshot", "sensor_bridge_status"]);
window.addEventListener("mvd-bridge-call", (event) => {
  let call;
  try { call = JSON.parse(event.detail); } catch { return; }
  if (!off.has(call.cmd)) return;
  event.stopImmediatePropagation();
  const reply = { id: call.id, ok: false, error: `Command ${call.cmd} not found` };
  document.dispatchEvent(new CustomEvent("mvd-bridge-reply", { detail: JSON.stringify(reply) }));
}, true);
""" + HOLD


def children_of(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def tree(root):
    seen, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid in seen or not os.path.exists(f"/proc/{pid}"):
            continue
        seen.append(pid)
        todo += children_of(pid)
    return seen


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_kb(pid):
    """(pss, rss) in kB from smaps_rollup; zeros when the process is gone."""
    pss = rss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return pss, rss


def stat_ticks(path):
    """utime + stime from a stat file; 0 when it is gone."""
    try:
        with open(path) as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return int(rest[11]) + int(rest[12])
    except (OSError, IndexError, ValueError):
        return 0


def cpu_ticks(pid):
    """utime + stime of the process (its own threads)."""
    return stat_ticks(f"/proc/{pid}/stat")


def thread_ticks(pid):
    """{tid: (name, ticks)} of the process's threads alive now."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        out[int(tid)] = (name, stat_ticks(f"/proc/{pid}/task/{tid}/stat"))
    return out


def measure(program, display, scratch, settle, window, extra_env=None):
    """Starts `program` on the display with an empty data folder, leaves it
    alone for `settle` s, then counts its tree's CPU ticks over `window` s.
    Returns (rows, pss_kb, rss_kb, cpu_percent, threads) or a failure text;
    a row is (name, pid, pss_kb, rss_kb, cpu_percent) of one process, and
    threads maps a pid to its threads' (tid, name, cpu_percent), busiest
    first."""
    env = dict(os.environ)
    env.update({"DISPLAY": ":" + display, "MVD_DATA_DIR": os.path.join(scratch, "data"),
                "HOME": os.path.join(scratch, "home"), "XDG_DATA_HOME": os.path.join(scratch, "xdg-data"),
                "XDG_CACHE_HOME": os.path.join(scratch, "xdg-cache"),
                "XDG_CONFIG_HOME": os.path.join(scratch, "xdg-config"), "LOCALAPPDATA": os.path.join(scratch, "lad")})
    env.pop("WAYLAND_DISPLAY", None)
    env.update(extra_env or {})
    for d in ("data", "home", "xdg-data", "xdg-cache", "xdg-config", "lad"):
        os.makedirs(os.path.join(scratch, d), exist_ok=True)
    argv = program if isinstance(program, list) else [program]
    app = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(settle)
        if app.poll() is not None:
            return f"{os.path.basename(program)} exited with {app.returncode}"
        hz = os.sysconf("SC_CLK_TCK")
        pids = tree(app.pid)
        ticks0 = {p: cpu_ticks(p) for p in pids}
        threads0 = {p: thread_ticks(p) for p in pids}
        t0 = time.monotonic()
        time.sleep(window)
        elapsed = time.monotonic() - t0
        pids = tree(app.pid)
        share = {p: 100.0 * (cpu_ticks(p) - ticks0.get(p, 0)) / hz / elapsed for p in pids}
        rows = [(name_of(p), p) + memory_kb(p) + (share[p],) for p in pids]
        # By thread, so that a process's share can be traced to its main
        # thread or to the engine's own (compiler, collector, allocator).
        threads = {}
        for p in pids:
            before = threads0.get(p, {})
            threads[p] = sorted(((tid, name, 100.0 * (ticks - before.get(tid, (name, 0))[1]) / hz / elapsed)
                                 for tid, (name, ticks) in thread_ticks(p).items()), key=lambda t: -t[2])
        return (rows, sum(r[2] for r in rows), sum(r[3] for r in rows), sum(share.values()), threads)
    finally:
        stop(app)


def times(ratio):
    return f"{ratio:.2f}x" if ratio is not None else "n/a"


def verdict(ratio, target):
    """A ratio that could not be taken (no reference CPU) is not met."""
    return "met" if ratio is not None and ratio <= target else "not met"


THREAD_SHOWN_PERCENT = 0.03


def print_rows(rows, threads=None):
    # Each process's share, so a ratio can be traced to the UI or the web
    # process, and within it the threads that took a visible share.
    for name, p, pss, rss, cpu in rows:
        print(f"  {name:<24} pid {p:<8} PSS {pss / 1024:7.1f} MB  RSS {rss / 1024:7.1f} MB  CPU {cpu:5.2f}%")
        shown = [t for t in (threads or {}).get(p, []) if t[2] >= THREAD_SHOWN_PERCENT]
        for tid, tname, tcpu in shown:
            label = "main thread" if tid == p else tname
            print(f"    {label:<22} tid {tid:<8} CPU {tcpu:5.2f}%")


def stop(proc):
    if proc and proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=5)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=os.path.join(HERE, "..", "src", "mirvalde"))
    ap.add_argument("--reference", default=os.path.join(HERE, "idle_floor_window"),
                    help="bare window with the same web view settings and idle calls")
    ap.add_argument("--test-host", default=os.path.join(HERE, "..", "tests", "shell", "mvd-test-host"),
                    help="the program with its test switches, for the hardware polls comparison")
    ap.add_argument("--hardware-window", type=float, default=60.0, help="seconds of CPU ticks per hardware run")
    ap.add_argument("--settle", type=float, default=12.0, help="seconds left alone before measuring")
    ap.add_argument("--window", type=float, default=20.0, help="seconds of CPU ticks counted")
    args = ap.parse_args()

    program = os.path.abspath(args.program)
    reference = os.path.abspath(args.reference)
    xvfb = shutil.which("Xvfb")
    if not os.access(program, os.X_OK) or not xvfb:
        print(f"idle footprint: skipped ({'no Xvfb' if not xvfb else 'no program at ' + program})")
        return 0

    xserver = None
    try:
        # A display of our own; Xvfb writes the number it took to the pipe.
        rfd, wfd = os.pipe()
        xserver = subprocess.Popen([xvfb, "-displayfd", str(wfd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                   pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        os.close(wfd)
        with os.fdopen(rfd) as r:
            display = r.readline().strip()
        if not display:
            print("idle footprint: skipped (Xvfb did not start)")
            return 0

        # One after the other, so that neither shares the other's pages.
        with tempfile.TemporaryDirectory(prefix="mvd-idle-bench-") as scratch:
            got = measure(program, display, scratch, args.settle, args.window)
        if isinstance(got, str):
            print(f"idle footprint: failed ({got})")
            return 1
        rows, total_pss, total_rss, cpu_percent, threads = got
        print_rows(rows, threads)
        print(f"idle footprint after {args.settle:.0f} s: {len(rows)} processes, PSS {total_pss / 1024:.1f} MB "
              f"(target <= {TARGET_PSS_MB:.0f}), RSS {total_rss / 1024:.1f} MB")
        print(f"idle CPU over {args.window:.0f} s: {cpu_percent:.2f}% of one core (target <= {TARGET_CPU_PERCENT:.2f})")

        if not os.access(reference, os.X_OK):
            print(f"reference: skipped (no {reference})")
            return hardware_polls(os.path.abspath(args.test_host), display, args.settle, args.hardware_window)
        with tempfile.TemporaryDirectory(prefix="mvd-idle-ref-") as scratch:
            ref = measure(reference, display, scratch, args.settle, args.window)
        if isinstance(ref, str):
            print(f"reference: failed ({ref})")
            return 1
        ref_rows, ref_pss, ref_rss, ref_cpu, ref_threads = ref
        print_rows(ref_rows, ref_threads)
        print(f"reference (bare window, same web view settings and idle calls): PSS {ref_pss / 1024:.1f} MB, "
              f"RSS {ref_rss / 1024:.1f} MB, CPU {ref_cpu:.2f}%")
        pss_ratio = total_pss / max(ref_pss, 1)
        cpu_ratio = cpu_percent / ref_cpu if ref_cpu > 0 else None
        print(f"program / reference: PSS {pss_ratio:.2f}x (target <= {TARGET_PSS_RATIO:.1f}x: "
              f"{verdict(pss_ratio, TARGET_PSS_RATIO)}), RSS {total_rss / max(ref_rss, 1):.2f}x, "
              f"CPU {times(cpu_ratio)} (target <= {TARGET_CPU_RATIO:.1f}x: {verdict(cpu_ratio, TARGET_CPU_RATIO)})")
        # What showing live figures costs: the same bare window with one
        # short text redrawn each second, then with the program's two.
        one = figure_reference([reference, "--changing-text"], display, args.settle, args.window)
        if one is not None:
            print(f"reference with one figure redrawn each second: CPU {one:.2f}% "
                  f"({times(one / ref_cpu if ref_cpu > 0 else None)} the bare window)")
        two = figure_reference([reference, "--two-figures"], display, args.settle, args.window)
        if two is not None:
            print(f"reference with two figures redrawn each second, 250 ms apart (the program's live figures): "
                  f"CPU {two:.2f}% ({times(two / ref_cpu if ref_cpu > 0 else None)} the bare window; "
                  f"the program {times(cpu_percent / two if two > 0 else None)} it)")
        return hardware_polls(os.path.abspath(args.test_host), display, args.settle, args.hardware_window)
    finally:
        stop(xserver)


def figure_reference(argv, display, settle, window):
    """The bare window run with a figure switch: its CPU share, or None
    (the failure printed)."""
    with tempfile.TemporaryDirectory(prefix="mvd-idle-ref-") as scratch:
        got = measure(argv, display, scratch, settle, window)
    if isinstance(got, str):
        print(f"reference {' '.join(argv[1:])}: failed ({got})")
        return None
    print_rows(got[0], got[4])
    return got[3]


def hardware_polls(host, display, settle, window):
    """The idle window with the hardware polls on, then off, CPU over `window` s each."""
    if not os.access(host, os.X_OK):
        print(f"hardware polls: skipped (no {host})")
        return 0
    cpu = {}
    for name, script in (("on", POLLS_ON), ("off", POLLS_OFF)):
        with tempfile.TemporaryDirectory(prefix=f"mvd-idle-hw-{name}-") as scratch:
            check = os.path.join(scratch, "check.js")
            with open(check, "w") as f:
                f.write(script)
            got = measure(host, display, scratch, settle, window,
                          {"MVD_TEST_SHELL_CHECK": check})
        if isinstance(got, str):
            print(f"hardware polls {name}: failed ({got})")
            return 1
        cpu[name] = got[3]
        print(f"idle window, hardware polls {name}: CPU {got[3]:.2f}% of one core over {window:.0f} s")
    ratio = cpu["on"] / cpu["off"] if cpu["off"] > 0 else None
    print(f"hardware polls on / off: CPU {times(ratio)} (target <= {TARGET_HARDWARE_RATIO:.1f}x: "
          f"{verdict(ratio, TARGET_HARDWARE_RATIO)})")
    return 0



if __name__ == "__main__":
    sys.exit(main())
