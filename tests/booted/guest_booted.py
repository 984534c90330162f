#!/usr/bin/env python3
"""The booted road's guest side, run as root by the machine's runner at each boot (tests/booted/
booted_road.py boots it). The first boot installs the package with apt, makes a user in the groups
kalvex and audio with a lingering session, and reboots; the second boot checks what the machine
shows after boot, runs the simulated phone and the tray program in the user's session, plays and
records through PipeWire, then removes and purges the package. Each check's result goes to
out/result.json in the share; the host decides which ones fail the road (checks.py).

    guest_booted.py --share DIR
"""

import argparse
import glob
import json
import os
import pwd
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import traceback

SHARE = None
STATE = "/var/lib/kx-road"
USER = "ada"
# A second user of the machine, in the group kalvex, who starts the tray program while USER's runs.
SECOND_USER = "bruno"
PHONE_IP = "127.0.0.2"
PHONE_HZ = 1000
PLAY_HZ = 440
RATE = 48000
RECORD_SECONDS = 3
TONE_TOLERANCE_HZ = 20
# Generous bounds for a guest on a busy machine.
BOOT_TIMEOUT_S = 180
SESSION_TIMEOUT_S = 90
DEVICE_TIMEOUT_S = 90
NODE_TIMEOUT_S = 60
TOOL_TIMEOUT_S = 120
# Names the package's programs give their objects (shared memory, events, locks, sockets).
PRODUCT_OBJECTS = re.compile(r"kalvex|vusb|vorndel|lumbrik", re.IGNORECASE)
PROGRAMS = ("lumbrik", "vorndel", "kalvex-vbusd")


class Road:
    def __init__(self, out):
        self.out = out
        self.t0 = time.monotonic()
        self.result = {"checks": {}, "figures": {}}
        try:
            with open(os.path.join(out, "result.json"), encoding="utf-8") as f:
                self.result = json.load(f)
        except (OSError, ValueError):
            pass

    def say(self, text):
        line = "[%6.2f] %s" % (time.monotonic() - self.t0, text)
        print(line, flush=True)
        with open(os.path.join(self.out, "guest.log"), "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def check(self, name, held, why=""):
        self.result["checks"][name] = {"held": bool(held), "why": why}
        self.say("check %s: %s%s" % (name, "held" if held else "FAILED", "" if held else ": " + why))
        self.save()
        return held

    def figure(self, name, value):
        self.result["figures"][name] = value
        self.save()

    def save(self):
        with open(os.path.join(self.out, "result.json.tmp"), "w", encoding="utf-8") as f:
            json.dump(self.result, f, indent=1)
        os.replace(os.path.join(self.out, "result.json.tmp"), os.path.join(self.out, "result.json"))


def run(argv, timeout=TOOL_TIMEOUT_S, **kw):
    """(exit status or None when it did not end in time, output)."""
    try:
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, **kw)
        return p.returncode, p.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        return None, (e.output or b"").decode("utf-8", "replace")
    except OSError as e:
        return 127, str(e)


def poll(pred, timeout, step=0.25):
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


def user_env():
    pw = pwd.getpwnam(USER)
    xdg = "/run/user/%d" % pw.pw_uid
    return pw, ["env", "-i", "PATH=/usr/bin:/bin", "HOME=" + pw.pw_dir, "LANG=C.UTF-8", "USER=" + USER,
                "XDG_RUNTIME_DIR=" + xdg, "DBUS_SESSION_BUS_ADDRESS=unix:path=%s/bus" % xdg]


def as_user(argv):
    """argv as the user, in her session's environment (her groups from the group file)."""
    _, env = user_env()
    return ["runuser", "-u", USER, "--"] + env + argv


def user_unit_active(unit):
    status, said = run(["systemctl", "--user", "--machine", USER + "@", "is-active", unit], timeout=30)
    return said.strip() == "active"


# --- The first boot: install, the user, reboot.

def first_boot(r):
    r.say("first boot: %s" % os.uname().release)
    status, said = run(["useradd", "--create-home", "--shell", "/bin/bash", "--groups", "audio", USER])
    if status != 0:
        r.check("installs", False, "useradd failed: %s" % said.strip())
        return False
    # Her manager runs before the package comes: the installation must start her vorndel itself.
    status, said = run(["loginctl", "enable-linger", USER])
    if status != 0:
        r.check("session", False, "loginctl enable-linger failed: %s" % said.strip())
    manager = "user@%d.service" % pwd.getpwnam(USER).pw_uid
    manager_up = poll(lambda: run(["systemctl", "is-active", manager])[1].strip() == "active", SESSION_TIMEOUT_S)
    shutil.copyfile(os.path.join(SHARE, "kalvex.deb"), "/var/cache/kalvex.deb")
    t = time.monotonic()
    status, said = run(["apt-get", "install", "-y", "--no-install-recommends",
                        "/var/cache/kalvex.deb"], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    r.figure("install_seconds", round(time.monotonic() - t, 1))
    with open(os.path.join(r.out, "install.log"), "w", encoding="utf-8") as f:
        f.write(said)
    if not r.check("installs", status == 0, "apt-get install ended with %s: %s" % (status, said.strip()[-600:])):
        return False
    vorndel = poll(lambda: user_unit_active("vorndel.service"), SESSION_TIMEOUT_S)
    r.figure("vorndel_after_install", {"manager_was_running": bool(manager_up), "vorndel_active": bool(vorndel)})
    status, said = run(["usermod", "--append", "--groups", "kalvex", USER])
    if status != 0:
        r.check("session", False, "usermod -aG kalvex failed: %s" % said.strip())
    status, files = run(["dpkg", "-L", "kalvex"])
    with open(os.path.join(STATE, "files"), "w", encoding="utf-8") as f:
        f.write(files)
    return True


# --- The second boot: what the machine shows, the session, the phone, then remove and purge.

def second_boot(r):
    r.say("second boot: waiting for the machine to finish starting")
    status, said = run(["systemctl", "is-system-running", "--wait"], timeout=BOOT_TIMEOUT_S)
    r.say("the machine is %s" % said.strip())
    if said.strip() != "running":
        _, failed = run(["systemctl", "--failed", "--no-legend", "--plain"])
        r.figure("failed_units", failed.strip())

    # The units, the module, the modes.
    vbusd = run(["systemctl", "is-active", "kalvex-vbusd.service"])[1].strip()
    vorndel = poll(lambda: user_unit_active("vorndel.service"), SESSION_TIMEOUT_S)
    r.check("units_after_boot", vbusd == "active" and vorndel,
            "kalvex-vbusd.service is %s, the user's vorndel.service is %s" % (vbusd, "active" if vorndel else
                                                                              run(["systemctl", "--user", "--machine", USER + "@", "status", "vorndel.service"])[1].strip()[-800:]))
    # Loaded at boot by systemd-modules-load from the package's entry (the bus unit's privileged step
    # would load it too, later, when it is missing).
    loader = run(["systemctl", "show", "-p", "Result", "--value", "systemd-modules-load.service"])[1].strip()
    listed = run(["grep", "-rlx", "vhci[-_]hcd", "/usr/lib/modules-load.d"])[1].strip()
    loaded = os.path.isdir("/sys/module/vhci_hcd")
    r.check("module", loaded and listed and loader == "success",
            "vhci_hcd is %sloaded; modules-load.d entry %s; systemd-modules-load.service: %s" % (
                "" if loaded else "not ", listed or "missing", loader))
    modes = {}
    for path, want in (("/run/kalvex", "750 root kalvex directory"),
                       ("/run/kalvex/lumbrik.lock", "640 root kalvex regular empty file"),
                       ("/run/kalvex/vbus.sock", "660 root kalvex socket")):
        modes[path] = run(["stat", "-c", "%a %U %G %F", path])[1].strip()
        modes[path + " (wanted)"] = want
    wrong = [p for p in modes if not p.endswith("(wanted)") and
             modes[p].replace("regular file", "regular empty file") != modes[p + " (wanted)"]]
    r.check("modes", not wrong, "; ".join("%s is %s, not %s" % (p, modes[p], modes[p + " (wanted)"]) for p in wrong))

    socket_unit = run(["systemctl", "is-active", "kalvex-vbusd.socket"])[1].strip()
    r.check("vbusd_socket", socket_unit == "active", "kalvex-vbusd.socket is %s" % socket_unit)
    exposure = re.search(r"Overall exposure level for \S+: ([\d.]+)",
                         run(["systemd-analyze", "security", "kalvex-vbusd.service"])[1])
    r.figure("vbusd_exposure", exposure.group(1) if exposure else None)

    # The user's session: her sound server answers her, and her services run.
    status, said = run(as_user(["pactl", "info"]), timeout=60)
    r.figure("pactl_info", [l for l in said.splitlines() if re.match(r"Server (Name|Version)|Default (Sink|Source)", l)])
    units = ("pipewire.service", "wireplumber.service", "pipewire-pulse.service", "vorndel.service")
    poll(lambda: all(user_unit_active(u) for u in units), SESSION_TIMEOUT_S, 1)
    down = [u for u in units if not user_unit_active(u)]
    groups = run(["id", "-nG", USER])[1].split()
    r.check("session", status == 0 and not down and "kalvex" in groups,
            "pactl info ended with %s (%s); not active: %s; groups %s" % (status, said.strip()[-200:], down, groups))

    phone_session(r)
    seat_sound_card(r)
    bus_without_module(r)
    remove_and_purge(r)


class Program:
    """A program with its output in a file of the share's out folder."""

    def __init__(self, r, label, argv):
        self.label = label
        self.path = os.path.join(r.out, label + ".out")
        self.f = open(self.path, "w", encoding="utf-8")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.f, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def output(self):
        with open(self.path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, timeout=20):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.f.close()
        return self.proc.returncode


def second_user_account():
    """SECOND_USER's home, the account made when missing: a member of kalvex and not of audio, so that
    a sound card is his only when the login manager gives it to him. None (and why) when useradd failed."""
    if subprocess.run(["id", SECOND_USER], capture_output=True).returncode != 0:
        status, said = run(["useradd", "--create-home", "--shell", "/bin/bash", "--groups", "kalvex", SECOND_USER])
        if status != 0:
            return None, "useradd failed: %s" % said.strip()
    return pwd.getpwnam(SECOND_USER).pw_dir, ""


def second_user_log(home):
    return os.path.join(home, ".local/state/kalvex/Pellucor/kalvex_VUSB_log.txt")


def second_user(r):
    """A second user's tray program, while USER's holds the speakerphone: it names USER and the process,
    writes that to its own log and ends with a failing status."""
    home, why = second_user_account()
    if not home:
        r.check("second_user", False, why)
        return
    status, said = run(["runuser", "-u", SECOND_USER, "--", "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home,
                        "LANG=C.UTF-8", "KALVEX_UI=headless", "/usr/bin/lumbrik"], timeout=60)
    held = "The speakerphone is in use by the user %s (process " % USER
    try:
        with open(second_user_log(home), encoding="utf-8") as f:
            log = f.read()
    except OSError as e:
        log = "(no log: %s)" % e
    r.figure("second_user", {"status": status, "said": said.strip()[-400:]})
    r.check("second_user", status not in (0, None) and held in said and held in log,
            "status %s, said %r, its log %r; wanted %r" % (status, said.strip()[-300:], log[-300:], held))


def phone_volumes(phone, which):
    return [int(v) for v in re.findall(r"recv %sVolumeSetReq vol=(\d+)" % which, phone.output())]


def pw_node(kind):
    """The name of the device's sink or source in the user's sound server, else None."""
    status, said = run(as_user(["pactl", "list", "short", kind]), timeout=30)
    for line in said.splitlines():
        fields = line.split("\t")
        if len(fields) > 1 and "Kalvex" in fields[1] and not fields[1].endswith(".monitor"):
            return fields[1]
    return None


def phone_session(r):
    import guest_road  # the real-kernel road's view of the device (tests/kernel)
    certs = os.path.join(STATE, "phone-certs")
    os.makedirs(certs, exist_ok=True)
    phone = Program(r, "phone-sim", [os.path.join(SHARE, "phone-sim"), "--transport", "tls", "--cert-dir", certs,
                                     "--phone-ip", PHONE_IP, "--mic-codec", "l16"])
    lumbrik = None
    try:
        if not poll(lambda: "phone at " in phone.output(), 30):
            r.check("card", False, "phone-sim did not come up: %s" % phone.output()[-500:])
            return
        # The administrator's step: the phone's CA file where the installed settings look for it.
        shutil.copyfile(os.path.join(certs, "ca.pem"), "/etc/kalvex/caCerts/LumbrikCaCerts.pem")
        os.chmod("/etc/kalvex/caCerts/LumbrikCaCerts.pem", 0o644)
        lumbrik = Program(r, "lumbrik", as_user(["/usr/bin/lumbrik", "enable-console"]))
        card = poll(guest_road.sound_card, DEVICE_TIMEOUT_S)
        inputs = poll(lambda: guest_road.input_devices() if len(guest_road.input_devices()) >= 2 else None, 20)
        r.figure("asound_cards", open("/proc/asound/cards", encoding="utf-8").read().strip().splitlines())
        if not r.check("card", card and inputs, "card %s, input devices %s; lumbrik said: %s" % (
                card, guest_road.input_devices(), lumbrik.output()[-600:])):
            return
        plugged = time.monotonic()
        second_user(r)
        sink = poll(lambda: pw_node("sinks"), NODE_TIMEOUT_S)
        source = poll(lambda: pw_node("sources"), NODE_TIMEOUT_S)
        r.figure("pipewire_nodes", {"sink": sink, "source": source})
        if not r.check("pipewire_nodes", sink and source, "sink %s, source %s; pactl list short sinks: %s" % (
                sink, source, run(as_user(["pactl", "list", "short", "sinks"]))[1].strip())):
            r.figure("sound_devices", {"dev_snd": run(["ls", "-l", "/dev/snd"])[1].splitlines(),
                                       "user": run(["id", USER])[1].strip(),
                                       "wpctl": run(as_user(["wpctl", "status"]))[1].splitlines()[:40],
                                       "udev": run(["udevadm", "info", "/dev/snd/controlC%d" % card[0]])[1].splitlines()})
            return
        device_named(r, sink, source, card)

        status, said = run(as_user(["paplay", "-d", sink, os.path.join(SHARE, "tone-%d.wav" % PLAY_HZ)]), timeout=60)
        r.figure("paplay", {"status": status, "said": said.strip()[-300:]})

        found, text = phone_tone(source, "recorded.raw")
        r.figure("recorded", found or text)
        r.check("tone_from_phone", found and abs(found.get("tone_hz", 0) - PHONE_HZ) <= TONE_TOLERANCE_HZ,
                "parec from %s carried %s, not the phone's %d Hz" % (source, text, PHONE_HZ))

        volume_slider(r, phone, {"sink": sink, "source": source})
        lumbrik = upgrade_during_call(r, lumbrik, card, source)
    finally:
        if lumbrik:
            r.figure("lumbrik_exit", lumbrik.stop())
        phone.stop()
        import road
        summary, _ = road.last_json(phone.output().splitlines())
        r.figure("phone", summary)
        if "paplay" in r.result["figures"]:
            hz = (summary or {}).get("speaker_tone_hz") or 0
            r.check("tone_to_phone", abs(hz - PLAY_HZ) <= TONE_TOLERANCE_HZ,
                    "the phone's speaker carried %s Hz, not paplay's %d Hz (paplay: %s)" % (
                        hz, PLAY_HZ, r.result["figures"].get("paplay")))
    if "tone_from_phone" in r.result["checks"]:
        reroute_idle_switch(r, certs)
        reroute_drift(r, certs)


def phone_tone(source, name):
    """The phone's tone as recorded from the device's source for a few seconds: tone-meter's
    (JSON, line)."""
    recording = os.path.join(STATE, name)
    with open(recording, "wb") as f:
        rec = subprocess.Popen(as_user(["parec", "-d", source, "--raw", "--format=s16le", "--rate=%d" % RATE,
                                        "--channels=1"]), stdout=f, stderr=subprocess.DEVNULL)
        time.sleep(RECORD_SECONDS + 0.5)
        rec.send_signal(signal.SIGINT)
        try:
            rec.wait(10)
        except subprocess.TimeoutExpired:
            rec.kill()
            rec.wait()
    import road
    return road.measure_tone(os.path.join(SHARE, "tone-meter"), recording, RATE)


DEVICE_NAME = "Kalvex V-USB Speakerphone"


def node_descriptions(kind):
    """The description of each of the user's sinks or sources, by name."""
    said = run(as_user(["pactl", "list", kind]), timeout=30)[1]
    return dict(re.findall(r"^\s*Name: (\S+)\n\s*Description: (.*)$", said, re.MULTILINE))


def device_named(r, sink, source, card):
    """The sound server and the desktop's sound settings name the device as it names itself, not
    after the test range of its USB ids."""
    cards = run(as_user(["pactl", "list", "cards"]), timeout=30)[1]
    wpctl = run(as_user(["wpctl", "status"]), timeout=30)[1]
    descriptions = {"sink": node_descriptions("sinks").get(sink), "source": node_descriptions("sources").get(source)}
    card_descriptions = re.findall(r'device\.description = "(.*)"', cards)
    udev = [l for l in run(["udevadm", "info", "/sys/class/sound/card%d" % card[0]])[1].splitlines()
            if "FROM_DATABASE" in l]
    r.figure("device_names", {"cards": card_descriptions, "nodes": descriptions, "udev": udev,
                              "wpctl": [l.strip() for l in wpctl.splitlines() if DEVICE_NAME in l or "pid.codes" in l]})
    r.check("device_named", DEVICE_NAME in card_descriptions and
            all((d or "").startswith(DEVICE_NAME) for d in descriptions.values()) and
            DEVICE_NAME in wpctl and "pid.codes" not in cards + wpctl,
            "cards %s, sink and source %s, udev %s" % (card_descriptions, descriptions, udev))


def main_pid(unit, user=False):
    where = ["--user", "--machine", USER + "@"] if user else []
    return run(["systemctl"] + where + ["show", "-p", "MainPID", "--value", unit], timeout=30)[1].strip()


def program_of(pid):
    try:
        return os.readlink("/proc/%s/exe" % pid)
    except OSError:
        return None


def new_process(unit, before, user=False):
    """The unit's main process when it is another than before and runs a program still on disk."""
    pid = main_pid(unit, user)
    program = program_of(pid) if pid not in ("", "0", before) else None
    return pid if program and "(deleted)" not in program else None


def upgraded_package():
    """A copy of the installed package at a higher version: the same programs, new files on disk."""
    tree = os.path.join(STATE, "upgrade")
    shutil.rmtree(tree, ignore_errors=True)
    run(["dpkg-deb", "-R", "/var/cache/kalvex.deb", tree])
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control, encoding="utf-8") as f:
        text = f.read()
    version = re.search(r"^Version: (\S+)$", text, re.MULTILINE).group(1) + "+1"
    with open(control, "w", encoding="utf-8") as f:
        f.write(re.sub(r"^Version: \S+$", "Version: " + version, text, flags=re.MULTILINE))
    deb = os.path.join(STATE, "kalvex-upgrade.deb")
    status, said = run(["dpkg-deb", "-b", tree, deb])
    return (deb, version) if status == 0 else (None, said.strip())


# What the tray program says when the call or the device goes.
CALL_DROPPED = re.compile(r"Unpaired|Not Paired|refused to unplug|read failed|Started device detaching")


def upgrade_during_call(r, lumbrik, card, source):
    """An upgrade during a call leaves the bus service, the device and the call in place and moves
    the user's vorndel to the new program; once the call ends the old bus service ends by itself, and
    the next plug-in is served by the new program. Returns the tray program that runs now."""
    import guest_road
    deb, version = upgraded_package()
    if not deb:
        r.check("upgrade_during_call", False, "the newer package could not be made: %s" % version)
        return lumbrik
    vbusd_before, vorndel_before = main_pid("kalvex-vbusd.service"), main_pid("vorndel.service", user=True)
    said_before = len(lumbrik.output())
    status, said = run(["apt-get", "install", "-y", "--no-install-recommends", deb],
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    with open(os.path.join(r.out, "upgrade.log"), "w", encoding="utf-8") as f:
        f.write(said)
    installed = run(["dpkg-query", "-W", "-f", "${Version}", "kalvex"])[1].strip()
    # The user's service: restarted on the new program (the upgrade does not wait for it).
    vorndel_after = poll(lambda: new_process("vorndel.service", vorndel_before, user=True), 60)
    found, text = phone_tone(source, "recorded-after-upgrade.raw")
    dropped = CALL_DROPPED.findall(lumbrik.output()[said_before:])
    during = {"apt": status, "version": installed, "vbusd": [vbusd_before, main_pid("kalvex-vbusd.service")],
              "card": [card, guest_road.sound_card()], "tone_after": found or text, "dropped": dropped[:4],
              "vorndel": [vorndel_before, vorndel_after]}
    install = r.result["figures"].get("vorndel_after_install", {})
    r.check("user_services_follow", install.get("manager_was_running") and install.get("vorndel_active") and
            vorndel_after, "at the first installation %s; vorndel's process before and after the upgrade %s (%s)" % (
                install, during["vorndel"], program_of(vorndel_after or main_pid("vorndel.service", True))))

    # The call ends: the old service follows, and the next plug-in starts the new program.
    r.figure("lumbrik_exit", lumbrik.stop())
    ended = poll(lambda: run(["systemctl", "is-active", "kalvex-vbusd.service"])[1].strip() != "active", 60)
    again = Program(r, "lumbrik-after-upgrade", as_user(["/usr/bin/lumbrik", "enable-console"]))
    plugged = poll(guest_road.sound_card, DEVICE_TIMEOUT_S)
    vbusd_next = new_process("kalvex-vbusd.service", vbusd_before)
    after = {"old_service_ended": bool(ended), "card": plugged, "vbusd": vbusd_next,
             "program": program_of(vbusd_next or main_pid("kalvex-vbusd.service"))}
    r.figure("upgrade_during_call", {"during": during, "after": after})
    r.check("upgrade_during_call",
            status == 0 and installed == version and during["vbusd"][0] == during["vbusd"][1] != "0" and
            card == during["card"][1] and found and abs(found.get("tone_hz", 0) - PHONE_HZ) <= TONE_TOLERANCE_HZ and
            not dropped and ended and plugged and vbusd_next,
            "during the call %s; after it %s" % (during, after))
    return again


def phone_mutes(phone, which):
    return re.findall(r"recv %sMuteSetReq mute=(\w+)" % which, phone.output())


# The desktop's sliders and mute switches, through the user's sound server: (the phone's name of
# the device's side, pactl's word for it).
SLIDERS = (("Speaker", "sink"), ("Mic", "source"))


def volume_slider(r, phone, nodes):
    """The desktop's sliders move the phone's volumes (a rising series, no 0 at plug-in) and its
    mute switches reach the phone as mute and unmute, for the speaker and the microphone."""
    problems = []
    for which, kind in SLIDERS:
        node = nodes[kind]
        at_plug_in = phone_volumes(phone, which)
        series = []
        for percent in (20, 50, 80):
            before = len(phone_volumes(phone, which))
            run(as_user(["pactl", "set-%s-volume" % kind, node, "%d%%" % percent]), timeout=30)
            got = poll(lambda: phone_volumes(phone, which)[before:] or None, 10)
            series.append(got[-1] if got else None)
        mutes = []
        for state in ("1", "0"):
            before = len(phone_mutes(phone, which))
            run(as_user(["pactl", "set-%s-mute" % kind, node, state]), timeout=30)
            got = poll(lambda: phone_mutes(phone, which)[before:] or None, 10)
            mutes.append(got[-1] if got else None)
        r.figure("phone_%s_volumes" % which.lower(), {"at_plug_in": at_plug_in, "after_20_50_80_percent": series,
                                                       "after_mute_unmute": mutes})
        rising = None not in series and all(a < b for a, b in zip(series, series[1:]))
        if not rising or 0 in at_plug_in or mutes != ["1", "0"]:
            problems.append("%s: the phone received %s at plug-in, %s for 20/50/80 %% and %s for mute, unmute"
                            % (which, at_plug_in, series, mutes))
    r.check("volume_slider", not problems, "; ".join(problems))


SOUND_UNITS = ("pipewire.service", "pipewire-pulse.service", "wireplumber.service")
MACHINE_SETTINGS = "/etc/kalvex/machine.reg"


def restart_sound_server():
    """Restarts the user's sound server (it reads its configuration again) and waits until it runs."""
    run(["systemctl", "--user", "--machine", USER + "@", "restart"] + list(SOUND_UNITS), timeout=60)
    poll(lambda: all(user_unit_active(u) for u in SOUND_UNITS), SESSION_TIMEOUT_S, 1)


def change_machine_settings(*replacements):
    """Rewrites the machine settings with (old, new) replacements; returns the text to put back."""
    with open(MACHINE_SETTINGS, encoding="utf-8") as f:
        settings = f.read()
    changed = settings
    for old, new in replacements:
        changed = changed.replace(old, new)
    with open(MACHINE_SETTINGS, "w", encoding="utf-8") as f:
        f.write(changed)
    return settings


def restore_machine_settings(settings):
    with open(MACHINE_SETTINGS, "w", encoding="utf-8") as f:
        f.write(settings)


def node_named(kind, part):
    """The first of the user's sinks or sources (not a monitor) whose name holds part, once it shows."""
    return poll(lambda: next((l.split("\t")[1] for l in run(as_user(["pactl", "list", "short", kind]))[1]
                              .splitlines() if part in l.lower() and ".monitor" not in l), None), 30)


REROUTE_MODE = ('"PLAYBACK_MODE_EN"=dword:00000001', '"PLAYBACK_MODE_EN"=dword:00000000')


def reroute_idle_switch(r, certs):
    """In the re-route mode, with an idle graph-following default sink and source (ALSA's dummy card),
    the format service's switch succeeds."""
    import guest_road
    # A sound server whose graph runs at 44.1 kHz (as where the hardware's own rate is that), so
    # that the idle devices report 44.1 kHz and the tray program must ask for the switch.
    home = "/home/" + USER
    conf_dir = home + "/.config/pipewire/pipewire.conf.d"
    run(as_user(["mkdir", "-p", conf_dir]))
    run(as_user(["sh", "-c", "printf '%s\\n' 'context.properties = { default.clock.rate = 44100 "
                 "default.clock.allowed-rates = [ 44100 48000 ] }' > " + conf_dir + "/kx-44100.conf"]))
    restart_sound_server()
    run(["modprobe", "snd-dummy"])
    settings = change_machine_settings(REROUTE_MODE)
    dummy = {}
    for kind in ("sinks", "sources"):
        dummy[kind] = node_named(kind, "dummy")
        if dummy[kind]:
            run(as_user(["pactl", "set-default-%s" % kind[:-1], dummy[kind]]))
    since = run(["date", "+%Y-%m-%d %H:%M:%S"])[1].strip()
    phone = Program(r, "phone-sim-reroute", [os.path.join(SHARE, "phone-sim"), "--transport", "tls", "--cert-dir",
                                             certs, "--phone-ip", PHONE_IP, "--mic-codec", "l16"])
    again = None
    try:
        if poll(lambda: "phone at " in phone.output(), 30):
            again = Program(r, "lumbrik-reroute", as_user(["/usr/bin/lumbrik", "enable-console"]))
        card = poll(guest_road.sound_card, DEVICE_TIMEOUT_S) if again else None
        # Audio through the device starts its streams, which the tray program re-routes to the default
        # devices after asking the format service for each one.
        sink = poll(lambda: pw_node("sinks"), NODE_TIMEOUT_S) if card else None
        if sink:
            run(as_user(["paplay", "-d", sink, os.path.join(SHARE, "tone-%d.wav" % PLAY_HZ)]), timeout=60)
        asked = poll(lambda: again.output().count("Send request to Service") >= 2, 30) if again else False
        time.sleep(10)
        journal = run(["journalctl", "--since", since, "--no-pager", "-o", "cat", "_COMM=vorndel"])[1]
        said = again.output() if again else ""
        failures = [l for l in (journal + said).splitlines()
                    if re.search(r"does not support|failed to configure|cannot be read back|UNSUPPORTED FORMAT|"
                                 r"format service ended|No answer from the format service", l)]
        r.figure("reroute", {"dummy": dummy, "card": card, "asked": asked, "failures": failures[:6]})
        r.check("reroute_idle_switch", card and asked and dummy["sinks"] and dummy["sources"] and not failures,
                "dummy nodes %s, card %s, both devices asked for: %s, failures: %s" % (
                    dummy, card, asked, failures[:4]))
    finally:
        if again:
            again.stop()
        phone.stop()
        restore_machine_settings(settings)
        run(as_user(["rm", "-f", conf_dir + "/kx-44100.conf"]))


# The loopback card's clock against the monotonic clock, as the kernel's "PCM Rate Shift 100000"
# sets it (100000: on time), each held for a while with the host's audio re-routed to the card.
DRIFT_SHIFTS = (101000, 99000, 100100, 99900)
DRIFT_PHASE_S = 60
# The stream reports every 10 s the range and mean that waited for the sink; a report first seen
# this long after a change of the card's clock covers only the time after the steer settled.
DRIFT_SETTLED_S = 20
# A report of 10 s over which the machine did not keep real time (below) measures the machine: a
# phase goes on, up to DRIFT_PHASE_MAX_S, until it has this many settled reports without it.
DRIFT_CLEAN_REPORTS = 2
DRIFT_PHASE_MAX_S = 150
DRIFT_TARGET_MS = 30
DRIFT_TOLERANCE_MS = 20
# How near the clock the stream learnt comes to the card's measured pace (a fraction of it, or ppm).
DRIFT_LEARNT_FRACTION = 0.25
DRIFT_LEARNT_PPM = 300
# The host's audio did not reach the tray program in time (its ring ran empty): an emulated machine
# on a loaded host that does not keep real time. Such a phase measures the machine, not the sink.
INPUT_RAN_DRY = re.compile(r"Render: not enough frames available|PB RB Empty")
# The other way a machine that does not keep real time shows: the stream's writer woke so late that
# the sink found nothing of the stream to play (an underflow) and played silence in its place. Its
# frames then go to the sink slower than the card's clock, and the steer rightly learns that pace.
RAN_DRY = "the host's audio ran dry"
SINK_FOUND_EMPTY = "the sink found the stream empty"
STEER_REPORT = re.compile(r"render stream on (\S+): ([\d.]+) to ([\d.]+) ms \(mean ([\d.]+)\) waited for the sink "
                          r"over (\d+) periods \(target (\d+) ms\); periods ([-+]\d+) ppm, learnt ([-+]\d+) ppm"
                          r"; released ([-+]\d+) ppm, (\d+) underflows")


def drift_reports(output, sink):
    """The re-routed stream's reports on `sink` in order, each with how the machine did not keep real
    time over the time it covers (since the report before it) or over the report before, or None:
    after such a time the stream needs a report's time to settle again."""
    found = []
    why, why_before = None, RAN_DRY
    for m in re.finditer("%s|(?P<dry>%s)" % (STEER_REPORT.pattern, INPUT_RAN_DRY.pattern), output):
        if m.group("dry"):
            why = RAN_DRY
        elif m.group(1) == sink:
            if why is None and int(m.group(10)) > 0:
                why = SINK_FOUND_EMPTY
            found.append((m.groups()[:10], why or why_before))
            why, why_before = None, why
    return found


def loopback_hw_ptr():
    """(monotonic seconds, frames the loopback card's playback has taken, rate) or None."""
    try:
        with open("/proc/asound/Loopback/pcm0p/sub0/status", encoding="utf-8") as f:
            status = f.read()
        with open("/proc/asound/Loopback/pcm0p/sub0/hw_params", encoding="utf-8") as f:
            params = f.read()
    except OSError:
        return None
    ptr = re.search(r"^hw_ptr\s*:\s*(\d+)", status, re.MULTILINE)
    rate = re.search(r"^rate:\s*(\d+)", params, re.MULTILINE)
    return (time.monotonic(), int(ptr.group(1)), int(rate.group(1))) if ptr and rate else None


class CardPace:
    """The loopback card's pace from its hardware position, sampled each second. The sound server
    prepares the card anew after an underrun, which sets the position back to 0: the second over
    which it went back is left out."""

    def __init__(self):
        self.last = None
        self.frames = self.seconds = 0.0
        self.rate = 0
        self.restarts = 0

    def sample(self):
        now = loopback_hw_ptr()
        if now and self.last:
            if now[1] >= self.last[1]:
                self.frames += now[1] - self.last[1]
                self.seconds += now[0] - self.last[0]
                self.rate = now[2]
            else:
                self.restarts += 1
        self.last = now

    def ppm(self):
        """ppm against the card's nominal rate, or None before it has moved."""
        if self.frames <= 0 or self.seconds <= 0 or not self.rate:
            return None
        return round((self.frames / self.seconds / self.rate - 1) * 1e6)


def set_rate_shift(value):
    """Every rate shift control of the loopback card; the controls it found."""
    said = run(["amixer", "-c", "Loopback", "controls"], timeout=30)[1]
    numids = re.findall(r"numid=(\d+),.*name='PCM Rate Shift 100000'", said)
    for numid in numids:
        run(["amixer", "-q", "-c", "Loopback", "cset", "numid=" + numid, str(value)], timeout=30)
    return numids


def node_latencies():
    """The latencies the user's PipeWire nodes ask for (the graph runs at the smallest), by node name."""
    said = run(as_user(["pw-dump"]), timeout=60)[1]
    try:
        objects = json.loads(said)
    except ValueError:
        return said[-300:]
    found = {}
    for o in objects:
        props = ((o.get("info") or {}).get("props") or {}) if isinstance(o, dict) else {}
        if "node.latency" in props:
            found[str(props.get("node.name"))] = props.get("node.latency")
    return found


def reroute_drift(r, certs):
    """In the re-route mode, with a sink whose clock runs fast or slow against the monotonic clock
    (the kernel's loopback card, which PipeWire's graph follows), the stream learns the card's clock
    and what waits for the sink holds its target: the stream's own reports after each change settled,
    beside the card's pace measured from its hardware position. The server takes the stream's frames
    in its graph's chunks and an emulated machine wakes threads late, so each report's mean is held
    to the target +/- 20 ms and its range to never running dry; the ranges are recorded. A report
    over which the host's audio itself ran dry, or the sink found the stream empty, is recorded and not
    judged, nor the next; each phase goes on until it has reports to judge (or its time is up), and at
    least one phase must be judged."""
    import guest_road
    restart_sound_server()
    run(["modprobe", "snd-aloop", "pcm_substreams=1"])
    loop_sink = node_named("sinks", "aloop")
    controls = set_rate_shift(100000)
    if not loop_sink or not controls:
        r.check("reroute_drift", False, "the loopback card's sink %s, its rate shift controls %s; sinks: %s" % (
            loop_sink, controls, run(as_user(["pactl", "list", "short", "sinks"]))[1].strip()))
        return
    run(as_user(["pactl", "set-default-sink", loop_sink]))
    # A long tone: whole cycles of the tone in its first second, repeated.
    import wave
    with wave.open(os.path.join(SHARE, "tone-%d.wav" % PLAY_HZ)) as w:
        second = w.readframes(w.getframerate())
        params = w.getparams()
    long_tone = os.path.join(STATE, "tone-long.wav")
    with wave.open(long_tone, "wb") as w:
        w.setparams(params)
        w.writeframes(second * (DRIFT_PHASE_MAX_S * len(DRIFT_SHIFTS) + 120))
    os.chmod(long_tone, 0o644)
    settings = change_machine_settings(REROUTE_MODE, ('"LOG_LEVEL"=dword:00000003', '"LOG_LEVEL"=dword:00000004'))
    phone = Program(r, "phone-sim-drift", [os.path.join(SHARE, "phone-sim"), "--transport", "tls", "--cert-dir",
                                           certs, "--phone-ip", PHONE_IP, "--mic-codec", "l16"])
    lumbrik = player = None
    phases = []
    problems = []
    judged = 0
    try:
        if poll(lambda: "phone at " in phone.output(), 30):
            lumbrik = Program(r, "lumbrik-drift", as_user(["/usr/bin/lumbrik", "enable-console"]))
        card = poll(guest_road.sound_card, DEVICE_TIMEOUT_S) if lumbrik else None
        sink = poll(lambda: pw_node("sinks"), NODE_TIMEOUT_S) if card else None
        if sink:
            player = Program(r, "paplay-drift", as_user(["paplay", "-d", sink, long_tone]))
        # The re-routed stream reports once it plays.
        started = sink and poll(lambda: any(m.group(1) == loop_sink for m in
                                            STEER_REPORT.finditer(lumbrik.output())), 90, 1)
        if not started:
            problems.append("no report of a re-routed stream on %s (card %s, device sink %s)" % (loop_sink, card, sink))
        for shift in DRIFT_SHIFTS if started else ():
            set_rate_shift(shift)
            t0 = time.monotonic()
            seen = len(drift_reports(lumbrik.output(), loop_sink))
            settled = []
            pace = CardPace()
            while True:
                time.sleep(1)
                now = time.monotonic()
                reports = drift_reports(lumbrik.output(), loop_sink)
                if now >= t0 + DRIFT_SETTLED_S:
                    settled += reports[seen:]
                seen = len(reports)
                if now >= t0 + DRIFT_SETTLED_S - 10:
                    pace.sample()
                clean = sum(why is None for _, why in settled)
                if now >= t0 + DRIFT_PHASE_MAX_S or (now >= t0 + DRIFT_PHASE_S and clean >= DRIFT_CLEAN_REPORTS):
                    break
            mine = [rep for rep, why in settled if why is None]
            phase = {"shift": shift, "seconds": round(time.monotonic() - t0), "reports": len(settled),
                     "reports_input_ran_dry": sum(why == RAN_DRY for _, why in settled),
                     "reports_sink_found_empty": sum(why == SINK_FOUND_EMPTY for _, why in settled),
                     "underflows": [int(rep[9]) for rep, _ in settled],
                     "released_ppm": [int(rep[8]) for rep, _ in settled]}
            if pace.ppm() is not None:
                phase["card_ppm"] = pace.ppm()
            if pace.restarts:
                phase["card_restarts"] = pace.restarts
            if mine:
                low, high = DRIFT_TARGET_MS - DRIFT_TOLERANCE_MS, DRIFT_TARGET_MS + DRIFT_TOLERANCE_MS
                phase["queue_ms"] = [min(float(rep[1]) for rep in mine), max(float(rep[2]) for rep in mine)]
                phase["means_ms"] = [float(rep[3]) for rep in mine]
                phase["reports_in_tolerance"] = sum(low <= float(rep[1]) and float(rep[2]) <= high for rep in mine)
                # The middle of the settled reports: one late wake of the emulated machine moves one.
                learnt = sorted(int(rep[7]) for rep in mine)
                phase["learnt_ppm"] = (learnt[(len(learnt) - 1) // 2] + learnt[len(learnt) // 2]) // 2
            if shift == DRIFT_SHIFTS[0]:
                phase["node_latencies"] = node_latencies()
            phases.append(phase)
            r.say("reroute drift: %s" % phase)
            nominal_ppm = (100000.0 / shift - 1) * 1e6
            card_ppm = phase.get("card_ppm")
            if card_ppm is None or abs(card_ppm - nominal_ppm) > abs(nominal_ppm) / 2:
                problems.append("shift %d: the card's pace %s ppm is not the %+.0f ppm asked for" % (
                    shift, card_ppm, nominal_ppm))
            if not settled:
                problems.append("shift %d: no report of the stream on %s after it settled" % (shift, loop_sink))
                continue
            if not mine:
                continue
            judged += 1
            if card_ppm is not None and abs(phase["learnt_ppm"] + card_ppm) > max(
                    DRIFT_LEARNT_FRACTION * abs(card_ppm), DRIFT_LEARNT_PPM):
                problems.append("shift %d: the stream learnt %+d ppm for a card %+d ppm off" % (
                    shift, phase["learnt_ppm"], card_ppm))
            if any(abs(m - DRIFT_TARGET_MS) > DRIFT_TOLERANCE_MS for m in phase["means_ms"]):
                problems.append("shift %d: %s ms waited for the sink on average, beyond %d +/- %d ms" % (
                    shift, phase["means_ms"], DRIFT_TARGET_MS, DRIFT_TOLERANCE_MS))
            if phase["queue_ms"][0] <= 0:
                problems.append("shift %d: the sink ran dry (%s ms waited for it)" % (shift, phase["queue_ms"]))
        if started and not judged:
            problems.append("in every report of every phase %s or %s (a machine that did not keep real time): "
                            "nothing measured" % (RAN_DRY, SINK_FOUND_EMPTY))
        r.figure("reroute_drift", {"sink": loop_sink, "phases": phases})
        r.check("reroute_drift", not problems, "; ".join(problems))
    finally:
        if player:
            player.stop()
        if lumbrik:
            lumbrik.stop()
        phone.stop()
        set_rate_shift(100000)
        restore_machine_settings(settings)


# The seat: console logins on the machine's virtual consoles (the kernel's dummy console: the machine
# has no display, and the serial line is the road's), each the login manager's session on seat0.
SEAT = "seat0"
SEAT_CONSOLES = {USER: "tty1", SECOND_USER: "tty2"}
PAIRED_TIP = "Pellucor - Paired"
# What the tray program says of the sound card: (in the tip, in the log) when it goes to another user,
# and in the log when the seat's active session is its own user's again.
SOUND_CARD_NOTE = "the sound card goes to %s, the user of the seat's active session"
SOUND_CARD_OWN = "the sound card is this user's, the user of the seat's active session"
SOUND_CARD_LINE = re.compile(r"the sound card (goes to|is this user's)")
TRAY_TIP = re.compile(r'Tray icon \d+: "(%s[^"]*)"' % PAIRED_TIP)
ACL_USER = 0x02  # an access list entry's tag for a named user


def console_login(user):
    """Logs user in on his virtual console, as a console login with no one at it; the unit."""
    tty = SEAT_CONSOLES[user]
    unit = "kx-console-%s.service" % tty
    run(["systemd-run", "--unit", unit, "--collect", "-p", "TTYPath=/dev/" + tty, "-p", "StandardInput=tty",
         "-p", "StandardOutput=tty", "-p", "TTYReset=yes", "-p", "TTYVHangup=yes", "-p", "UtmpIdentifier=" + tty,
         "-p", "SendSIGHUP=yes", "/sbin/agetty", "--autologin", user, "--noclear", "-", "linux"])
    return unit


def seat_sessions():
    """The login manager's sessions, each as loginctl shows it (Id, Name, Seat, TTY, State, Active)."""
    found = []
    for line in run(["loginctl", "list-sessions", "--no-legend"], timeout=30)[1].splitlines():
        if line.split():
            said = run(["loginctl", "show-session", line.split()[0], "-p", "Id", "-p", "Name", "-p", "Seat", "-p",
                        "TTY", "-p", "State", "-p", "Active"], timeout=30)[1]
            found.append(dict(l.split("=", 1) for l in said.splitlines() if "=" in l))
    return found


def active_seat_user():
    """The user of the seat's active session, as the login manager says, or None."""
    active = run(["loginctl", "show-seat", SEAT, "-p", "ActiveSession", "--value"], timeout=30)[1].strip()
    return next((s["Name"] for s in seat_sessions() if active and s.get("Id") == active), None)


def make_active(user):
    """Makes user's console login (logged in first when it is not) the seat's active session; whether
    the login manager says it is."""
    def console_session():
        return next((s for s in seat_sessions() if s.get("Name") == user and s.get("Seat") == SEAT and
                     s.get("TTY") == SEAT_CONSOLES[user]), None)
    session = poll(console_session, SESSION_TIMEOUT_S, 1)
    if session and session.get("Active") != "yes":
        run(["loginctl", "activate", session["Id"]], timeout=30)
    return bool(poll(lambda: active_seat_user() == user, SESSION_TIMEOUT_S, 1))


def acl_users(path):
    """The users a file's access list names (for a device node: the login manager's grant)."""
    try:
        raw = os.getxattr(path, "system.posix_acl_access")
    except OSError:
        return []
    # A version word, then entries of tag, permissions (16 bits each) and id (32 bits).
    users = []
    for at in range(4, len(raw) - 7, 8):
        tag, _, uid = struct.unpack_from("<HHI", raw, at)
        if tag == ACL_USER:
            try:
                users.append(pwd.getpwuid(uid).pw_name)
            except KeyError:
                users.append(str(uid))
    return sorted(users)


class SecondUserPairs:
    """SECOND_USER's tray program, paired with the phone that runs; what it shows as the seat changes."""

    def __init__(self, r, label, home):
        import guest_road
        self.path = second_user_log(home)
        self.start = self.seen = os.path.getsize(self.path) if os.path.exists(self.path) else 0
        self.program = Program(r, label, ["runuser", "-u", SECOND_USER, "--", "env", "-i", "PATH=/usr/bin:/bin",
                                          "HOME=" + home, "LANG=C.UTF-8", "KALVEX_UI=headless", "/usr/bin/lumbrik"])
        self.card = poll(guest_road.sound_card, DEVICE_TIMEOUT_S)

    def log(self, since):
        try:
            with open(self.path, "rb") as f:
                f.seek(since)
                return f.read()
        except OSError:
            return b""

    def look(self, tip, line, owner):
        """What it shows once its last paired tip is tip and its card's nodes are owner's (or the time is
        up): that tip, its log's lines of the sound card since the last look (line among them, or none
        when line is None), the nodes' users and whether SECOND_USER opens them."""
        def tips():
            return TRAY_TIP.findall(self.log(self.start).decode("utf-8", "replace"))

        def nodes():
            return sorted(os.path.join("/dev/snd", n) for n in os.listdir("/dev/snd")
                          if re.fullmatch(r"controlC%d|pcmC%dD\d+[pc]" % (self.card[0], self.card[0]), n))
        poll(lambda: tips() and tips()[-1] == tip, 30)
        run(["udevadm", "settle", "--timeout=30"], timeout=60)
        poll(lambda: nodes() and all(acl_users(n) == [owner] for n in nodes()), 30)
        found = nodes()
        log = self.log(self.seen)
        self.seen += len(log)
        log = log.decode("utf-8", "replace")
        # What the person gets of the card: the program opens its nodes as he would.
        opens = bool(found) and run(["runuser", "-u", SECOND_USER, "--", "test", "-r", found[0], "-a", "-w",
                                     found[0]])[0] == 0
        seen = {"tip": (tips() or [None])[-1], "nodes": {os.path.basename(n): acl_users(n) for n in found},
                "opens": opens, "log": [l.strip() for l in log.splitlines()
                                        if SOUND_CARD_LINE.search(l) and "Tray icon" not in l]}
        problems = []
        if seen["tip"] != tip:
            problems.append("its tip is %r, not %r" % (seen["tip"], tip))
        if (line is None and seen["log"]) or (line is not None and not any(line in l for l in seen["log"])):
            problems.append("its log says %s of the sound card, wanted %s" % (seen["log"], repr(line) if line else
                                                                             "nothing"))
        if not found or any(users != [owner] for users in seen["nodes"].values()) or opens != (owner == SECOND_USER):
            problems.append("the card's nodes are for %s and %s %s open them" % (
                seen["nodes"], SECOND_USER, "can" if opens else "cannot"))
        return seen, problems

    def stop(self):
        import guest_road
        self.program.stop()
        # The device goes with the program: the next one plugs in anew.
        poll(lambda: not guest_road.sound_card(), DEVICE_TIMEOUT_S)


def seat_sound_card(r):
    """The login manager gives a sound card to the user of the seat's active session. With USER's
    console login active, SECOND_USER's tray program (no session on the seat) pairs and says in its
    log and its tip that the sound card goes to USER, whose the card's nodes are; when his own console
    login becomes the active one, and back, it says so anew as the nodes follow; paired while his own
    login is active, it says nothing of it and the nodes are his."""
    home, why = second_user_account()
    if not home:
        r.check("seat_sound_card", False, why)
        return
    certs = os.path.join(STATE, "phone-certs")
    os.makedirs(certs, exist_ok=True)
    settings = change_machine_settings(('"LOG_LEVEL"=dword:00000003', '"LOG_LEVEL"=dword:00000004'))
    logins = {}
    phone = Program(r, "phone-sim-seat", [os.path.join(SHARE, "phone-sim"), "--transport", "tls", "--cert-dir",
                                          certs, "--phone-ip", PHONE_IP, "--mic-codec", "l16"])
    steps = {}
    problems = []
    finished = False
    pairing = None
    other = "%s - %s" % (PAIRED_TIP, SOUND_CARD_NOTE % USER)

    def step(name, active, tip, line, pairs=False):
        nonlocal pairing
        if active not in logins:
            logins[active] = console_login(active)
        made = make_active(active)
        if pairs:
            pairing = SecondUserPairs(r, "lumbrik-seat-%d" % len(steps), home)
        seen, wrong = pairing.look(tip, line, active) if made and pairing.card else ({}, [])
        seen.update({"active": active_seat_user(), "card": pairing.card,
                     "console": run(["cat", "/sys/class/tty/tty0/active"])[1].strip()})
        if not made:
            wrong = ["%s's console login is not the seat's active session (%s is)" % (active, seen["active"])]
        elif not pairing.card:
            wrong = ["%s's tray program brought no sound card" % SECOND_USER]
        steps[name] = seen
        r.say("seat sound card, %s: %s" % (name, seen))
        problems.extend("%s: %s" % (name, w) for w in wrong)

    try:
        if not poll(lambda: "phone at " in phone.output(), 30):
            problems.append("phone-sim did not come up: %s" % phone.output()[-300:])
            return
        shutil.copyfile(os.path.join(certs, "ca.pem"), "/etc/kalvex/caCerts/LumbrikCaCerts.pem")
        os.chmod("/etc/kalvex/caCerts/LumbrikCaCerts.pem", 0o644)
        step("%s active, %s pairs" % (USER, SECOND_USER), USER, other, "%s: %s" % (PAIRED_TIP, SOUND_CARD_NOTE % USER),
             pairs=True)
        step("then %s active" % SECOND_USER, SECOND_USER, PAIRED_TIP, "%s: %s" % (PAIRED_TIP, SOUND_CARD_OWN))
        step("then %s active again" % USER, USER, other, "%s: %s" % (PAIRED_TIP, SOUND_CARD_NOTE % USER))
        pairing.stop()
        step("%s active, %s pairs" % (SECOND_USER, SECOND_USER), SECOND_USER, PAIRED_TIP, None, pairs=True)
        finished = True
    finally:
        r.figure("seat_sound_card", steps)
        r.check("seat_sound_card", finished and not problems,
                "; ".join(problems) or ("" if finished else "the check broke off"))
        if pairing:
            pairing.stop()
        phone.stop()
        restore_machine_settings(settings)
        for unit in logins.values():
            run(["systemctl", "stop", unit], timeout=60)
        # The consoles' sessions end, and the second user with them (his own manager, which his login started).
        for session in seat_sessions():
            if session.get("Seat") == SEAT:
                run(["loginctl", "terminate-session", session["Id"]], timeout=30)
        run(["loginctl", "terminate-user", SECOND_USER], timeout=30)
        manager = "user@%d.service" % pwd.getpwnam(SECOND_USER).pw_uid
        poll(lambda: run(["systemctl", "is-active", manager])[1].strip() not in ("active", "deactivating"),
             SESSION_TIMEOUT_S, 1)


# A member's first words to the bus: the identity query (header: magic, type, value, length). Prints
# "answered" with the hardware ids, or "refused" when the connection was closed.
MEMBER_QUERY = """
import socket, struct
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.settimeout(60)
s.connect("/run/kalvex/vbus.sock")
s.send(struct.pack("<4I", 0x3142584B, 1, 0, 0))
try:
    m = s.recv(4096)
except ConnectionResetError:
    m = b""
print("answered %r" % m[16:] if m else "refused")
"""
BUS_REFUSALS = 8
NO_MODULE = "/etc/modprobe.d/kx-road-no-vhci.conf"


def member_query():
    return run(as_user(["python3", "-c", MEMBER_QUERY]), timeout=90)[1].strip()


def bus_without_module(r):
    """With vhci-hcd unloaded and modprobe failing, each member's connection starts the bus service,
    which refuses it with its line and ends with 69, many times in a row without its socket failing;
    once the module can be loaded, the next connection is served with no restart by hand."""
    run(["systemctl", "stop", "kalvex-vbusd.service"])
    run(["modprobe", "-r", "vhci_hcd"])
    unloaded = not os.path.isdir("/sys/module/vhci_hcd")
    with open(NO_MODULE, "w", encoding="utf-8") as f:
        f.write("install vhci_hcd /bin/false\n")
    since = run(["date", "+%Y-%m-%d %H:%M:%S"])[1].strip()
    try:
        answers = [member_query() for _ in range(BUS_REFUSALS)]
    finally:
        os.unlink(NO_MODULE)
    def refusal_lines():
        journal = run(["journalctl", "--since", since, "--no-pager", "-o", "cat", "-u", "kalvex-vbusd.service"])[1]
        return len(re.findall(r"^kalvex-vbusd: the kernel's vhci-hcd is not loaded", journal, re.MULTILINE))
    # The journal may take a moment to show the last one.
    poll(lambda: refusal_lines() >= BUS_REFUSALS, 30, 1)
    lines = refusal_lines()
    status = run(["systemctl", "show", "-p", "ExecMainStatus", "--value", "kalvex-vbusd.service"])[1].strip()
    socket_unit = run(["systemctl", "is-active", "kalvex-vbusd.socket"])[1].strip()
    served = member_query()
    found = {"unloaded": unloaded, "answers": sorted(set(answers)), "lines": lines, "status": status,
             "socket": socket_unit, "then": served, "module": os.path.isdir("/sys/module/vhci_hcd"),
             "service": run(["systemctl", "is-active", "kalvex-vbusd.service"])[1].strip()}
    r.figure("bus_without_module", found)
    r.check("bus_without_module",
            unloaded and answers == ["refused"] * BUS_REFUSALS and lines >= BUS_REFUSALS and status == "69" and
            socket_unit == "active" and served.startswith("answered") and "Lumbrik" in served and
            found["module"] and found["service"] == "active", "%s" % found)


def deleted_programs():
    """Processes that run one of the package's programs, or a program that was deleted under them."""
    found = []
    for exe in glob.glob("/proc/[0-9]*/exe"):
        try:
            target = os.readlink(exe)
        except OSError:
            continue
        if os.path.basename(target.replace(" (deleted)", "")) in PROGRAMS:
            found.append("%s %s" % (exe.split("/")[2], target))
    return found


def leftover_objects():
    places = ["/dev/shm"] + glob.glob("/run/user/*")
    left = []
    for place in places:
        for top, dirs, files in os.walk(place):
            for name in dirs + files:
                if PRODUCT_OBJECTS.search(name):
                    left.append(os.path.join(top, name))
    return left


def remove_and_purge(r):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    r.figure("objects_before_remove", leftover_objects())
    status, said = run(["apt-get", "remove", "-y", "kalvex"], env=env)
    with open(os.path.join(r.out, "remove.log"), "w", encoding="utf-8") as f:
        f.write(said)
    running = poll(lambda: not deleted_programs(), 30) or deleted_programs()
    vbusd = run(["systemctl", "is-active", "kalvex-vbusd.service"])[1].strip()
    r.check("remove_stops", status == 0 and running is True and vbusd != "active",
            "apt-get remove ended with %s; still running: %s; kalvex-vbusd.service is %s" % (
                status, running, vbusd))
    status, said = run(["apt-get", "purge", "-y", "kalvex"], env=env)
    with open(os.path.join(r.out, "purge.log"), "a", encoding="utf-8") as f:
        f.write(said)
    with open(os.path.join(STATE, "files"), encoding="utf-8") as f:
        files = [l.strip() for l in f if l.strip() and l.strip() != "/."]
    left_files = [p for p in files if os.path.lexists(p) and not os.path.isdir(p)]
    left_dirs = [p for p in ("/etc/kalvex", "/run/kalvex", "/usr/share/kalvex") if os.path.lexists(p)]
    enabled = glob.glob("/etc/systemd/user/*/vorndel.service") + glob.glob("/etc/systemd/system/*/kalvex*")
    objects = leftover_objects()
    r.check("purge_leaves_nothing",
            status == 0 and not left_files and not left_dirs and not enabled and not objects and not deleted_programs(),
            "apt-get purge ended with %s; files %s; folders %s; enablement %s; objects %s; processes %s" % (
                status, left_files[:5], left_dirs, enabled, objects, deleted_programs()))


def main():
    global SHARE
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--share", required=True)
    args = ap.parse_args()
    SHARE = args.share
    sys.path.insert(0, os.path.join(SHARE, "kernel"))
    sys.path.insert(0, os.path.join(SHARE, "e2e"))
    r = Road(os.path.join(SHARE, "out"))
    os.makedirs(STATE, exist_ok=True)
    phase = os.path.join(STATE, "installed")
    second = os.path.exists(phase)
    try:
        if not second:
            if first_boot(r):
                open(phase, "w").close()
                os.sync()
                r.say("rebooting")
                subprocess.run(["systemctl", "reboot"])
                return 0
        else:
            second_boot(r)
    except Exception as e:  # a broken road still leaves its record
        traceback.print_exc()
        r.say("the road broke off: %r" % e)
        r.figure("broke_off", repr(e))
    _, journal = run(["journalctl", "-b", "--no-pager"])
    with open(os.path.join(r.out, "journal-%s.txt" % ("second" if second else "first")), "w", encoding="utf-8") as f:
        f.write(journal)
    r.save()
    os.sync()
    print("kx-booted: done 0", flush=True)
    subprocess.run(["systemctl", "poweroff"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
