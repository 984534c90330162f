#!/usr/bin/env python3
"""The bus goes away while the phone is paired, and comes back: the tray program waits for it as at
its start, pairs again on the bus that came back, and ends normally. In a network namespace of its own.

    bus_back_road.py --bin BUILD/bin
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import road

WAIT_S = 60  # for each step, on a busy machine


class Prog:
    def __init__(self, argv, env, out):
        self.out = out
        self.proc = subprocess.Popen(argv, env=env, stdout=open(out, "w"), stderr=subprocess.STDOUT,
                                     preexec_fn=road.set_parent_death_signal)

    def text(self):
        with open(self.out, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, what, count=1):
        end = time.monotonic() + WAIT_S
        while time.monotonic() < end and self.proc.poll() is None:
            if self.text().count(what) >= count:
                return True
            time.sleep(0.1)
        return self.text().count(what) >= count

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            return self.proc.wait(road.STOP_TIMEOUT_S["lumbrik"])
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def inside(bindir):
    subprocess.run([road.find_tool("ip"), "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="kalvex-bus-back-")
    app = os.path.join(work, "app")
    certs = os.path.join(work, "phone-certs")
    bus = os.path.join(work, "bus.sock")
    env = road.program_env(work, app, bus, "busback%d_" % os.getpid(), 1)
    env["KALVEX_UI"] = "headless"
    host_argv = [os.path.join(bindir, "usb-host-sim"), "--socket", bus, "--requests", "100000"]
    problems = []
    progs = []

    def start(argv, name):
        p = Prog(argv, env, os.path.join(work, name + ".out"))
        progs.append(p)
        return p

    def step(held, what):
        if not held:
            problems.append(what)
        return held

    host = start(host_argv, "usb-host-sim-1")
    phone = start([os.path.join(bindir, "phone-sim"), "--transport", "tls", "--cert-dir", certs,
                   "--phone-ip", road.PHONE_IP], "phone-sim")
    if step(host.wait_for("bus: listening at") and phone.wait_for("phone at "), "the bus or the phone did not start"):
        shutil.copyfile(os.path.join(certs, "ca.pem"), os.path.join(app, "caCerts", "LumbrikCaCerts.pem"))
        lumbrik = start([os.path.join(bindir, "lumbrik"), "enable-console"], "lumbrik")
        if step(lumbrik.wait_for("Soft_device_state PAIRED"), "the first pairing did not come"):
            host.stop()  # the bus service is stopped under the paired device
            if step(lumbrik.wait_for("The virtual USB bus is gone: waiting for it")
                    and lumbrik.wait_for("(try 1)"), "the tray program did not wait for the bus"):
                host = start(host_argv, "usb-host-sim-2")
                step(lumbrik.wait_for("Soft_device_state PAIRED", 2), "no pairing on the bus that came back")
        status = lumbrik.stop()
        step(status == 0, "the tray program ended with status %s" % status)
        log = lumbrik.text()
        step("No virtual USB bus after" not in log, "the tray program gave up on the bus")
    for p in progs:
        p.stop()
    if problems:
        for p in problems:
            print("road BROKEN: " + p)
        print("road: the full output of each program is in %s" % work)
        return 1
    print("road: held (the bus went away while paired and came back; paired again)")
    shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    bindir = os.path.abspath(args.bin)
    if args.inside:
        return inside(bindir)
    for tool in ("unshare", "ip"):
        if road.find_tool(tool) is None:
            print("road: SKIP: %s is not installed" % tool)
            return road.SKIP
    for ns in (["unshare", "--net"], ["unshare", "--net", "--map-root-user"]):
        if subprocess.run(ns + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            break
    else:
        print("road: SKIP: no network namespace can be made here")
        return road.SKIP
    sys.stdout.flush()
    return subprocess.run(ns + ["--", sys.executable, os.path.abspath(__file__), "--inside", "--bin", bindir],
                          preexec_fn=road.set_parent_death_signal).returncode


if __name__ == "__main__":
    sys.exit(main())
