#!/usr/bin/env python3
"""The main road on a real kernel, run as root inside the test machine (tests/kernel/kernel_road.py
boots it): the bus service, the simulated phone and the tray program as a user in the service's
group, then the kernel's own view of the device through the guest's own tools.

    guest_road.py --bin DIR --out DIR

Prints its progress; writes result.json (checks, figures, problems), dmesg.txt and each program's
output to the --out folder. Exits 0 when every check held, 1 otherwise."""

import argparse
import glob
import grp
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import road  # noqa: E402  (the host road's program runner, registry files and tone measure)

PRODUCT = "Kalvex V-USB Speakerphone"
GROUP = "kalvex"
SOCKET = "/run/kalvex/vbus.sock"
USER_ID = 65534  # nobody
PHONE_IP = "127.0.0.2"
# Plain RTP with 16-bit samples: the lightest media for a guest under software emulation.
PHONE_MEDIA = ["--mic-codec", "l16"]
PLAY_SECONDS = 5
# A play that ends about when the phone has accepted its stream.
SHORT_PLAY_SECONDS = 0.5
# The phone receives one packet per 10 ms unit the host played, within this share.
PACKET_TOLERANCE = 0.02
RECORD_SECONDS = 3
# A stream's pace is judged by how long the kernel ran it: under software emulation the tools' own
# start-up and close (loading the sound library and its configuration) add about half a second that
# says nothing of the device; the tools' times are printed beside it. Without KVM the guest's pace
# follows the host's load, so a stream is judged against two controls of CONTROL_SECONDS played the
# same way just before and just after it: it may run longer than its audio by the slower control's
# share and PACE_TOLERANCE more. Emulation never makes a device faster: no stream runs shorter than
# its audio by more than DURATION_TOLERANCE.
DURATION_TOLERANCE = 0.10
CONTROL_SECONDS = 2
PACE_TOLERANCE = 0.25
PLAY_HZ = 440
PHONE_HZ = 1000
TONE_TOLERANCE_HZ = 20
RATE = 48000
# What the phone reports on its hook-switch input (report 2, bit 0), sent while the kernel reads.
HID_REPORT = bytes([0x02, 0x01])
# amixer settings in per cent whose values must reach the phone rising.
VOLUME_SERIES_PERCENT = (20, 50, 80)
# Generous bounds for a guest under software emulation on a busy machine.
START_TIMEOUT_S = 20
DEVICE_TIMEOUT_S = 90
GONE_TIMEOUT_S = 30
TOOL_TIMEOUT_S = 60
STOP_TIMEOUT_S = {"lumbrik": 20, "phone-sim": 10, "kalvex-vbusd": 10}
# Lines of the kernel's log that tell of a device the kernel could not take as it is.
KERNEL_FAULTS = re.compile(
    r"descriptor.*(error|invalid|fail|short|bad|can't|unable)|(error|invalid|fail|bad|can't|unable).*descriptor|"
    r"total length of iso packets|still \d+ active urbs|cannot submit|can't set|unable to enumerate|"
    r"device not accepting address|cannot find a urb|recv invalid pdu|connection reset", re.IGNORECASE)
KERNEL_CRASHES = re.compile(r"\bOops\b|\bBUG:|\bWARNING:|Call Trace")
NEW_DEVICE = re.compile(r"vhci_hcd.*pdev\(|new [a-z-]+ USB device number")
# The kernel's lines about the device, for the record.
DEVICE_LINES = re.compile(r"vhci|usb \d|usb usb\d+: Not yet|hid-generic|hidraw|input: |Kalvex|snd|usbhid|usbip",
                          re.IGNORECASE)


class Road:
    def __init__(self, args):
        self.bindir = os.path.abspath(args.bin)
        self.out = args.out
        self.t0 = time.monotonic()
        self.lines = []
        self.cond = threading.Condition()
        self.programs = {}
        self.problems = []
        self.figures = {}
        self.seen = {}

    def say(self, text):
        print("[%6.2f] %s" % (time.monotonic() - self.t0, text), flush=True)

    def problem(self, text):
        self.problems.append(text)
        self.say("PROBLEM: " + text)

    def start(self, label, program, argv, env, ready=None, preexec=None):
        """Starts bin/`program` under `label` (each run of a program has a label of its own)."""
        prog = road.Program(label, [os.path.join(self.bindir, program)] + argv, env, self.t0, self.lines,
                            self.cond, preexec=preexec)
        self.programs[label] = prog
        if ready and not road.wait_for(self.cond, lambda: any(ready in t for t in prog.output()), START_TIMEOUT_S):
            self.problem("%s did not come up (no \"%s\" within %d s)" % (label, ready, START_TIMEOUT_S))
            return False
        return True

    def stop(self, label):
        """SIGTERM and wait; the program's output goes to the out folder. The program, or None."""
        prog = self.programs.pop(label, None)
        if prog is None:
            return None
        limit = STOP_TIMEOUT_S[label.split("#")[0]]
        if not prog.stop(limit):
            self.problem("%s did not end within %d s of SIGTERM: killed" % (label, limit))
        elif prog.proc.returncode != 0:
            self.problem("%s ended with exit status %d" % (label, prog.proc.returncode))
        with self.cond:
            mine = [(t, w, text) for (t, p, w, text) in self.lines if p == label]
        with open(os.path.join(self.out, label.replace("#", "-") + ".out"), "w", encoding="utf-8") as f:
            f.writelines("[%7.3f] %s %s\n" % line for line in mine)
        return prog


def run_tool(argv, timeout=TOOL_TIMEOUT_S, **kw):
    """(exit status, output, seconds); status None when the tool did not end in time."""
    t = time.monotonic()
    try:
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, **kw)
        return p.returncode, p.stdout.decode("utf-8", "replace"), time.monotonic() - t
    except subprocess.TimeoutExpired as e:
        return None, (e.output or b"").decode("utf-8", "replace"), time.monotonic() - t


def usb_device():
    """The device's sysfs folder while the kernel has it, else None."""
    for path in glob.glob("/sys/bus/usb/devices/*/product"):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                if f.read().strip() == PRODUCT:
                    return os.path.dirname(path)
        except OSError:
            pass
    return None


def sound_card():
    """(number, id) of the device's card in /proc/asound/cards, else None."""
    try:
        with open("/proc/asound/cards", encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    for m in re.finditer(r"^\s*(\d+)\s+\[(\S+)\s*\]:.*\n(.*)$", text, re.MULTILINE):
        if PRODUCT in m.group(0):
            return int(m.group(1)), m.group(2)
    return None


def input_devices():
    """The names of the input devices the device's HID interface made."""
    try:
        with open("/proc/bus/input/devices", encoding="utf-8", errors="replace") as f:
            blocks = f.read().split("\n\n")
    except OSError:
        return []
    names = []
    for b in blocks:
        m = re.search(r'^N: Name="(.*)"$', b, re.MULTILINE)
        if m and PRODUCT in m.group(1) and re.search(r"^H: Handlers=.*event\d+", b, re.MULTILINE):
            names.append(m.group(1))
    return names


def hidraw_node():
    """The device's /dev/hidraw node, else None."""
    for uevent in glob.glob("/sys/class/hidraw/hidraw*/device/uevent"):
        try:
            with open(uevent, encoding="utf-8", errors="replace") as f:
                if re.search(r"^HID_NAME=.*" + re.escape(PRODUCT), f.read(), re.MULTILINE):
                    return "/dev/" + uevent.split("/")[4]
        except OSError:
            pass
    return None


def cpu_times(r):
    """(the guest's busy and total ticks, each program's ticks by label), for the load figures."""
    with open("/proc/stat", encoding="utf-8") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    programs = {}
    for label, prog in r.programs.items():
        try:
            with open("/proc/%d/stat" % prog.proc.pid, encoding="utf-8") as f:
                stat = f.read().rsplit(")", 1)[1].split()
            programs[label] = int(stat[11]) + int(stat[12])
        except (OSError, IndexError, ValueError):
            pass
    return sum(fields) - fields[3] - fields[4], sum(fields), programs


def load_figure(before, after):
    """The guest's busy share and each program's share of one processor between two cpu_times."""
    busy, total = after[0] - before[0], after[1] - before[1]
    cpus = os.cpu_count() or 1
    wall = total / cpus or 1
    return {"guest_busy": round(busy / (total or 1), 2),
            **{label: round((ticks - before[2].get(label, 0)) / wall, 2) for label, ticks in after[2].items()}}


def timed_stream(argv, status_file):
    """Runs a sound tool: (exit status, output, its seconds, the seconds its stream ran as the
    kernel's status file showed it running or draining, sampled every 50 ms)."""
    running = []
    done = threading.Event()

    def watch():
        while not done.wait(0.05):
            try:
                with open(status_file, encoding="utf-8") as f:
                    if re.search(r"^state: (RUNNING|DRAINING)$", f.read(), re.MULTILINE):
                        running.append(time.monotonic())
            except OSError:
                pass
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    status, said, took = run_tool(argv)
    done.set()
    watcher.join()
    return status, said, took, (running[-1] - running[0]) if running else 0.0


def judged_stream(r, name, argv, seconds, status_file, played=None):
    """Runs a sound tool on `seconds` of audio (argv(seconds) its command line) between two controls
    and judges the stream's pace against theirs; records the figures under `name`, and each run that
    played in `played` (label, frames given to the kernel). (exit status, output, the tool's
    seconds, the stream's seconds) of the judged run."""
    controls = []

    def did_play(status, secs):
        if status == 0 and played is not None:
            played.append(("%s of %d s" % (name, secs), secs * RATE))

    def control():
        status, said, _, stream = timed_stream(argv(CONTROL_SECONDS), status_file)
        if status != 0:
            r.problem("the %s control of %d s failed (exit %s): %s" % (name, CONTROL_SECONDS, status,
                                                                      said.strip()[-300:]))
        controls.append(round(stream, 2))
        did_play(status, CONTROL_SECONDS)

    control()
    before = cpu_times(r)
    status, said, took, stream = timed_stream(argv(seconds), status_file)
    r.figures["%s_load" % name] = load_figure(before, cpu_times(r))
    did_play(status, seconds)
    control()
    # Seconds of stream per second of audio in the guest as it runs now; never below real time.
    pace = max([1.0] + [c / CONTROL_SECONDS for c in controls])
    r.figures["%s_seconds" % name] = round(took, 3)
    r.figures["%s_stream_seconds" % name] = round(stream, 2)
    r.figures["%s_control_stream_seconds" % name] = controls
    r.say("load while %s ran: %s" % (name, r.figures["%s_load" % name]))
    r.say("%s of %d s took %.2f s, its stream ran %.2f s, the controls' of %d s %s (exit %s) %s"
          % (name, seconds, took, stream, CONTROL_SECONDS, controls, status, said.strip()))
    if status != 0:
        r.problem("%s failed (exit %s): %s" % (name, status, said.strip()[-300:]))
    elif not seconds * (1 - DURATION_TOLERANCE) <= stream <= seconds * pace * (1 + PACE_TOLERANCE):
        r.problem("%s of %d s: its stream ran %.2f s (the tool took %.2f s), where the controls of %d s played "
                  "beside it ran %s s" % (name, seconds, stream, took, CONTROL_SECONDS, controls))
    return status, said, took, stream


def poll(pred, timeout, step=0.2):
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


def kalvex_group(r):
    """The service's group with `nobody` in it; where the machine has none, one on a private copy of
    /etc/group bound over the read-only original."""
    try:
        return grp.getgrnam(GROUP).gr_gid
    except KeyError:
        pass
    used = {g.gr_gid for g in grp.getgrall()}
    gid = next(g for g in range(990, 60000) if g not in used)
    copy = "/tmp/kx-group"
    with open("/etc/group", encoding="utf-8") as f:
        text = f.read()
    with open(copy, "w", encoding="utf-8") as f:
        f.write(text + ("" if text.endswith("\n") else "\n") + "%s:x:%d:nobody\n" % (GROUP, gid))
    os.chmod(copy, 0o644)
    status, said, _ = run_tool(["mount", "--bind", copy, "/etc/group"])
    if status != 0:
        r.problem("the group %s cannot be made: %s" % (GROUP, said.strip()))
    return gid


def read_hid_report(node, timeout):
    """The reports read from the hidraw node within `timeout` until HID_REPORT is among them."""
    reports = []
    fd = os.open(node, os.O_RDONLY | os.O_NONBLOCK)
    try:
        end = time.monotonic() + timeout
        while time.monotonic() < end and HID_REPORT not in reports:
            ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
            if ready:
                try:
                    reports.append(os.read(fd, 64))
                except BlockingIOError:
                    pass
    finally:
        os.close(fd)
    return reports


def mixer_control(card, capability):
    """The first simple mixer control of the card with that capability ("pvolume" or "cvolume")."""
    status, said, _ = run_tool(["amixer", "-c", str(card), "scontents"])
    if status != 0:
        return None
    name = None
    for line in said.splitlines():
        m = re.match(r"Simple mixer control '(.*)',(\d+)$", line)
        if m:
            name = "%s,%s" % (m.group(1), m.group(2))
        elif name and line.strip().startswith("Capabilities:") and capability in line.split():
            return name
    return None


def phone_volumes(r, which, since):
    """The volumes the phone has received since `since` (seconds on the road's clock)."""
    want = "recv %sVolumeSetReq vol=" % which
    with r.cond:
        return [int(t.split("vol=")[1]) for (at, p, w, t) in r.lines
                if p == "phone-sim" and at >= since and want in t]


def device_up(r, label):
    """Waits for the device, its card and its inputs; records what the kernel shows."""
    dev = poll(usb_device, DEVICE_TIMEOUT_S)
    if not dev:
        r.problem("%s: the kernel never showed a USB device \"%s\" within %d s" % (label, PRODUCT, DEVICE_TIMEOUT_S))
        return None
    r.say("%s: the kernel has the device at %s" % (label, dev))
    card = poll(sound_card, START_TIMEOUT_S)
    if not card:
        r.problem("%s: no sound card for the device in /proc/asound/cards" % label)
        return None
    folder = "/proc/asound/card%d" % card[0]
    streams = sorted(os.path.basename(p) for p in glob.glob(folder + "/pcm*"))
    r.say("%s: card %d [%s] with %s" % (label, card[0], card[1], " ".join(streams)))
    if not any(s.endswith("p") for s in streams) or not any(s.endswith("c") for s in streams):
        r.problem("%s: the card lacks playback or capture (%s)" % (label, streams))
    inputs = poll(lambda: input_devices() if len(input_devices()) >= 2 else None, START_TIMEOUT_S) or input_devices()
    r.say("%s: input devices %s" % (label, inputs))
    if len(inputs) < 2:
        r.problem("%s: %d input devices for the device, 2 expected" % (label, len(inputs)))
    return card


# --- A member's hostile client: a HID boot keyboard on the bus.

BUS_MAGIC = 0x3142584B
BUS_OPEN, BUS_CONTROL, BUS_ANSWER = 2, 3, 0x80
CTL_PLUG_IN, CTL_PORT_STATUS = 0x2A4000, 0x2A400C
ACCESS_DENIED = 5
KEYBOARD_DEVICE = bytes([18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x09, 0x00, 0, 0, 0, 1])
KEYBOARD_REPORT = bytes([0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
                         0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
                         0x25, 0x65, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0])
KEYBOARD_CONFIG = bytes([9, 2, 34, 0, 1, 1, 0, 0xA0, 50,
                         9, 4, 0, 0, 1, 3, 1, 1, 0,  # interface 0: HID, boot subclass, keyboard
                         9, 0x21, 0x11, 0x01, 0, 1, 0x22, len(KEYBOARD_REPORT), 0,
                         7, 5, 0x81, 3, 8, 0, 10])


def bus_exchange(ctl, kind, value, payload=b""):
    """One request on the control connection: (status, payload, the descriptors passed with it)."""
    ctl.send(struct.pack("<IIII", BUS_MAGIC, kind, value, len(payload)) + payload)
    data, fds, _, _ = socket.recv_fds(ctl, 4096, 1)
    magic, answered, status, length = struct.unpack_from("<IIII", data)
    assert magic == BUS_MAGIC and answered == kind | BUS_ANSWER
    return status, data[16:16 + length], fds


KEYBOARD = {(1, 0): KEYBOARD_DEVICE, (2, 0): KEYBOARD_CONFIG, (0x22, 0): KEYBOARD_REPORT}


def device_answer(request, descriptors):
    """A hostile device's reply to one of the bus's requests (network-order header, setup bytes) from
    its descriptors by (type, index)."""
    seq = struct.unpack_from(">I", request, 4)[0]
    setup = request[40:48]
    want = setup[6] | setup[7] << 8
    data = descriptors.get((setup[3], setup[2]), b"")[:want]
    return struct.pack("<IIIIIiIIII", 3, seq, 0, 1, 0, 0, len(data), 0, 0, 0) + bytes(8) + data


def hostile_device(label, descriptors):
    """Run as a member of the group: plugs a device in that answers from `descriptors`. Exit 0 when
    the bus refused it."""
    ctl = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    ctl.connect(SOCKET)
    def open_bus():
        answer = bus_exchange(ctl, BUS_OPEN, 0)
        return answer if answer[0] != ACCESS_DENIED else None
    # The bus has one handle: its last holder's going may still be on its way to the service.
    status, _, fds = poll(open_bus, START_TIMEOUT_S) or (ACCESS_DENIED, b"", [])
    assert status == 0 and fds, "the bus did not open: %d" % status
    data = socket.socket(fileno=fds[0])
    status, ports, _ = bus_exchange(ctl, BUS_CONTROL, CTL_PORT_STATUS)
    port = next(i for i in range(1, len(ports)) if ports[i] == 0)
    record = struct.pack("<IHHHBBBBBb", 1 << 16 | 1, 0x1209, 0x0001, 0x0009, 2, 1, 3, 1, 1, port)
    ctl.send(struct.pack("<IIII", BUS_MAGIC, BUS_CONTROL, CTL_PLUG_IN, len(record)) + record)
    reads = 0
    while True:
        ready, _, _ = select.select([ctl, data], [], [], 30)
        if not ready:
            print("%s: no answer to the plug-in within 30 s" % label, flush=True)
            return 2
        if data in ready:
            request = data.recv(1 << 16)
            reads += 1
            data.send(device_answer(request, descriptors))
        if ctl in ready:
            answer = ctl.recv(4096)
            status = struct.unpack_from("<I", answer, 8)[0]
            print("%s: plug-in into port %d answered %d after %d descriptor reads" % (label, port, status, reads),
                  flush=True)
            return 0 if status != 0 else 1


def keyboard_refused(r, as_user):
    """A member's keyboard is refused, and the kernel never sees a new device."""
    before = sorted(os.listdir("/sys/bus/usb/devices"))
    status, said, _ = run_tool([sys.executable, os.path.abspath(__file__), "--hostile-keyboard"],
                               preexec_fn=as_user)
    r.say(said.strip())
    if status != 0:
        r.problem("the member's boot keyboard was not refused (exit %s): %s" % (status, said.strip()[-300:]))
    time.sleep(2)  # what the kernel would have done with an attached device, it does within this
    after = sorted(os.listdir("/sys/bus/usb/devices"))
    if after != before:
        r.problem("the kernel has new USB devices after the keyboard: %s" % sorted(set(after) - set(before)))
    status, dmesg, _ = run_tool(["dmesg"])
    if any(NEW_DEVICE.search(l) for l in dmesg.splitlines()):
        r.problem("the kernel met a device while only the keyboard was plugged in")
    bus = r.programs["kalvex-vbusd"]
    if not poll(lambda: any("refused:" in t and "plug-in" in t for t in bus.output()), 10):
        r.problem("kalvex-vbusd logged no refusal of the keyboard")
    else:
        r.seen["keyboard_refusal"] = next(t for t in bus.output() if "refused:" in t and "plug-in" in t)
        r.say("kalvex-vbusd: " + r.seen["keyboard_refusal"])


# --- The speakerphone's input devices carry its own keys only.

# What the kernel makes of the report descriptor's usages: the consumer volume keys, and of the
# telephony ones only phone mute.
KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_MICMUTE = 114, 115, 248
OWN_KEYS = {KEY_VOLUMEDOWN: "VOLUMEDOWN", KEY_VOLUMEUP: "VOLUMEUP", KEY_MICMUTE: "MICMUTE"}
# A consumer-page array of 16-bit usages, in the place of the speakerphone's report descriptor: to
# the kernel, a keyboard of Power, Sleep, Enter, the arrows and more.
CONSUMER_ARRAY_REPORT = bytes([0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x03,
                               0x19, 0x00, 0x2A, 0xFF, 0x03, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0])
CONSUMER_ARRAY_REFUSAL = "usage minimum 0x0000 of page 0x0c (consumer)"


def input_keys():
    """{input device folder: the key codes its capability bits hold} for the device's input devices."""
    keys = {}
    for folder in sorted(glob.glob("/sys/class/input/input*")):
        try:
            with open(folder + "/name", encoding="utf-8", errors="replace") as f:
                if PRODUCT not in f.read():
                    continue
            with open(folder + "/capabilities/key", encoding="ascii") as f:
                words = f.read().split()  # longs in hex, the highest first
        except OSError:
            continue
        keys[folder] = {64 * k + b for k, w in enumerate(reversed(words)) for b in range(64) if int(w, 16) >> b & 1}
    return keys


def vhci_ports_in_use():
    """The controller's ports with a device attached (status 6 in its status files)."""
    used = []
    for path in sorted(glob.glob("/sys/devices/platform/vhci_hcd.*/status*")):
        with open(path, encoding="ascii") as f:
            used += [l.split()[:2] for l in f.read().splitlines()[1:] if l.split()[2:3] == ["006"]]
    return used


def the_kernel_now():
    """What a new device would change: USB devices, input devices, used ports, devices met."""
    _, dmesg, _ = run_tool(["dmesg"])
    return {"USB devices": sorted(os.listdir("/sys/bus/usb/devices")),
            "input devices": sorted(os.listdir("/sys/class/input")),
            "controller ports in use": vhci_ports_in_use(),
            "devices met": sum(1 for l in dmesg.splitlines() if NEW_DEVICE.search(l))}


def own_keys_only(r, dev):
    """The speakerphone's input devices offer exactly its own keys. Returns its descriptors by (type,
    index), as the kernel read them, for the hostile device below."""
    keys = input_keys()
    every = set().union(*keys.values())
    r.figures["input_keys"] = {os.path.basename(k): sorted(v) for k, v in keys.items()}
    r.say("the device's input devices offer keys %s" % r.figures["input_keys"])
    if every != set(OWN_KEYS):
        r.problem("the device's input devices offer keys %s, not exactly %s (%s)" % (
            sorted(every), sorted(OWN_KEYS), " ".join(OWN_KEYS[k] for k in sorted(OWN_KEYS))))
    with open(dev + "/descriptors", "rb") as f:
        raw = f.read()
    with open(dev + "/product", encoding="utf-8") as f:
        text = f.read().strip().encode("utf-16-le")
    named = {(1, 0): raw[:18], (2, 0): raw[18:18 + (raw[20] | raw[21] << 8)], (3, 0): bytes([4, 3, 9, 4])}
    for index in (1, 2, 3):
        named[(3, index)] = bytes([2 + len(text), 3]) + text
    return named


def consumer_array_refused(r, as_user, speakerphone):
    """The speakerphone's own descriptors with a consumer-page array for its report descriptor are
    refused, and the kernel makes nothing of them. The bus has one handle: the tray program has ended."""
    config = bytearray(speakerphone[(2, 0)])
    at = 0
    while config[at + 1] != 0x21:
        at += config[at]
    config[at + 7:at + 9] = struct.pack("<H", len(CONSUMER_ARRAY_REPORT))
    named = dict(speakerphone)
    named.update({(2, 0): bytes(config), (0x22, 0): CONSUMER_ARRAY_REPORT})
    path = "/tmp/kx-consumer-array.json"
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"%d,%d" % k: v.hex() for k, v in named.items()}, f)
    os.chmod(path, 0o644)

    before = the_kernel_now()
    status, said, _ = run_tool([sys.executable, os.path.abspath(__file__), "--hostile-device", path],
                               preexec_fn=as_user)
    r.say(said.strip())
    if status != 0:
        r.problem("the member's consumer-array device was not refused (exit %s): %s" % (status, said.strip()[-300:]))
    # The refusal is answered before any port is attached: what the kernel has now, it keeps.
    after = the_kernel_now()
    for what in before:
        if after[what] != before[what]:
            r.problem("after the consumer-array device the kernel's %s went from %s to %s" % (
                what, before[what], after[what]))
    bus = r.programs["kalvex-vbusd"]
    line = poll(lambda: next((t for t in bus.output() if "refused:" in t and CONSUMER_ARRAY_REFUSAL in t), None), 10)
    if not line:
        r.problem("kalvex-vbusd logged no refusal naming \"%s\"" % CONSUMER_ARRAY_REFUSAL)
    else:
        r.seen["consumer_array_refusal"] = line
        r.say("kalvex-vbusd: " + line)


def wav_frames(path):
    with wave.open(path, "rb") as w:
        return w.getnframes()


def short_play(r, pcm, tone, played):
    """Plays the tone's first half second and adds it to `played` (label, frames given to the kernel)."""
    path = "/tmp/kx-short-tone.wav"
    with wave.open(tone, "rb") as src, wave.open(path, "wb") as dst:
        dst.setparams(src.getparams())
        dst.writeframes(src.readframes(int(RATE * SHORT_PLAY_SECONDS)))
    status, said, took = run_tool(["aplay", "-q", "-D", pcm, path])
    r.say("aplay of %.1f s took %.2f s (exit %s) %s" % (SHORT_PLAY_SECONDS, took, status, said.strip()))
    if status != 0:
        r.problem("aplay of %.1f s failed (exit %s): %s" % (SHORT_PLAY_SECONDS, status, said.strip()[-300:]))
        return
    played.append(("aplay of %.1f s" % SHORT_PLAY_SECONDS, wav_frames(path)))


def speaker_packets_checked(r, summary, played):
    """Every 10 ms unit the host played reaches the phone: one talk spurt per play, with one packet
    carrying sound per unit of the frames the play gave the kernel. (A stream also sends silence where
    the host's audio has not come yet or has ended; it is counted apart and not judged.)"""
    packets = summary.get("speaker_spurt_packets", [])
    audible = summary.get("speaker_spurt_audible", [])
    units = [frames / (RATE / 100) for _, frames in played]
    r.figures["speaker_packets"] = {"plays": [label for label, _ in played], "units_played": units,
                                    "packets": packets, "with_sound": audible}
    r.say("the phone received per play %s packets with sound, %s in all, for %s units played"
          % (audible, packets, units))
    if len(audible) != len(played):
        r.problem("the phone received %d talk spurts (%s packets with sound) for %d plays of %s units"
                  % (len(audible), audible, len(played), units))
        return
    for (label, _), want, got, total in zip(played, units, audible, packets):
        if abs(got - want) > want * PACKET_TOLERANCE:
            r.problem("%s: the phone received %d packets with sound (%d in all) for %.0f units of 10 ms played"
                      % (label, got, total, want))


def main_road(r):
    gid = kalvex_group(r)
    work = "/tmp/kx-road"
    app_dir = os.path.join(work, "app")
    certs = os.path.join(work, "phone-certs")
    for d in (work, app_dir, os.path.join(app_dir, "caCerts"), os.path.join(work, "localappdata"),
              os.path.join(work, "run"), os.path.join(work, "config"), certs):
        os.makedirs(d, mode=0o700, exist_ok=True)
    machine, user = road.write_registry(work, app_dir, 1)
    env = {"PATH": os.environ["PATH"], "LANG": "C.UTF-8", "HOME": work}
    user_env = dict(env, KALVEX_MACHINE_REGISTRY=machine, KALVEX_USER_REGISTRY=user,
                    LOCALAPPDATA=os.path.join(work, "localappdata"), XDG_RUNTIME_DIR=os.path.join(work, "run"),
                    XDG_CONFIG_HOME=os.path.join(work, "config"), KALVEX_BUS="unix:" + SOCKET)

    if not r.start("kalvex-vbusd", "kalvex-vbusd", [], env):
        return
    if not poll(lambda: os.path.exists(SOCKET), START_TIMEOUT_S):
        r.problem("kalvex-vbusd made no socket at %s within %d s" % (SOCKET, START_TIMEOUT_S))
        return
    r.say("kalvex-vbusd listens at %s" % SOCKET)
    # The tray program's machine-wide lock, as tmpfiles.d makes it at boot: members only open it.
    lock = os.path.join(os.path.dirname(SOCKET), "lumbrik.lock")
    fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o640)
    os.fchown(fd, 0, gid)
    os.fchmod(fd, 0o640)
    os.close(fd)

    # The phone reports its hook switch now and then from the moment its link is up; the reports
    # wait in the device until the kernel reads its input.
    injections = []
    for i, at in enumerate(range(2, 120, 2)):
        injections += ["--inject", "%d:hid:%d,%d" % (at, HID_REPORT[0], HID_REPORT[1] if i % 2 == 0 else 0)]
    phone_argv = ["--transport", "tls", "--cert-dir", certs, "--phone-ip", PHONE_IP] + PHONE_MEDIA
    if not r.start("phone-sim", "phone-sim", phone_argv + injections, env, ready="phone at "):
        return
    shutil.copyfile(os.path.join(certs, "ca.pem"), os.path.join(app_dir, "caCerts", "LumbrikCaCerts.pem"))
    for top, dirs, files in os.walk(work):
        for name in dirs + files:
            os.chown(os.path.join(top, name), USER_ID, USER_ID)
    os.chown(work, USER_ID, USER_ID)

    def as_user():
        os.setgroups([gid])
        os.setgid(USER_ID)
        os.setuid(USER_ID)
    keyboard_refused(r, as_user)
    r.start("lumbrik", "lumbrik", ["enable-console"], user_env, preexec=as_user)

    card = device_up(r, "plug-in")
    if not card:
        return
    dev = usb_device()
    speakerphone = own_keys_only(r, dev)
    status, said, _ = run_tool(["lsusb"])
    r.seen["lsusb"] = said.strip()
    r.say("lsusb:\n" + said.rstrip())
    if PRODUCT not in said:
        vidpid = "%s:%s" % (open(dev + "/idVendor").read().strip(), open(dev + "/idProduct").read().strip())
        status, verbose, _ = run_tool(["lsusb", "-v", "-d", vidpid])
        if not re.search(r"iProduct\s+\d+\s+" + re.escape(PRODUCT), verbose):
            r.problem("lsusb does not name \"%s\"" % PRODUCT)
        else:
            r.seen["lsusb_iproduct"] = re.search(r"iProduct.*", verbose).group(0).strip()
            r.say("lsusb -v: " + r.seen["lsusb_iproduct"])
    with open("/proc/asound/cards", encoding="utf-8") as f:
        r.seen["asound_cards"] = f.read().rstrip()

    node = poll(hidraw_node, START_TIMEOUT_S)
    if not node:
        r.problem("no hidraw node for the device")
    else:
        reports = read_hid_report(node, 30)
        r.figures["hidraw_reports"] = [b.hex() for b in reports]
        r.say("%s read %s" % (node, " ".join(b.hex() for b in reports) or "nothing"))
        if HID_REPORT not in reports:
            r.problem("the phone's report %s never came out of %s" % (HID_REPORT.hex(), node))

    pcm = "plughw:CARD=%s,DEV=0" % card[1]
    tone = os.path.join(r.out, "tone-%d.wav" % PLAY_HZ)
    played = []
    judged_stream(r, "aplay", lambda seconds: ["aplay", "-q", "-D", pcm, "-d", str(seconds), tone], PLAY_SECONDS,
                  "/proc/asound/card%d/pcm0p/sub0/status" % card[0], played)
    short_play(r, pcm, tone, played)

    recorded = lambda seconds: "/tmp/kx-record-%d.raw" % seconds
    recording = recorded(RECORD_SECONDS)
    status, _, _, _ = judged_stream(
        r, "arecord", lambda seconds: ["arecord", "-q", "-D", pcm, "-f", "S16_LE", "-r", str(RATE), "-c", "1",
                                       "-d", str(seconds), "-t", "raw", recorded(seconds)], RECORD_SECONDS,
        "/proc/asound/card%d/pcm0c/sub0/status" % card[0])
    if status == 0:
        found, text = road.measure_tone(os.path.join(r.bindir, "tone-meter"), recording, RATE)
        r.figures["recorded"] = found
        r.say("recorded: %s" % text)
        if not found or abs(found.get("tone_hz", 0) - PHONE_HZ) > TONE_TOLERANCE_HZ:
            r.problem("arecord carried %s, not the phone's %d Hz" % (text, PHONE_HZ))
        elif abs(found.get("seconds", 0) - RECORD_SECONDS) > RECORD_SECONDS * DURATION_TOLERANCE:
            r.problem("arecord recorded %s s, not %d s" % (found.get("seconds"), RECORD_SECONDS))

    # The device offers -50 dB to 0 dB in 0.5 dB steps, one per phone value: the kernel shows 101 steps
    # (a device that does not read back what was set gets coarser ones), a step reaches the phone as
    # itself, and a series in per cent reaches it rising.
    for which, capability, value in (("Speaker", "pvolume", 37), ("Mic", "cvolume", 23)):
        control = mixer_control(card[0], capability)
        if not control:
            r.problem("the card has no %s mixer control" % capability)
            continue
        since = time.monotonic() - r.t0
        series = []
        for percent in VOLUME_SERIES_PERCENT:
            mark = time.monotonic() - r.t0
            status, said, _ = run_tool(["amixer", "-q", "-c", str(card[0]), "sset", control, "%d%%" % percent])
            if status != 0:
                r.problem("amixer sset '%s' %d%% failed: %s" % (control, percent, said.strip()))
                break
            if not poll(lambda: phone_volumes(r, which, mark), 10):
                r.problem("the %s volume %d%% set with amixer never reached the phone" % (which.lower(), percent))
                break
            series.append(phone_volumes(r, which, mark)[-1])
        if len(series) == len(VOLUME_SERIES_PERCENT) and series != sorted(set(series)):
            r.problem("amixer at %s%% reached the phone as %s, not rising" % (VOLUME_SERIES_PERCENT, series))
        mark = time.monotonic() - r.t0
        status, said, _ = run_tool(["amixer", "-q", "-c", str(card[0]), "sset", control, str(value)])
        got = poll(lambda: value in phone_volumes(r, which, mark), 10)
        _, shown, _ = run_tool(["amixer", "-c", str(card[0]), "sget", control])
        limits = re.search(r"Limits:.*?(\d+) - (\d+)", shown)
        decibels = re.findall(r"\[(-?\d+\.\d+)dB\]", shown)
        r.figures["%s_volume" % which.lower()] = {"control": control, "set": value, "percent_series": series,
                                                  "limits": limits.group(0) if limits else None,
                                                  "db": decibels, "phone_received": phone_volumes(r, which, since)}
        r.say("amixer on '%s': %s%% reached the phone as %s; %d as %s; the card shows %s, %s dB" % (
            control, VOLUME_SERIES_PERCENT, series, value, phone_volumes(r, which, mark),
            limits.group(0) if limits else "no limits", decibels))
        if status != 0:
            r.problem("amixer sset '%s' %d failed: %s" % (control, value, said.strip()))
        elif not got:
            r.problem("the %s volume %d set with amixer never reached the phone" % (which.lower(), value))
        if not limits or (int(limits.group(1)), int(limits.group(2))) != (0, 100):
            r.problem("the %s control shows %s, not the device's 101 steps" % (which.lower(), limits and limits.group(0)))
        elif not decibels or any(float(d) != -50 + value * 0.5 for d in decibels):
            r.problem("the %s control at step %d shows %s dB, not %.2f dB" % (which.lower(), value, decibels,
                                                                               -50 + value * 0.5))

    # The phone leaves: the device goes; it comes back: the device comes again.
    phone = r.stop("phone-sim")
    summary, _ = road.last_json(phone.output("out")) if phone else (None, "")
    r.figures["phone"] = summary
    if not summary:
        r.problem("no summary from phone-sim")
    else:
        r.say("the phone measured %s Hz on its speaker, volumes %s / %s" % (
            summary.get("speaker_tone_hz"), summary.get("speaker_volumes"), summary.get("mic_volumes")))
        if abs(summary.get("speaker_tone_hz", 0) - PLAY_HZ) > TONE_TOLERANCE_HZ:
            r.problem("the phone's speaker carried %s Hz, not aplay's %d Hz"
                      % (summary.get("speaker_tone_hz"), PLAY_HZ))
        speaker_packets_checked(r, summary, played)
    gone = poll(lambda: usb_device() is None and sound_card() is None, GONE_TIMEOUT_S)
    r.say("the phone left: the device %s" % ("is gone" if gone else "stayed"))
    if not gone:
        r.problem("the device stayed %d s after the phone left" % GONE_TIMEOUT_S)
    if r.start("phone-sim#2", "phone-sim", phone_argv, env, ready="phone at "):
        if device_up(r, "phone back"):
            r.say("the phone came back: the device is there again")

    r.stop("lumbrik")
    if not poll(lambda: usb_device() is None, GONE_TIMEOUT_S):
        r.problem("the device stayed after the tray program ended")
    else:
        consumer_array_refused(r, as_user, speakerphone)
    r.stop("phone-sim#2")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--hostile-keyboard", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--hostile-device", help=argparse.SUPPRESS)
    if "--hostile-keyboard" in sys.argv:
        return hostile_device("keyboard", KEYBOARD)
    if "--hostile-device" in sys.argv:
        with open(sys.argv[sys.argv.index("--hostile-device") + 1], encoding="utf-8") as f:
            named = json.load(f)
        return hostile_device("consumer array", {tuple(int(v) for v in k.split(",")): bytes.fromhex(h)
                                                 for k, h in named.items()})
    args = ap.parse_args()
    r = Road(args)
    r.say("guest up: %s" % os.uname().release)
    # The sound tools look for a sound server first: none runs here, and none may be started.
    os.environ["HOME"] = "/tmp"
    with open("/tmp/kx-pulse-client.conf", "w", encoding="utf-8") as f:
        f.write("autospawn = no\n")
    os.environ["PULSE_CLIENTCONFIG"] = "/tmp/kx-pulse-client.conf"
    try:
        main_road(r)
    except Exception as e:  # a broken road still leaves its record
        traceback.print_exc()
        r.problem("the road broke off: %r" % e)
    for label in ("lumbrik", "phone-sim", "phone-sim#2", "kalvex-vbusd"):
        r.stop(label)
    status, dmesg, _ = run_tool(["dmesg"])
    with open(os.path.join(r.out, "dmesg.txt"), "w", encoding="utf-8") as f:
        f.write(dmesg)
    lines = dmesg.splitlines()
    faults = [l for l in lines if KERNEL_FAULTS.search(l) or KERNEL_CRASHES.search(l)]
    # From the first plug-in on; the controllers' own start is the same on every boot.
    first = next((i for i, l in enumerate(lines) if NEW_DEVICE.search(l)), 0)
    device_lines = [l for l in lines[first:] if DEVICE_LINES.search(l)]
    for l in faults:
        r.problem("the kernel logged: " + l.strip())
    result = {"problems": r.problems, "figures": r.figures, "seen": r.seen, "dmesg": device_lines}
    with open(os.path.join(r.out, "result.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
    r.say("road %s" % ("held" if not r.problems else "BROKEN"))
    return 1 if r.problems else 0


if __name__ == "__main__":
    sys.exit(main())
