#!/usr/bin/env python3
"""The tray program on a virtual display (Xvfb with a notification area) whose X server dies under it:
killed alone, and killed at the moment the program gets SIGINT. Either way the program must end in
order: its "LMB Exited" line, status 0 or 1, no crash and no sanitizer report.

    display_lost.py --bin DIR

Exits 0 when every case held, 1 when one broke, 77 when Xvfb or trayer is missing.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import desktop_road
import road

SKIP = 77
# Bounds that only a hung program reaches.
READY_TIMEOUT_S = 30
END_TIMEOUT_S = 60
# The program runs on the display (its desktop started).
READY_LINE = "Desktop: xcb"
EXITED_LINE = "LMB Exited"
# What a crash or a sanitizer leaves on standard error.
CRASH = re.compile(r"Sanitizer|runtime error:|Segmentation fault|Aborted|terminate called")

# The cases: whether SIGINT comes with the display's death, and the statuses that end in order. A
# display that dies alone ends the program with 1; with SIGINT it depends on which is seen first.
CASES = (
    ("display dies", False, (1,)),
    ("display dies as SIGINT comes", True, (0, 1)),
)


def run_case(bindir, name, with_sigint, statuses):
    """The problems of one case (empty when it held)."""
    work = tempfile.mkdtemp(prefix="kalvex-display-lost-")
    # The manual pair mode: the program waits for the person and looks for no phone.
    env = road.program_env(work, os.path.join(work, "app"), os.path.join(work, "bus.sock"),
                           "lost%d_" % os.getpid(), 1, "Manual")
    for k in ("WAYLAND_DISPLAY", "KALVEX_UI", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(k, None)
    problems = []
    cond = threading.Condition()
    lines = []
    program = None
    try:
        display = desktop_road.Display(work, "trayer")
    except OSError as e:
        return ["the virtual display cannot be started: %s" % e]
    try:
        env.update(display.env)
        program = road.Program("lumbrik", [os.path.join(bindir, "lumbrik"), "enable-console"], env, 0, lines, cond)
        ready = lambda: any(READY_LINE in t for t in program.output()) or program.proc.poll() is not None
        if not road.wait_for(cond, ready, READY_TIMEOUT_S) or program.proc.poll() is not None:
            problems.append("the program did not come up on the display (no \"%s\")" % READY_LINE)
            return problems
        xvfb = display.procs[0]
        xvfb.kill()
        if with_sigint:
            program.proc.send_signal(signal.SIGINT)
        xvfb.wait()
        try:
            status = program.proc.wait(END_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            problems.append("the program did not end within %d s of the display's death" % END_TIMEOUT_S)
            return problems
        for r in program.readers:
            r.join(5)
        if status not in statuses:
            problems.append("the program ended with status %d (%s), not %s" % (
                status, signal.Signals(-status).name if status < 0 else "exit", " or ".join(map(str, statuses))))
        if not any(EXITED_LINE in t for t in program.output("out")):
            problems.append("no \"%s\" line: the program did not end in order" % EXITED_LINE)
        crash = [t for t in program.output("err") if CRASH.search(t)]
        if crash:
            problems.append("a crash: %s" % crash[0])
        return problems
    finally:
        if program is not None and program.proc.poll() is None:
            program.proc.kill()
            program.proc.wait()
        display.stop()
        if problems:
            print("%s: the program's output:" % name)
            for t in program.output() if program else []:
                print("    " + t)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="the folder that holds the programs")
    args = ap.parse_args()
    missing = [t for t in ("Xvfb", "trayer") if shutil.which(t) is None]
    if missing:
        print("display lost: SKIP: %s not installed" % ", ".join(missing))
        return SKIP
    failed = False
    for name, with_sigint, statuses in CASES:
        problems = run_case(os.path.abspath(args.bin), name, with_sigint, statuses)
        print("%s: %s" % (name, "held" if not problems else "broke"))
        for p in problems:
            print("    " + p)
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
