#!/usr/bin/env python3
"""The main road, end to end: the simulated bus and host, the simulated phone over TLS and the tray
program in console mode, in a network namespace of their own.

    road.py --bin DIR [--seconds N | --until-done] [--reroute [--sound-server pipewire]] [--keep]
            [--phone-arg ARG]... [--host-arg ARG]... [--host-requests N] [--no-srtp] [--hold-media-port]
            [--desktop code|ip [--panel trayer|xfce|lxqt|tint2|none [--late-panel]] [--shots DIR]]

With --seconds (the demo) the host's audio streams last the whole run; --until-done (the tests) keeps
them short and ends the road as soon as it has held.

With --reroute the tray program runs in the Audio Re-route mode beside a private sound server
(scripts/with-pulse, or with --sound-server pipewire scripts/with-pipewire) and the format service:
the host's speaker audio is played on the PC's default sink, whose monitor is recorded and
measured, and the PC's default source (a 1 kHz sine) is the host's microphone; the phone only keeps
the control link.

With --hold-media-port another local user (uid 65533) binds UDP 127.0.0.1 on the phone's media port
before the tray program starts, asking to share it: the tray program must take another port, tell
the phone that one, and the other user's socket must receive nothing. --no-srtp has the phone ask
for no SRTP, so that anything the other user got would be the room's audio in the clear.

With --desktop the tray program runs with its desktop on a virtual display (Xvfb) with a notification
area, in the manual pair mode: a person (xdotool, tests/e2e/desktop_road.py) types the phone's pair
code (--desktop code) or its address (--desktop ip, "IP_PAIRING_EN" on) into the real dialog, then
opens the menus, the phone's web page, the About box and a message box; --shots DIR keeps screenshots
of each. Without it the tray program runs headless whatever the environment's display. --panel names the notification
area (trayer by default; the others run beside a private session bus and dunst, and the balloons
must reach dunst as notifications with the state's picture and the program's desktop entry);
--late-panel starts it only once the program has said that it has none; without a panel the desktop
is GNOME Shell's without its AppIndicator extension.

Prints the story in a few lines, then the host's and the phone's JSON summaries (and, with
--reroute, the sink's measured tone), and last a sentence of what the road proved. Exits 0 when the road held, 1 when it
broke, 77 when no network namespace or no sound server can be made here.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import desktop_road

SKIP = 77

# A program that does not come up within this is killed and the road counts as broken. Generous: on a
# busy machine under the thread checker the simulated phone takes seconds to make its certificates.
START_TIMEOUT_S = 30
HOST_TONE_HZ = 440       # what the simulated host plays to the speaker
PHONE_TONE_HZ = 1000     # what the simulated phone says into its microphone
SOURCE_TONE_HZ = 1000    # what the private sound server's default source gives (scripts/with-pulse)
TONE_TOLERANCE_HZ = 20
# Each of the host's streams runs this many 10 ms requests: long enough that a peer held up for a
# second on a loaded machine still gets its audio into the stream.
HOST_STREAM_REQUESTS = 200
# A timed run (--seconds, the demo) has the host's streams last the whole run but this much: the
# time before they start (enumeration) and after they stop (the stops reach the phone).
TIMED_RUN_MARGIN_S = 3
STOP_TIMEOUT_S = {"lumbrik": 20, "phone-sim": 10, "usb-host-sim": 10, "parec": 5, "vorndel": 10}
# --until-done gives the road this long to reach its end before it is stopped anyway.
ROAD_TIMEOUT_S = 40
# After the road's end is seen, lines still in flight (the stops, the keepalive) get this long.
SETTLE_S = 1.0

LOG_LINES = (
    "Soft_device_state ENUMERATING",
    "Soft_device_state PAIRED",
    "************ LMB Exited *************",
)
# The re-route threads run on the default devices, and the association does not ask for media.
REROUTE_LOG_LINES = (
    "Audio Render Thread is Running",
    "Audio Capture thread is running",
    "Not waiting for media port in re-route mode",
)

# The private sound server's devices (scripts/with-pulse) and how the sink's monitor is recorded.
SINK_MONITOR = "kx_speaker.monitor"
MONITOR_RATE = 48000
# How often the end condition looks at the recording for sound.
MONITOR_POLL_S = 0.5
# The format service's shared objects, as POSIX shared memory behind the run's name prefix, and its
# single-instance lock (which outlives it by design).
SHARED_OBJECTS = ("KALVEX_VUSB_WRITE_EVENT", "KALVEX_VUSB_READ_EVENT", "VUSBSharedMemory")
SERVICE_LOCK = "KALVEX_VUSB_FORMAT_SERVICE"
# The private sound servers: the wrapper that runs one, and the programs it needs.
SOUND_SERVERS = {
    "pulseaudio": ("with-pulse", ("pulseaudio", "pactl", "parec")),
    "pipewire": ("with-pipewire", ("pipewire", "wireplumber", "pipewire-pulse", "pactl", "parec", "dbus-run-session")),
}

# The phone's address in the namespace; the PC has 127.0.0.1.
PHONE_IP = "127.0.0.2"
# With --hold-media-port: the phone's media port, and the other local user who holds it on the PC's
# address (a socket that asks to share the port in every way there is), counting what reaches it.
HELD_MEDIA_PORT = 5004
OTHER_USER = 65533
SYSTEM_PYTHON = "/usr/bin/python3"
HOLDER = r'''
import select, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for option in (socket.SO_REUSEADDR, socket.SO_REUSEPORT):
    s.setsockopt(socket.SOL_SOCKET, option, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
print("bound", flush=True)
count = 0
while sys.stdin not in select.select([s, sys.stdin], [], [])[0]:
    s.recv(2048)
    count += 1
s.setblocking(False)
try:
    while True:
        s.recv(2048)
        count += 1
except BlockingIOError:
    pass
print(count, flush=True)
'''

# What the phone must receive, in this order (other requests may come between them).
ASSOCIATION = ["ModeRequest", "GruuRequest", "MediaPort", "LMBVersion", "ClientIPAddress", "ClientMediaPort",
               "PCLockStatus"]
# In the Audio Re-route mode no media port is asked for, and the version and address requests are
# unknown to the builder there: they are not sent.
REROUTE_ASSOCIATION = ["ModeRequest", "GruuRequest", "PCLockStatus"]
# Sent back to back when the host has read the HID report descriptor.
ENUMERATED = ["Notify", "WebServerConfig", "QoSDSCPValue"]
# Never sent in the Audio Re-route mode: the phone has no part in the media, and the builder sends
# nothing for a request it does not know there.
REROUTE_UNSENT = ("MediaPort", "PcAppSrtpKey", "PBstart", "PBstop", "MICstart", "MICstop", "LMBVersion",
                  "ClientIPAddress", "ClientMediaPort", "(empty)")

# Lines of the programs' own output that tell the story, by program and stream; the tray program's
# standard error carries its balloons and message boxes, all of which belong to the story.
STORY = {
    ("usb-host-sim", "out"): re.compile(
        r"bus: listening|bus: plug-in|host: enumeration|stream started|stream stops|unplugged|"
        r"session complete|error|left without reply"),
    ("phone-sim", "out"): re.compile(
        r"certificates|phone at|link up|link down|link closed|handshake failed|send Status Paired|"
        r"recv (PcAppSrtpKey|PBstart|PBstop|MICstart|MICstop)|received|cannot start|PC's media port"),
    ("lumbrik", "out"): re.compile(
        r"Soft_device_state|LMB Exited|TLS: connected|ERR: |Received signal|detaching device|"
        r"Audio Render Thread is Running|Audio Capture thread is running|Not waiting for media port"),
    ("lumbrik", "err"): re.compile(r"."),
    # The format service: what it tells the service manager, and its errors.
    ("vorndel", "notify"): re.compile(r"."),
    ("vorndel", "out"): re.compile(r"ERR"),
    ("parec", "err"): re.compile(r"."),
}


def story_text(program, which, text):
    """A story line without the programs' time stamps and log prefix."""
    text = re.sub(r"^\[[^\]]*\]\s*", "", text)
    if program in ("lumbrik", "vorndel") and which == "out":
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

    def __init__(self, name, argv, env, t0, lines, cond, stdout_path=None, preexec=None):
        """With stdout_path the program's standard output goes to that file, unread; preexec runs in
        the child before the program (after the parent death signal is set)."""
        self.name = name
        self.t0 = t0
        self.lines = lines  # shared: (time, program, stream, text)
        self.cond = cond
        def child():
            set_parent_death_signal()
            if preexec:
                preexec()
        if stdout_path:
            with open(stdout_path, "wb") as out:
                self.proc = subprocess.Popen(
                    argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                    preexec_fn=child)
        else:
            self.proc = subprocess.Popen(
                argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                preexec_fn=child)
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stderr, "err"), daemon=True)]
        if not stdout_path:
            self.readers.append(threading.Thread(target=self._read, args=(self.proc.stdout, "out"), daemon=True))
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


class ServiceManager:
    """The service manager's part for a Type=notify service, as little of it as the road needs: a
    datagram socket whose path the service finds in NOTIFY_SOCKET, and the service's state messages
    ("READY=1", "STATUS=...", "STOPPING=1") read from it into the story. As with NotifyAccess=main,
    only the service's own process is heard; set `pid` under `cond` as the service starts."""

    CREDENTIALS = struct.Struct("3i")  # pid, uid, gid

    def __init__(self, path, t0, lines, cond):
        self.t0, self.lines, self.cond = t0, lines, cond
        self.pid = None
        self.messages = []  # the "KEY=value" lines heard, in order
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.settimeout(0.2)
        self.closing = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.closing.is_set():
            try:
                data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(self.CREDENTIALS.size))
            except socket.timeout:
                continue
            except OSError:
                break
            sender = None
            for level, kind, payload in ancillary:
                if (level, kind) == (socket.SOL_SOCKET, socket.SCM_CREDENTIALS) and len(payload) >= self.CREDENTIALS.size:
                    sender = self.CREDENTIALS.unpack_from(payload)[0]
            fields = [f for f in data.decode("utf-8", "replace").split("\n") if f]
            with self.cond:
                if sender is None or sender != self.pid:
                    text = "message from process %s ignored" % sender
                else:
                    self.messages += fields
                    text = " ".join(fields)
                self.lines.append((time.monotonic() - self.t0, "vorndel", "notify", text))
                self.cond.notify_all()

    def heard(self, message):
        with self.cond:
            return message in self.messages

    def close(self):
        self.closing.set()
        self.reader.join(2)
        self.sock.close()


def shared_object(env, name):
    # Each user has objects of their own, in the user's runtime folder; the name ends in the user's id.
    return os.path.join(env["XDG_RUNTIME_DIR"], "%s%s.%d" % (env["KALVEX_SHM_PREFIX"], name, os.geteuid()))


def measure_tone(tone_meter, path, rate):
    """tone-meter's JSON line for a raw recording (and the line itself); (None, why) when it gave none."""
    try:
        with open(path, "rb") as recording:
            run = subprocess.run([tone_meter, "--rate", str(rate), "--channels", "1"], stdin=recording,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, str(e)
    found, text = last_json(run.stdout.decode("utf-8", "replace").splitlines())
    if run.returncode != 0 or found is None:
        return None, (run.stderr.decode("utf-8", "replace").strip() or text or "no output")
    return found, text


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


def check_requests(requests, reroute=False, pairing=None):
    """The phone's view of the PC: what is missing or out of order, as a list of problems."""
    problems = []
    association = REROUTE_ASSOCIATION if reroute else ASSOCIATION
    if not in_order(requests, association):
        problems.append("association requests missing or out of order: want %s" % association)
    n = len(ENUMERATED)
    if not any(requests[i:i + n] == ENUMERATED for i in range(len(requests))):
        problems.append("%s not sent back to back after enumeration" % ENUMERATED)
    elif in_order(requests, association) and not in_order(requests, association + ENUMERATED):
        problems.append("enumeration notice before the association ended")
    if pairing is None and "Passcode" in requests:
        problems.append("a pair code was sent in the automatic pair mode")
    if pairing == "code" and "Passcode" not in requests:
        problems.append("the typed pair code never reached the phone")
    if reroute:
        unsent = [name for name in REROUTE_UNSENT if name in requests]
        if unsent:
            problems.append("received in the re-route mode: %s" % unsent)
        return problems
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
    return problems


NO_TRAY_LINE = "no notification area on this desktop"
# On GNOME Shell the line names what shows the icon there.
GNOME_EXTENSION = "gnome-shell-extension-appindicator"
# The phone allows its web page (web server, configuration mode, https).
WEB_PAGE_ALLOWED = "WebServer settings: 1 1 1"


def check_desktop(display, errors, args):
    """What the desktop shows beside the person's own checks: the balloons as the daemon got them,
    and the line on a desktop without a notification area."""
    problems = []
    told = [t for t in errors if NO_TRAY_LINE in t]
    if args.panel == "none" or args.late_panel:
        if len(told) != 1:
            problems.append("desktop: the program said \"%s\" %d times on standard error, not once"
                            % (NO_TRAY_LINE, len(told)))
        elif args.panel == "none" and GNOME_EXTENSION not in told[0]:
            problems.append("desktop: on GNOME the line \"%s\" does not name the package %s"
                            % (NO_TRAY_LINE, GNOME_EXTENSION))
        elif args.panel != "none" and GNOME_EXTENSION in told[0]:
            problems.append("desktop: the line \"%s\" names GNOME's extension off GNOME" % NO_TRAY_LINE)
    elif told:
        problems.append("desktop: \"%s\" with a panel running" % NO_TRAY_LINE)
    if args.panel == "trayer":
        return problems
    notes = display.notifications()
    if not notes:
        problems.append("desktop: no balloon reached the notification daemon")
    for note in notes:
        if not re.search(r'string "desktop-entry"\s+variant\s+string "lumbrik"', note):
            problems.append("desktop: a notification without the desktop entry \"lumbrik\"")
            break
        if 'string "image-data"' not in note:
            problems.append("desktop: a notification without the state's picture")
            break
    if not any('string "Paired"' in note for note in notes):
        problems.append("desktop: the \"Paired\" balloon never reached the notification daemon")
    return problems


def tone_heard(hz, wanted_hz, whose):
    """How a tone that should be whose wanted_hz came out, e.g. "the phone's 1000 Hz"."""
    if not hz:
        return "nothing of %s %d Hz" % (whose, wanted_hz)
    if abs(hz - wanted_hz) > TONE_TOLERANCE_HZ:
        return "%d Hz instead of %s %d Hz" % (hz, whose, wanted_hz)
    return "%s %d Hz" % (whose, wanted_hz)


def summary_sentence(host, phone, tone, reroute, problems):
    """What the road proved, in one sentence for a person: each direction's tone, the packets and
    losses, and the verdict. host, phone and tone are the programs' summaries (None when missing)."""
    host, phone = host or {}, phone or {}
    if reroute:
        speaker = ("The PC's default speaker played %s"
                   % tone_heard((tone or {}).get("tone_hz"), HOST_TONE_HZ, "the call's"))
        mic = ("the call's microphone heard %s; the phone kept the control link only (%d media packets "
               "reached it)" % (tone_heard(host.get("mic_tone_hz"), SOURCE_TONE_HZ, "the default microphone's"),
                                phone.get("media_packets_received", 0)))
    else:
        speaker = ("The phone heard %s (%d RTP packets, %d lost, %d refused)"
                   % (tone_heard(phone.get("speaker_tone_hz"), HOST_TONE_HZ, "the PC's"),
                      phone.get("rtp_received", 0), phone.get("rtp_lost", 0), phone.get("rtp_dropped", 0)))
        mic = ("the PC's microphone heard %s (%d RTP packets sent, %d kB of audio reached the PC's program)"
               % (tone_heard(host.get("mic_tone_hz"), PHONE_TONE_HZ, "the phone's"), phone.get("rtp_sent", 0),
                  host.get("iso_in_bytes", 0) // 1000))
    if problems:
        verdict = "the road BROKE (%d problem%s, listed above)" % (len(problems), "" if len(problems) == 1 else "s")
    else:
        verdict = "the road held"
    return "%s, and %s: %s." % (speaker, mic, verdict)


def write_registry(work, app_dir, playback_mode, pair_mode="Auto", ip_pairing=0):
    """The machine file with every value the program reads, and the user file with the pair mode."""
    machine = os.path.join(work, "machine.reg")
    user = os.path.join(work, "user.reg")
    values = [
        ("LOG_FLUSH_LIMIT_IN_MB", 20), ("ERR_MSGBOX_EN", 1), ("NOTIFY_MSG_EN", 1), ("SHOW_EXIT", 1),
        ("NOTIFY_ICON_EN", 1), ("LOG_LEVEL", 3), ("PLAYBACK_MODE_EN", playback_mode), ("IP_PAIRING_EN", ip_pairing),
        ("PASSCODE_CACHE_EN", 1), ("VDI_SESSION_CONTROL_EN", 0), ("PLAIN_TCP_EN", 0), ("TLS_ADDRESS_CHECK_EN", 1),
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
                '"PairMode"="%s"\n' % pair_mode)
    os.chmod(user, 0o600)
    return machine, user


def program_env(work, app_dir, bus, shm_prefix, playback_mode, pair_mode="Auto", ip_pairing=0):
    """The programs' environment for a run in the folder work: its folders made, its settings files
    written (write_registry), and every file and name of theirs under work or the prefix."""
    for d in (app_dir, os.path.join(app_dir, "caCerts"), os.path.join(work, "localappdata"),
              os.path.join(work, "run"), os.path.join(work, "config")):
        os.makedirs(d, mode=0o700, exist_ok=True)
    machine, user = write_registry(work, app_dir, playback_mode, pair_mode, ip_pairing)
    env = dict(os.environ)
    for k in ("KALVEX_VDI_LIBRARY", "KALVEX_UI_DEFAULT_ANSWER", "NOTIFY_SOCKET"):
        env.pop(k, None)
    env.update({
        "KALVEX_MACHINE_REGISTRY": machine,
        "KALVEX_USER_REGISTRY": user,
        "LOCALAPPDATA": os.path.join(work, "localappdata"),
        "XDG_RUNTIME_DIR": os.path.join(work, "run"),
        "KALVEX_RUNTIME_DIR": os.path.join(work, "run"),
        "XDG_CONFIG_HOME": os.path.join(work, "config"),
        "KALVEX_BUS": "unix:" + bus,
        # The tray program and the format service meet on these names, and no other run does.
        "KALVEX_SHM_PREFIX": shm_prefix,
    })
    return env


def inside(args):
    """Runs in the new network namespace (and, with --reroute, beside the private sound server)."""
    if args.reroute:
        # The sound server's wrapper stands between this process and the runner: die with it too.
        set_parent_death_signal()
        if not os.environ.get("PULSE_SERVER"):
            print("road: SKIP: no private sound server came up (see scripts/%s)" % SOUND_SERVERS[args.sound_server][0])
            return SKIP
    up = subprocess.run([find_tool("ip"), "link", "set", "lo", "up"], stderr=subprocess.PIPE)
    if up.returncode != 0:
        print("road: the loopback interface cannot be brought up: %s" % up.stderr.decode("utf-8", "replace").strip())
        return 1
    bindir = os.path.abspath(args.bin)
    needed = ("usb-host-sim", "phone-sim", "lumbrik") + (("vorndel", "tone-meter") if args.reroute else ())
    for prog in needed:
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
    recording = os.path.join(work, "sink-monitor.raw")
    env = program_env(work, app_dir, bus, "road%d_" % os.getpid(), 0 if args.reroute else 1,
                      "Manual" if args.desktop else "Auto", 1 if args.desktop == "ip" else 0)
    holder = None
    if args.hold_media_port:
        # Before anything of the road runs, as the other user was there first.
        try:
            # The system's interpreter: one of root's own may lie where the other user cannot go.
            python = SYSTEM_PYTHON if os.access(SYSTEM_PYTHON, os.X_OK) else sys.executable
            holder = subprocess.Popen([python, "-c", HOLDER, "127.0.0.1", str(HELD_MEDIA_PORT)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      user=OTHER_USER, group=OTHER_USER, extra_groups=[], cwd="/")
        except OSError as e:
            print("road: SKIP: no socket of another user can be made here (%s)" % e)
            return SKIP
        if holder.stdout.readline().strip() != b"bound":
            out, err = holder.communicate(timeout=STOP_TIMEOUT_S["phone-sim"])
            print("road: another user's socket cannot hold 127.0.0.1:%d: %s"
                  % (HELD_MEDIA_PORT, err.decode("utf-8", "replace").strip()))
            return 1
    display = None
    if args.desktop:
        for k in ("WAYLAND_DISPLAY", "KALVEX_UI", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP"):
            env.pop(k, None)
        try:
            display = desktop_road.Display(work, args.panel, args.late_panel)
        except OSError as e:
            print("road: the virtual display cannot be started: %s" % e)
            print("road: the full output of each program is in %s" % work)
            return 1
        env.update(display.env)
    else:
        env["KALVEX_UI"] = "headless"

    t0 = time.monotonic()
    lines = []
    cond = threading.Condition()
    programs = {}
    problems = []
    manager = None
    person = None
    dead = lambda: any(p.proc.poll() is not None for p in programs.values())

    def has(name, text, which=None):
        return lambda: any(text in t for t in programs[name].output(which)) if name in programs else False

    def start(name, argv, ready=None, tool=None, stdout_path=None, extra_env=None):
        path = tool or os.path.join(bindir, name)
        programs[name] = Program(name, [path] + argv, dict(env, **(extra_env or {})), t0, lines, cond, stdout_path)
        if ready and not wait_for(cond, has(name, ready), START_TIMEOUT_S):
            problems.append("%s did not come up (no \"%s\")" % (name, ready))
            return False
        return True

    ok = True
    if args.reroute:
        # The format service first, as the service manager starts it before any user logs on: the
        # tray program's re-route threads may ask it for a rate as soon as they start.
        notify = os.path.join(work, "notify.sock")
        try:
            manager = ServiceManager(notify, t0, lines, cond)
        except OSError as e:
            problems.append("the service manager's socket %s cannot be made: %s" % (notify, e))
            ok = False
    if ok and args.reroute:
        with cond:
            start("vorndel", [], extra_env={"NOTIFY_SOCKET": notify})
            manager.pid = programs["vorndel"].proc.pid
        if not wait_for(cond, lambda: manager.heard("READY=1") or programs["vorndel"].proc.poll() is not None,
                        START_TIMEOUT_S) or not manager.heard("READY=1"):
            problems.append("vorndel did not report READY=1 within %d s" % START_TIMEOUT_S)
            ok = False
        else:
            # Its worker makes them just after the service reports itself running; the tray program
            # finds them under the same prefix.
            missing = lambda: [name for name in SHARED_OBJECTS if not os.path.exists(shared_object(env, name))]
            if not wait_for(cond, lambda: not missing(), START_TIMEOUT_S):
                problems.append("vorndel runs without its shared objects %s" % missing())
        if ok:
            # The PC's speaker as a listener in the room hears it.
            ok = start("parec", ["--device=" + SINK_MONITOR, "--rate=%d" % MONITOR_RATE, "--channels=1",
                                 "--format=s16le", "--raw", "--latency-msec=20"],
                       tool=find_tool("parec"), stdout_path=recording)
    if ok:
        requests = args.host_requests
        if not args.until_done:
            requests = max(requests, int((args.seconds - TIMED_RUN_MARGIN_S) * 100))
        ok = start("usb-host-sim", ["--socket", bus, "--requests", str(requests)] + args.host_arg, "bus: listening at")
    if ok:
        # The phone is another host: on an address of its own its media port cannot clash with the
        # PC's media socket, which binds the same port number on the PC's address where it is free.
        # Audio both ways as a room has it: SRTP on, the phone's microphone in G.722. In the Audio
        # Re-route mode no media reaches the phone, so it has no media to set up.
        media = [] if args.reroute else ([] if args.no_srtp else ["--srtp"]) + ["--mic-codec", "g722"]
        if args.hold_media_port:
            media += ["--media-port", str(HELD_MEDIA_PORT)]
        phone_argv = (["--transport", "tls", "--cert-dir", certs, "--phone-ip", PHONE_IP] + media + args.phone_arg)
        ok = start("phone-sim", phone_argv, "phone at ")
    if ok:
        # The PC trusts the phone's test CA: the file goes where the program folder says.
        try:
            shutil.copyfile(os.path.join(certs, "ca.pem"), os.path.join(app_dir, "caCerts", "LumbrikCaCerts.pem"))
            # Without a panel the desktop is GNOME Shell's without its AppIndicator extension.
            ok = start("lumbrik", ["enable-console"],
                       extra_env={"XDG_CURRENT_DESKTOP": "GNOME"} if args.desktop and args.panel == "none" else None)
            if ok and args.desktop:
                code = subprocess.run([os.path.join(bindir, "make-pair-code"), PHONE_IP], stdout=subprocess.PIPE,
                                      check=False).stdout.decode().strip()
                person = desktop_road.start_person(
                    env, args.shots, problems, args.desktop, code, PHONE_IP,
                    has("lumbrik", "Soft_device_state PAIRED"), dead, has("lumbrik", WEB_PAGE_ALLOWED), display,
                    has("lumbrik", NO_TRAY_LINE, "err") if args.late_panel else None)
        except OSError as e:
            problems.append("the phone's CA cannot be placed: %s" % e)
            ok = False

    # Whether the sink's monitor has carried sound so far; looked at every MONITOR_POLL_S at most.
    monitor = {"heard": False, "looked": 0.0}

    def monitor_heard():
        if not monitor["heard"] and time.monotonic() - monitor["looked"] >= MONITOR_POLL_S:
            monitor["looked"] = time.monotonic()
            found, _ = measure_tone(os.path.join(bindir, "tone-meter"), recording, MONITOR_RATE)
            monitor["heard"] = bool(found and found.get("tone_hz"))
        return monitor["heard"]

    if ok:
        if args.reroute:
            done = lambda: (has("phone-sim", "recv QoSDSCPValue")()
                            and has("usb-host-sim", "host: session complete")()
                            and has("lumbrik", "Soft_device_state PAIRED")()
                            and monitor_heard())
        else:
            done = lambda: (has("phone-sim", "recv PBstop")() and has("phone-sim", "recv MICstop")()
                            and has("usb-host-sim", "host: session complete")()
                            and has("lumbrik", "Soft_device_state PAIRED")()
                            and (person is None or not person.is_alive()))
        if not args.until_done:
            # The run's time first; then the streams' ends, which a loaded machine may delay.
            deadline = time.monotonic() + args.seconds
            if person is not None:
                person.join(args.seconds)
            while time.monotonic() < deadline and not dead():
                time.sleep(0.2)
        if not wait_for(cond, lambda: done() or dead(), ROAD_TIMEOUT_S):
            problems.append("the road did not reach its end within %d s" % ROAD_TIMEOUT_S)
        if not dead():
            time.sleep(SETTLE_S)
        for name, p in programs.items():
            if p.proc.poll() is not None:
                problems.append("%s ended early (exit status %d)" % (name, p.proc.returncode))

    if person is not None and person.is_alive():
        problems.append("desktop: the person did not finish")
    # In order: the PC program lets go of the device and the link, then the phone, then the bus; the
    # recording ends before it is measured, and the service, which outlives every user, goes last.
    for name in ("lumbrik", "phone-sim", "usb-host-sim", "parec", "vorndel"):
        if name in programs and not programs[name].stop(STOP_TIMEOUT_S[name]):
            problems.append("%s did not end within %d s of SIGTERM: killed" % (name, STOP_TIMEOUT_S[name]))
    if display:
        display.stop()
    if manager:
        if manager.heard("READY=1"):
            # Its last datagrams may still wait in the socket.
            wait_for(cond, lambda: manager.heard("STOPPING=1"), 2)
            if not manager.heard("STOPPING=1"):
                problems.append("vorndel stopped without reporting STOPPING=1")
            left = [name for name in SHARED_OBJECTS if os.path.exists(shared_object(env, name))]
            if left:
                problems.append("vorndel left its shared objects %s behind" % left)
        manager.close()
        try:
            os.unlink(shared_object(env, SERVICE_LOCK))
        except OSError:
            pass

    # The checks.
    if holder is not None:
        out, _ = holder.communicate(input=b"", timeout=STOP_TIMEOUT_S["phone-sim"])
        received = out.decode("utf-8", "replace").split()
        if received != ["0"]:
            problems.append("another user's socket on 127.0.0.1:%d received %s datagrams"
                            % (HELD_MEDIA_PORT, received[0] if received else "an unknown number of"))
    for name, p in programs.items():
        if p.proc.returncode != 0:
            problems.append("%s ended with exit status %d" % (name, p.proc.returncode))
    host, host_text = last_json(programs["usb-host-sim"].output("out")) if "usb-host-sim" in programs else (None, "")
    phone, phone_text = last_json(programs["phone-sim"].output("out")) if "phone-sim" in programs else (None, "")
    tone, tone_text = None, ""
    if "parec" in programs:
        tone, tone_text = measure_tone(os.path.join(bindir, "tone-meter"), recording, MONITOR_RATE)
        if tone is None:
            problems.append("tone-meter could not measure the sink's recording: %s" % tone_text)
            tone_text = ""
        elif abs(tone.get("tone_hz", 0) - HOST_TONE_HZ) > TONE_TOLERANCE_HZ:
            problems.append("the PC's sink carried %s Hz, not the host's %d Hz" % (tone.get("tone_hz"), HOST_TONE_HZ))
    if "lumbrik" in programs:
        log = programs["lumbrik"].output("out")
        held = ("Media port %d on 127.0.0.1 cannot be bound" % HELD_MEDIA_PORT,) if args.hold_media_port else ()
        for want in LOG_LINES + (REROUTE_LOG_LINES if args.reroute else ()) + held:
            if not any(want in t for t in log):
                problems.append("the log has no \"%s\"" % want)
        # A healthy run, its pairing and its end included, is no error: `grep ERR` finds only faults. A
        # desktop without a notification area at the start is a fault the program tells, and so is
        # another user's socket on the media port.
        if not (args.desktop and (args.late_panel or args.panel == "none")):
            problems += ["the log has an error line in a healthy run: %s" % t[:200] for t in log
                         if " ERR: (" in t and not any(h in t for h in held)][:5]
        tray = programs["lumbrik"].output("err") + (programs["lumbrik"].output("out") if args.desktop else [])
        if not any(t.endswith(": Paired") for t in tray):
            problems.append("the tray never showed \"Paired\"")
        if args.desktop:
            problems += check_desktop(display, programs["lumbrik"].output("err"), args)
        if args.reroute and any(re.search(r"full audio capabilities|failed to configure the PC's default", t) for t in tray):
            problems.append("the tray warned that the PC's speaker or microphone cannot be used")
    mic_tone_hz = SOURCE_TONE_HZ if args.reroute else PHONE_TONE_HZ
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
        if abs(host.get("mic_tone_hz", 0) - mic_tone_hz) > TONE_TOLERANCE_HZ:
            problems.append("usb-host-sim: the microphone carried %s Hz, not the %s's %d Hz"
                            % (host.get("mic_tone_hz"), "PC's source" if args.reroute else "phone", mic_tone_hz))
    if phone is None:
        problems.append("no JSON summary from phone-sim")
    else:
        if phone.get("linked") is not True or phone.get("transport") != "tls":
            problems.append("phone-sim: no TLS link came up")
        if phone.get("paired_sent") is not True:
            problems.append("phone-sim: \"Paired\" was never sent")
        if args.reroute:
            if phone.get("media_packets_received"):
                problems.append("phone-sim: %s media datagrams reached the phone in the re-route mode"
                                % phone.get("media_packets_received"))
        else:
            if not phone.get("media_packets_received"):
                problems.append("phone-sim: no speaker audio reached the phone")
            if abs(phone.get("speaker_tone_hz", 0) - HOST_TONE_HZ) > TONE_TOLERANCE_HZ:
                problems.append("phone-sim: the speaker carried %s Hz, not the host's %d Hz"
                                % (phone.get("speaker_tone_hz"), HOST_TONE_HZ))
            # The port the phone was told is the one bound: the phone's own where it is free.
            told, own = phone.get("pc_media_port"), phone.get("media_port")
            if not told or (told == own) == args.hold_media_port:
                problems.append("phone-sim: the PC told the media port %s with the phone's own %s %s"
                                % (told, own, "held by another user" if args.hold_media_port else "free"))
            if phone.get("pc_rtp_port") != told:
                problems.append("phone-sim: the PC's RTP came from port %s, not from the %s it told"
                                % (phone.get("pc_rtp_port"), told))
        problems += ["phone-sim: " + p for p in check_requests(phone.get("requests", []), args.reroute,
                                                                      args.desktop)]

    # The story, in the order things happened.
    with cond:
        story = [(t, p, w, text) for (t, p, w, text) in lines
                 if (p, w) in STORY and STORY[(p, w)].search(text) and not text.startswith("{")]
    for t, p, w, text in story:
        print("[%6.2f] %-12s %s" % (t, "tray" if (p, w) == ("lumbrik", "err") else p, story_text(p, w, text)))
    if tone is not None:
        print("speaker tone at the PC's sink: %d Hz" % tone.get("tone_hz", 0))
    for name in programs:
        with open(os.path.join(work, name + ".out"), "w", encoding="utf-8") as f:
            f.writelines("[%7.3f] %s %s\n" % (t, w, text) for (t, p, w, text) in lines if p == name)
    if problems:
        for p in problems:
            print("road BROKEN: " + p)
        print("road: the full output of each program is in %s" % work)
    elif not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("road: the full output of each program is in %s" % work)
    sys.stdout.flush()
    # The summaries for programs, then the sentence for a person.
    print(host_text or "{}")
    print(phone_text or "{}")
    if args.reroute:
        print(tone_text or "{}")
    print(summary_sentence(host, phone, tone, args.reroute, problems))
    return 1 if problems else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="the folder that holds the programs")
    ap.add_argument("--seconds", type=float, default=20, help="how long the programs run (default 20)")
    ap.add_argument("--until-done", action="store_true",
                    help="stop as soon as both streams have started and stopped")
    ap.add_argument("--reroute", action="store_true",
                    help="the Audio Re-route mode: the PC's own sink and source, beside the format service")
    ap.add_argument("--sound-server", choices=sorted(SOUND_SERVERS), default="pulseaudio",
                    help="the private sound server of the Audio Re-route mode (default pulseaudio)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder also when the road held")
    ap.add_argument("--phone-arg", action="append", default=[], metavar="ARG",
                    help="one more argument for phone-sim (repeatable)")
    ap.add_argument("--host-arg", action="append", default=[], metavar="ARG",
                    help="one more argument for usb-host-sim (repeatable)")
    ap.add_argument("--host-requests", type=int, default=HOST_STREAM_REQUESTS, metavar="N",
                    help="10 ms requests in each of the host's streams (default %d)" % HOST_STREAM_REQUESTS)
    ap.add_argument("--desktop", choices=("code", "ip"),
                    help="the desktop on a virtual display; pair through the dialog by code or by address")
    ap.add_argument("--shots", help="with --desktop: write screenshots into this folder")
    ap.add_argument("--panel", choices=desktop_road.PANELS, default="trayer",
                    help="with --desktop: the notification area (default trayer)")
    ap.add_argument("--late-panel", action="store_true",
                    help="with --desktop: start the panel only after the program has said it has none")
    ap.add_argument("--no-srtp", action="store_true", help="the phone asks for no SRTP")
    ap.add_argument("--hold-media-port", action="store_true",
                    help="another local user holds the phone's media port on the PC's address")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not (0 < args.seconds <= 3600):
        ap.error("--seconds must be between 0 and 3600")
    if not (0 < args.host_requests <= 360000):
        ap.error("--host-requests must be between 1 and 360000")
    if args.inside:
        return inside(args)

    wrapper, server_tools = SOUND_SERVERS[args.sound_server]
    for tool in ("unshare", "ip") + (server_tools if args.reroute else ()):
        if find_tool(tool) is None:
            print("road: SKIP: %s is not installed" % tool)
            return SKIP
    if args.desktop and desktop_road.missing_tools(args.panel):
        print("road: SKIP: %s not installed" % ", ".join(desktop_road.missing_tools(args.panel)))
        return SKIP
    if args.shots:
        # The road runs again inside the namespace: hand it the folder as an absolute path.
        args.shots = os.path.abspath(args.shots)
        sys.argv = [a for a in sys.argv if not a.startswith("--shots=")]
        if "--shots" in sys.argv:
            sys.argv[sys.argv.index("--shots") + 1] = args.shots
        else:
            sys.argv.append("--shots=" + args.shots)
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
    if args.reroute:
        # Every program of the road finds the private sound server through PULSE_SERVER (and, on
        # PipeWire, the format service finds the graph through PIPEWIRE_RUNTIME_DIR).
        with_server = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", wrapper)
        argv[len(ns) + 1:len(ns) + 1] = [os.path.normpath(with_server)]
    sys.stdout.flush()
    return subprocess.run(argv, preexec_fn=set_parent_death_signal).returncode


if __name__ == "__main__":
    sys.exit(main())
