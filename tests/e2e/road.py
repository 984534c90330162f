#!/usr/bin/env python3
"""The main road, end to end: the simulated bus and host, the simulated phone over TLS and the tray
program in console mode, in a network namespace of their own.

    road.py --bin DIR [--seconds N | --until-done] [--keep] [--phone-arg ARG]...

Prints the story in a few lines, then the host's and the phone's JSON summaries as the last two
lines. Exits 0 when the road held, 1 when it broke, 77 when no network namespace can be made here.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77

# A program that outlives one of these is killed and the road counts as broken.
START_TIMEOUT_S = 10
HOST_TONE_HZ = 440       # what the simulated host plays to the speaker
PHONE_TONE_HZ = 1000     # what the simulated phone says into its microphone
TONE_TOLERANCE_HZ = 20
STOP_TIMEOUT_S = {"lumbrik": 20, "phone-sim": 10, "usb-host-sim": 10}
# --until-done gives the road this long to reach its end before it is stopped anyway.
ROAD_TIMEOUT_S = 40
# After the road's end is seen, lines still in flight (the stops, the keepalive) get this long.
SETTLE_S = 1.0

LOG_LINES = (
    "Soft_device_state ENUMERATING",
    "Soft_device_state PAIRED",
    "************ LMB Exited *************",
)

# The phone's address in the namespace; the PC has 127.0.0.1.
PHONE_IP = "127.0.0.2"

# What the phone must receive, in this order (other requests may come between them).
ASSOCIATION = ["ModeRequest", "GruuRequest", "MediaPort", "LMBVersion", "ClientIPAddress", "PCLockStatus"]
# Sent back to back when the host has read the HID report descriptor.
ENUMERATED = ["Notify", "WebServerConfig", "QoSDSCPValue"]

# Lines of the programs' own output that tell the story, by program and stream; the tray program's
# standard error carries its balloons and message boxes, all of which belong to the story.
STORY = {
    ("usb-host-sim", "out"): re.compile(
        r"bus: listening|bus: plug-in|host: enumeration|stream started|stream stops|unplugged|"
        r"session complete|error|left without reply"),
    ("phone-sim", "out"): re.compile(
        r"certificates|phone at|link up|link down|link closed|handshake failed|send Status Paired|"
        r"recv (PcAppSrtpKey|PBstart|PBstop|MICstart|MICstop)|received|cannot start"),
    ("lumbrik", "out"): re.compile(
        r"Soft_device_state|LMB Exited|TLS: connected|ERR: |Received signal|detaching device"),
    ("lumbrik", "err"): re.compile(r"."),
}


def story_text(program, which, text):
    """A story line without the programs' time stamps and log prefix."""
    text = re.sub(r"^\[[^\]]*\]\s*", "", text)
    if program == "lumbrik" and which == "out":
        m = re.match(r"Kalvex Virtual USB( ERR)?: (.*)", text)
        if m:
            text = ("ERR " if m.group(1) else "") + m.group(2)
    return text[:160]


def find_tool(name):
    """A system tool also when the search path lacks the administrator's folders."""
    return shutil.which(name) or next(
        (p for p in ("/usr/sbin/" + name, "/sbin/" + name) if os.access(p, os.X_OK)), None)


def set_parent_death_signal():
    """Children die with the runner, so a killed test leaves nothing behind."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Program:
    """One program with its output read line by line into a shared, time-stamped list."""

    def __init__(self, name, argv, env, t0, lines, cond):
        self.name = name
        self.t0 = t0
        self.lines = lines  # shared: (time, program, stream, text)
        self.cond = cond
        self.proc = subprocess.Popen(
            argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=set_parent_death_signal)
        self.readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, "out"), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, "err"), daemon=True),
        ]
        for r in self.readers:
            r.start()

    def _read(self, stream, which):
        # Bounded lines: a runaway program cannot make the runner hold one line without end.
        while True:
            raw = stream.readline(64 * 1024)
            if not raw:
                break
            text = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.cond:
                self.lines.append((time.monotonic() - self.t0, self.name, which, text))
                self.cond.notify_all()

    def output(self, which=None):
        with self.cond:
            return [t for (_, p, w, t) in self.lines if p == self.name and (which is None or w == which)]

    def stop(self, timeout):
        """SIGTERM, then waits; True when the program ended by itself in time."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
            ok = True
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            ok = False
        for r in self.readers:
            r.join(5)
        if self.proc.stdin:
            self.proc.stdin.close()
        return ok


def wait_for(cond, pred, timeout):
    """Waits until pred() holds (checked at each new line) or the time is up."""
    end = time.monotonic() + timeout
    with cond:
        while not pred():
            left = end - time.monotonic()
            if left <= 0:
                return False
            cond.wait(min(left, 0.2))
    return True


def last_json(lines):
    for text in reversed(lines):
        text = text.strip()
        if text.startswith("{"):
            try:
                return json.loads(text), text
            except ValueError:
                return None, text
    return None, ""


def in_order(seq, wanted):
    """True when `wanted` appears in `seq` as a subsequence."""
    it = iter(seq)
    return all(any(x == w for x in it) for w in wanted)


def check_requests(requests):
    """The phone's view of the PC: what is missing or out of order, as a list of problems."""
    problems = []
    if not in_order(requests, ASSOCIATION):
        problems.append("association requests missing or out of order: want %s" % ASSOCIATION)
    n = len(ENUMERATED)
    if not any(requests[i:i + n] == ENUMERATED for i in range(len(requests))):
        problems.append("%s not sent back to back after enumeration" % ENUMERATED)
    elif in_order(requests, ASSOCIATION) and not in_order(requests, ASSOCIATION + ENUMERATED):
        problems.append("enumeration notice before the association ended")
    for name in ("PcAppSrtpKey", "PBstart", "PBstop", "MICstart", "MICstop"):
        if name not in requests:
            problems.append("%s never received" % name)
    if problems:
        return problems
    first_notice = requests.index("Notify")
    for name in ("PcAppSrtpKey", "PBstart", "MICstart"):
        if requests.index(name) < first_notice:
            problems.append("%s before the enumeration notice" % name)
    # Each speaker start follows a key of its own: key and start alternate, beginning with a key.
    keyed = [name for name in requests if name in ("PcAppSrtpKey", "PBstart")]
    if keyed != ["PcAppSrtpKey", "PBstart"] * (len(keyed) // 2):
        problems.append("keys and speaker starts do not alternate: %s" % keyed)
    if not in_order(requests, ["PBstart", "PBstop"]):
        problems.append("PBstop before PBstart")
    if not in_order(requests, ["MICstart", "MICstop"]):
        problems.append("MICstop before MICstart")
    if "Passcode" in requests:
        problems.append("a pair code was sent in the automatic pair mode")
    return problems


def write_registry(work, app_dir):
    """The machine file with every value the program reads, and the user file with the pair mode."""
    machine = os.path.join(work, "machine.reg")
    user = os.path.join(work, "user.reg")
    values = [
        ("LOG_FLUSH_LIMIT_IN_MB", 20), ("ERR_MSGBOX_EN", 1), ("NOTIFY_MSG_EN", 1), ("SHOW_EXIT", 1),
        ("NOTIFY_ICON_EN", 1), ("LOG_LEVEL", 3), ("PLAYBACK_MODE_EN", 1), ("IP_PAIRING_EN", 0),
        ("PASSCODE_CACHE_EN", 1), ("VDI_SESSION_CONTROL_EN", 0),
    ]
    with open(machine, "w", encoding="utf-8") as f:
        f.write("Windows Registry Editor Version 5.00\n\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kalvex\\Pellucor]\n"
                '"Path"="%s/"\n' % app_dir)
        f.writelines('"%s"=dword:%08x\n' % (name, value) for name, value in values)
        f.write("\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kalvex\\Kalvex Virtual USB]\n"
                '"WRN_MSGBOX_EN"=dword:00000001\n')
    with open(user, "w", encoding="utf-8") as f:
        f.write("Windows Registry Editor Version 5.00\n\n"
                "[HKEY_CURRENT_USER\\SOFTWARE\\Kalvex\\Pellucor]\n"
                '"PairMode"="Auto"\n')
    os.chmod(user, 0o600)
    return machine, user


def inside(args):
    """Runs in the new network namespace."""
    up = subprocess.run([find_tool("ip"), "link", "set", "lo", "up"], stderr=subprocess.PIPE)
    if up.returncode != 0:
        print("road: the loopback interface cannot be brought up: %s" % up.stderr.decode("utf-8", "replace").strip())
        return 1
    bindir = os.path.abspath(args.bin)
    for prog in ("usb-host-sim", "phone-sim", "lumbrik"):
        if not os.access(os.path.join(bindir, prog), os.X_OK):
            print("road: %s/%s is missing: build it first" % (bindir, prog))
            return 1

    work = tempfile.mkdtemp(prefix="kalvex-road-")
    # Registry text holds the folder between quotes: keep it plain.
    if re.search(r'["\\]', work):
        print("road: unusable temporary folder %s" % work)
        return 1
    app_dir = os.path.join(work, "app")
    certs = os.path.join(work, "phone-certs")
    bus = os.path.join(work, "bus.sock")
    for d in (app_dir, os.path.join(app_dir, "caCerts"), os.path.join(work, "localappdata"),
              os.path.join(work, "run"), os.path.join(work, "config")):
        os.makedirs(d, mode=0o700, exist_ok=True)
    machine, user = write_registry(work, app_dir)

    env = dict(os.environ)
    for k in ("KALVEX_VDI_LIBRARY", "KALVEX_UI_DEFAULT_ANSWER"):
        env.pop(k, None)
    env.update({
        "KALVEX_MACHINE_REGISTRY": machine,
        "KALVEX_USER_REGISTRY": user,
        "LOCALAPPDATA": os.path.join(work, "localappdata"),
        "XDG_RUNTIME_DIR": os.path.join(work, "run"),
        "XDG_CONFIG_HOME": os.path.join(work, "config"),
        "KALVEX_BUS": "unix:" + bus,
        "KALVEX_SHM_PREFIX": "road%d_" % os.getpid(),
    })

    t0 = time.monotonic()
    lines = []
    cond = threading.Condition()
    programs = {}
    problems = []

    def has(name, text, which=None):
        return lambda: any(text in t for t in programs[name].output(which)) if name in programs else False

    def start(name, argv, ready=None):
        programs[name] = Program(name, [os.path.join(bindir, name)] + argv, env, t0, lines, cond)
        if ready and not wait_for(cond, has(name, ready), START_TIMEOUT_S):
            problems.append("%s did not come up (no \"%s\")" % (name, ready))
            return False
        return True

    ok = start("usb-host-sim", ["--socket", bus], "bus: listening at")
    if ok:
        # The phone is another host: on an address of its own its media port cannot clash with the
        # PC's receive socket, which binds the same port number on the PC's address.
        # Audio both ways as a room has it: SRTP on, the phone's microphone in G.722.
        phone_argv = (["--transport", "tls", "--cert-dir", certs, "--phone-ip", PHONE_IP, "--srtp", "--mic-codec", "g722"]
                      + args.phone_arg)
        ok = start("phone-sim", phone_argv, "phone at ")
    if ok:
        # The PC trusts the phone's test CA: the file goes where the program folder says.
        try:
            shutil.copyfile(os.path.join(certs, "ca.pem"), os.path.join(app_dir, "caCerts", "LumbrikCaCerts.pem"))
            ok = start("lumbrik", ["enable-console"])
        except OSError as e:
            problems.append("the phone's CA cannot be placed: %s" % e)
            ok = False

    if ok:
        if args.until_done:
            done = lambda: (has("phone-sim", "recv PBstop")() and has("phone-sim", "recv MICstop")()
                            and has("usb-host-sim", "host: session complete")()
                            and has("lumbrik", "Soft_device_state PAIRED")())
            dead = lambda: any(p.proc.poll() is not None for p in programs.values())
            if not wait_for(cond, lambda: done() or dead(), ROAD_TIMEOUT_S):
                problems.append("the road did not reach its end within %d s" % ROAD_TIMEOUT_S)
            if not dead():
                time.sleep(SETTLE_S)
        else:
            deadline = time.monotonic() + args.seconds
            while time.monotonic() < deadline and all(p.proc.poll() is None for p in programs.values()):
                time.sleep(0.2)
        for name, p in programs.items():
            if p.proc.poll() is not None:
                problems.append("%s ended early (exit status %d)" % (name, p.proc.returncode))

    # In order: the PC program lets go of the device and the link, then the phone, then the bus.
    for name in ("lumbrik", "phone-sim", "usb-host-sim"):
        if name in programs and not programs[name].stop(STOP_TIMEOUT_S[name]):
            problems.append("%s did not end within %d s of SIGTERM: killed" % (name, STOP_TIMEOUT_S[name]))

    # The checks.
    for name, p in programs.items():
        if p.proc.returncode != 0:
            problems.append("%s ended with exit status %d" % (name, p.proc.returncode))
    host, host_text = last_json(programs["usb-host-sim"].output("out")) if "usb-host-sim" in programs else (None, "")
    phone, phone_text = last_json(programs["phone-sim"].output("out")) if "phone-sim" in programs else (None, "")
    if "lumbrik" in programs:
        log = programs["lumbrik"].output("out")
        for want in LOG_LINES:
            if not any(want in t for t in log):
                problems.append("the log has no \"%s\"" % want)
        if not any(t.endswith(": Paired") for t in programs["lumbrik"].output("err")):
            problems.append("the tray never showed \"Paired\"")
    if host is None:
        problems.append("no JSON summary from usb-host-sim")
    else:
        if host.get("enumerated") is not True:
            problems.append("usb-host-sim: the device was not enumerated")
        if host.get("descriptor_errors"):
            problems.append("usb-host-sim: descriptor errors %s" % host["descriptor_errors"])
        if host.get("unanswered", 1) != 0:
            problems.append("usb-host-sim: %s requests unanswered" % host.get("unanswered"))
        if not host.get("iso_out_requests"):
            problems.append("usb-host-sim: the speaker stream carried nothing")
        if abs(host.get("mic_tone_hz", 0) - PHONE_TONE_HZ) > TONE_TOLERANCE_HZ:
            problems.append("usb-host-sim: the microphone carried %s Hz, not the phone's %d Hz"
                            % (host.get("mic_tone_hz"), PHONE_TONE_HZ))
    if phone is None:
        problems.append("no JSON summary from phone-sim")
    else:
        if phone.get("linked") is not True or phone.get("transport") != "tls":
            problems.append("phone-sim: no TLS link came up")
        if phone.get("paired_sent") is not True:
            problems.append("phone-sim: \"Paired\" was never sent")
        if not phone.get("media_packets_received"):
            problems.append("phone-sim: no speaker audio reached the phone")
        if abs(phone.get("speaker_tone_hz", 0) - HOST_TONE_HZ) > TONE_TOLERANCE_HZ:
            problems.append("phone-sim: the speaker carried %s Hz, not the host's %d Hz"
                            % (phone.get("speaker_tone_hz"), HOST_TONE_HZ))
        problems += ["phone-sim: " + p for p in check_requests(phone.get("requests", []))]

    # The story, in the order things happened.
    with cond:
        story = [(t, p, w, text) for (t, p, w, text) in lines
                 if (p, w) in STORY and STORY[(p, w)].search(text) and not text.startswith("{")]
    for t, p, w, text in story:
        print("[%6.2f] %-12s %s" % (t, "tray" if (p, w) == ("lumbrik", "err") else p, story_text(p, w, text)))
    for name in ("lumbrik", "phone-sim", "usb-host-sim"):
        if name in programs:
            with open(os.path.join(work, name + ".out"), "w", encoding="utf-8") as f:
                f.writelines("[%7.3f] %s %s\n" % (t, w, text) for (t, p, w, text) in lines if p == name)
    if problems:
        for p in problems:
            print("road BROKEN: " + p)
        print("road: the full output of each program is in %s" % work)
    else:
        print("road: held")
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("road: the full output of each program is in %s" % work)
    sys.stdout.flush()
    # The summaries end the output.
    print(host_text or "{}")
    print(phone_text or "{}")
    return 1 if problems else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="the folder that holds the programs")
    ap.add_argument("--seconds", type=float, default=20, help="how long the programs run (default 20)")
    ap.add_argument("--until-done", action="store_true",
                    help="stop as soon as both streams have started and stopped")
    ap.add_argument("--keep", action="store_true", help="keep the work folder also when the road held")
    ap.add_argument("--phone-arg", action="append", default=[], metavar="ARG",
                    help="one more argument for phone-sim (repeatable)")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not (0 < args.seconds <= 3600):
        ap.error("--seconds must be between 0 and 3600")
    if args.inside:
        return inside(args)

    for tool in ("unshare", "ip"):
        if find_tool(tool) is None:
            print("road: SKIP: %s is not installed" % tool)
            return SKIP
    # As root a network namespace alone; otherwise inside a user namespace, where that is allowed.
    why = ""
    for ns in (["unshare", "--net"], ["unshare", "--net", "--map-root-user"]):
        probe = subprocess.run(ns + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if probe.returncode == 0:
            break
        why = probe.stderr.decode("utf-8", "replace").strip()
    else:
        print("road: SKIP: no network namespace can be made here (%s)" % why)
        return SKIP
    argv = ns + ["--", sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:]
    sys.stdout.flush()
    return subprocess.run(argv, preexec_fn=set_parent_death_signal).returncode


if __name__ == "__main__":
    sys.exit(main())
