#!/usr/bin/env python3
"""The main road on a real Linux kernel: boots Debian's kernel under QEMU (tests/kernel/vm.py) and
runs tests/kernel/guest_road.py in it, where the bus service puts the emulated speakerphone on the
kernel's vhci-hcd and the guest's own tools (lsusb, aplay, arecord, amixer, hidraw) use it.

    kernel_road.py --bin DIR [--work DIR] [--cpus N] [--verbose]

Prints the guest's progress, then what the kernel saw (its log lines about the device, lsusb,
/proc/asound/cards) and the figures (boot time, aplay and arecord durations, the tones, the phone's
packets per play). Exits 0 when the road held, 1 when it broke.
    KX_KERNEL_ACCEL   auto (KVM where it works, the default), kvm or tcg (software emulation)
    KX_KERNEL_CPUS    the guest's processors (default 4)
    KX_KERNEL_VERSION the installed kernel to boot (default: the one linux-image-amd64 depends on)
    KX_KERNEL_ROOT    the root whose kernel and modules to boot (default /; e.g. a debootstrap'd
                      Debian 13 root with its linux-image-amd64); compressed modules are unpacked
    KX_KERNEL_NICE    QEMU's nice value (default -10 where allowed: the guest's audio runs in real time)
"""

import argparse
import json
import math
import os
import re
import shutil
import struct
import sys
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, HERE)
import vm  # noqa: E402

NEEDED = ("kalvex-vbusd", "lumbrik", "phone-sim", "tone-meter")
TONE_HZ = 440
TONE_SECONDS = 5
RATE = 48000
# The whole guest: boot, the road with its generous waits, and power-off.
GUEST_TIMEOUT_S = 420
ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1bc|\r")


def write_tone(path):
    """A WAV file of the tone the guest plays: 16-bit mono at half scale."""
    frames = bytearray()
    for i in range(TONE_SECONDS * RATE):
        frames += struct.pack("<h", int(16384 * math.sin(2 * math.pi * TONE_HZ * i / RATE)))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


def condensed(lines, keep=2):
    """The kernel's lines with each kind of line (its numbers aside) shown `keep` times at most; the
    last of a kind says how many were left out."""
    kind = lambda line: re.sub(r"\d+", "#", re.sub(r"^\[[^\]]*\]\s*", "", line))
    total = {}
    for line in lines:
        total[kind(line)] = total.get(kind(line), 0) + 1
    seen = {}
    out = []
    for line in lines:
        k = kind(line)
        seen[k] = seen.get(k, 0) + 1
        if seen[k] <= keep:
            out.append(line)
        elif seen[k] == total[k]:
            out.append("%s   (%d lines like this one in all)" % (line, total[k]))
    return out


def speaker_packets_line(counts):
    if not counts:
        return "  packets at the phone per play: not counted"
    return "  packets at the phone per play (%s): %s with sound, %s in all, for %s units of 10 ms played" % (
        ", ".join(counts["plays"]), counts["with_sound"], counts["packets"],
        [round(u, 1) for u in counts["units_played"]])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="the folder that holds the programs")
    ap.add_argument("--work", help="the run's folder (default: kernel-road beside --bin)")
    ap.add_argument("--cpus", type=int, default=int(os.environ.get("KX_KERNEL_CPUS", "4")),
                    help="the guest's processors")
    ap.add_argument("--verbose", action="store_true", help="also print the guest's console as it comes")
    args = ap.parse_args()
    bindir = os.path.abspath(args.bin)
    work = os.path.abspath(args.work or os.path.join(bindir, "..", "kernel-road"))
    if not 1 <= args.cpus <= 16:
        ap.error("--cpus must be between 1 and 16")
    for prog in NEEDED:
        if not os.access(os.path.join(bindir, prog), os.X_OK):
            print("kernel road: %s/%s is missing: build it first" % (bindir, prog))
            return 1
    if re.search(r"[\s,'\"\\]", bindir + work + HERE):
        print("kernel road: the folders %s, %s and %s must be plain paths (no blanks, commas, quotes or "
              "backslashes)" % (bindir, work, HERE))
        return 1

    # The guest has /tmp, /run and the kernel's file systems of its own, where the shared root's are
    # hidden: the programs and the road's scripts reach it through shares of the road's own, so the
    # road runs from a clone in any folder.
    shares = {"bin": bindir, "tests": os.path.dirname(HERE)}
    guest = {name: os.path.join(vm.GUEST_SHARES, name) for name in shares}
    out = os.path.join(work, "out")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(out)
    write_tone(os.path.join(out, "tone-%d.wav" % TONE_HZ))
    console = os.path.join(work, "console.log")
    shown_up = {"start": time.monotonic()}

    def progress(line):
        line = ESCAPES.sub("", line)
        m = re.match(r"kx-init: root mounted after ([\d.]+) s", line)
        if m:
            shown_up["guest"] = float(m.group(1))
            shown_up["host"] = time.monotonic() - shown_up["start"]
        if line.startswith("kx: "):
            shown_up["start"] = time.monotonic()  # booted again
        # The road's own lines carry two decimals, the kernel's six.
        if args.verbose or re.match(r"\[\s*\d+\.\d\d\] |kx-init: |kx: ", line):
            print("guest| " + line, flush=True)

    try:
        version, image, modules_dir = vm.find_kernel()
        modules = vm.build_initramfs(os.path.join(work, "initramfs.cpio"), modules_dir,
                                     ["/usr/bin/python3", "-B", os.path.join(guest["tests"], "kernel", "guest_road.py"),
                                      "--bin", guest["bin"], "--out", vm.GUEST_OUT], list(shares))
        print("kernel road: Linux %s with %d modules, %d processors, accelerator %s" % (
            version, len(modules), args.cpus, vm.accelerator()), flush=True)
        shown_up["start"] = time.monotonic()
        status, seconds, accel = vm.run(image, os.path.join(work, "initramfs.cpio"), out, console,
                                        args.cpus, GUEST_TIMEOUT_S, progress, list(shares.values()))
    except vm.VmError as e:
        print("kernel road BROKEN: %s" % e)
        return 1

    result = None
    try:
        with open(os.path.join(out, "result.json"), encoding="utf-8") as f:
            result = json.load(f)
    except (OSError, ValueError) as e:
        print("kernel road BROKEN: the guest left no result (%s); its console is in %s" % (e, console))
        return 1

    print("== what the kernel logged about the device")
    for line in condensed(result.get("dmesg", [])):
        print("  " + line)
    seen = result.get("seen", {})
    print("== lsusb")
    for line in seen.get("lsusb", "").splitlines() + ([seen["lsusb_iproduct"]] if "lsusb_iproduct" in seen else []):
        print("  " + line)
    print("== /proc/asound/cards")
    for line in seen.get("asound_cards", "").splitlines():
        print("  " + line)
    figures = result.get("figures", {})
    phone = figures.get("phone") or {}
    recorded = figures.get("recorded") or {}
    print("== figures")
    print("  guest shell after %.1f s of guest time, %.1f s after QEMU started (accelerator %s, %d processors)"
          % (shown_up.get("guest", 0), shown_up.get("host", 0), accel, args.cpus))
    print("  aplay %d s of %d Hz: %s s (its stream ran %s s, the controls' beside it %s s); the phone measured %s Hz"
          % (TONE_SECONDS, TONE_HZ, figures.get("aplay_seconds"), figures.get("aplay_stream_seconds"),
             figures.get("aplay_control_stream_seconds"), phone.get("speaker_tone_hz")))
    print("  arecord 3 s: %s s (its stream ran %s s, the controls' beside it %s s); measured %s Hz over %s s" % (
        figures.get("arecord_seconds"), figures.get("arecord_stream_seconds"),
        figures.get("arecord_control_stream_seconds"), recorded.get("tone_hz"), recorded.get("seconds")))
    print(speaker_packets_line(figures.get("speaker_packets")))
    print("  the guest's load while they ran (share of all its processors, and of one per program):")
    print("    aplay %s" % figures.get("aplay_load"))
    print("    arecord %s" % figures.get("arecord_load"))
    print("  volumes the phone received: speaker %s, microphone %s" % (
        phone.get("speaker_volumes"), phone.get("mic_volumes")))
    print("  hidraw reports: %s" % " ".join(figures.get("hidraw_reports", [])))
    print("  key codes of the device's input devices: %s" % figures.get("input_keys"))
    print("  the consumer-array device: %s" % seen.get("consumer_array_refusal", "no refusal seen"))
    print("  whole run %.1f s" % seconds)
    problems = result.get("problems", [])
    if status != 0 and not problems:
        problems = ["the guest's road ended with exit status %s" % status]
    for p in problems:
        print("kernel road BROKEN: " + p)
    if problems:
        print("kernel road: the guest's console is in %s, its files in %s" % (console, out))
        return 1
    print("kernel road: held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
