#!/usr/bin/env python3
"""Idle footprint of the program: started under Xvfb with an empty data
folder, left alone, then measured over its whole process tree (the UI
process and the WebKit processes it starts): PSS and RSS summed from
/proc/<pid>/smaps_rollup, and CPU ticks over a window from /proc/<pid>/stat.

Usage: idle_footprint_bench [--program PATH] [--settle S] [--window S]
Targets: <= 160 MB PSS over the tree, <= 0.5% of one core.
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


def cpu_ticks(pid):
    """utime + stime of the process (its own threads)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return int(rest[11]) + int(rest[12])
    except (OSError, IndexError, ValueError):
        return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=os.path.join(HERE, "..", "src", "mirvalde"))
    ap.add_argument("--settle", type=float, default=12.0, help="seconds left alone before measuring")
    ap.add_argument("--window", type=float, default=20.0, help="seconds of CPU ticks counted")
    args = ap.parse_args()

    program = os.path.abspath(args.program)
    xvfb = shutil.which("Xvfb")
    if not os.access(program, os.X_OK) or not xvfb:
        print(f"idle footprint: skipped ({'no Xvfb' if not xvfb else 'no program at ' + program})")
        return 0

    scratch = tempfile.mkdtemp(prefix="mvd-idle-bench-")
    display = None
    xserver = app = None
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
        env = dict(os.environ)
        env.update({"DISPLAY": ":" + display, "MVD_DATA_DIR": os.path.join(scratch, "data"),
                    "HOME": os.path.join(scratch, "home"), "XDG_DATA_HOME": os.path.join(scratch, "xdg-data"),
                    "XDG_CACHE_HOME": os.path.join(scratch, "xdg-cache"),
                    "XDG_CONFIG_HOME": os.path.join(scratch, "xdg-config"), "LOCALAPPDATA": os.path.join(scratch, "lad")})
        env.pop("WAYLAND_DISPLAY", None)
        for d in ("data", "home", "xdg-data", "xdg-cache", "xdg-config", "lad"):
            os.makedirs(os.path.join(scratch, d), exist_ok=True)
        app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
        time.sleep(args.settle)
        if app.poll() is not None:
            print(f"idle footprint: failed (the program exited with {app.returncode})")
            return 1

        hz = os.sysconf("SC_CLK_TCK")
        pids = tree(app.pid)
        ticks0 = {p: cpu_ticks(p) for p in pids}
        t0 = time.monotonic()
        time.sleep(args.window)
        elapsed = time.monotonic() - t0
        pids = tree(app.pid)
        ticks = sum(cpu_ticks(p) - ticks0.get(p, 0) for p in pids)
        cpu_percent = 100.0 * ticks / hz / elapsed

        total_pss = total_rss = 0
        for p in pids:
            pss, rss = memory_kb(p)
            total_pss += pss
            total_rss += rss
            print(f"  {name_of(p):<24} pid {p:<8} PSS {pss / 1024:7.1f} MB  RSS {rss / 1024:7.1f} MB")
        print(f"idle footprint after {args.settle:.0f} s: {len(pids)} processes, PSS {total_pss / 1024:.1f} MB "
              f"(target <= {TARGET_PSS_MB:.0f}), RSS {total_rss / 1024:.1f} MB")
        print(f"idle CPU over {elapsed:.0f} s: {cpu_percent:.2f}% of one core (target <= {TARGET_CPU_PERCENT:.2f})")
        return 0
    finally:
        for proc in (app, xserver):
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
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
