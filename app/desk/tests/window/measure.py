#!/usr/bin/python3
"""Start-up and idle-memory figures of halvion-desk under Xvfb (medians of several runs).

    measure.py /path/to/halvion-desk [runs]

Time: from starting the process to the page's first answered bridge call (the shell reports the
moment with HALVION_SHELL_TIMING=1). Memory: resident set of the program and of its WebKit child
processes after two seconds of idle window.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def one_run(binary, root):
    if True:
        env = w.program_env(root)
        env["HALVION_SHELL_TIMING"] = "1"
        t0 = time.time()
        proc = subprocess.Popen([binary], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        try:
            for line in proc.stderr:
                if line.startswith("halvion-shell: first answer at "):
                    first = int(line.split()[-2]) / 1000.0 - t0
                    break
            else:
                raise RuntimeError("no answer was reported")
            time.sleep(2)
            main = rss_kib(proc.pid)
            total = main + sum(rss_kib(p) for p in descendants(proc.pid))
            return first * 1000.0, main, total
        finally:
            proc.terminate()
            proc.wait(10)


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    w.DISPLAY = None
    w.setUpModule()
    try:
        # Cold: fresh folders each run (font and shader caches rebuilt). Warm: the folders of one
        # user, started again and again, as a real second start of the day is.
        cold = []
        for _ in range(runs):
            with tempfile.TemporaryDirectory(prefix="halvion-measure-") as root:
                cold.append(one_run(binary, root))
        with tempfile.TemporaryDirectory(prefix="halvion-measure-") as root:
            one_run(binary, root)
            results = [one_run(binary, root) for _ in range(runs)]
    finally:
        w.tearDownModule()
    ctimes = [r[0] for r in cold]
    print(f"cold start, first answered bridge call: median {statistics.median(ctimes):.0f} ms "
          f"(min {min(ctimes):.0f}, max {max(ctimes):.0f}, {runs} runs)")
    times = [r[0] for r in results]
    print(f"warm start, first answered bridge call: median {statistics.median(times):.0f} ms "
          f"(min {min(times):.0f}, max {max(times):.0f}, {runs} runs)")
    print(f"idle resident memory: program {statistics.median(r[1] for r in results) / 1024:.1f} MiB, "
          f"with WebKit processes {statistics.median(r[2] for r in results) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
