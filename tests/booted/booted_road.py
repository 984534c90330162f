#!/usr/bin/env python3
"""The booted road: the Debian package installed on a booted Debian (systemd as PID 1, Debian's
kernel, under QEMU), a user with her own session (PipeWire, WirePlumber, pipewire-pulse, vorndel), the
simulated phone on the guest's loopback, then what the README's Install, Run and bus service
sections promise, and removal and purge leaving nothing behind. The guest runs the release this
machine runs (/etc/os-release), the one the package and the road's programs were built for, on that
release's kernel as installed here.

    booted_road.py --deb PACKAGE --bin DIR [--work DIR] [--check NAME]... [--verbose]

The base disk (tests/booted/make_image.sh) is made once per release, package list and kernel, and
kept in KX_ROOT_CACHE/booted-root-RELEASE; each run boots it with a throwaway overlay and hands the
guest the package, the phone simulator and the guest's side (guest_booted.py) through a share of its
own. Exits 0 when every check held, 77 when this machine cannot run it (not root, no package), 1
otherwise.
    KX_BOOTED_CHECKS  checks switched on beyond the default ones (comma separated, or "all")
    KX_KERNEL_ACCEL, KX_KERNEL_VERSION, KX_KERNEL_NICE as for the real-kernel road
"""

import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "kernel"))
sys.path.insert(0, HERE)
import vm  # noqa: E402
import kernel_road  # noqa: E402  (the tone file)
import checks  # noqa: E402

SKIP = 77
# What the guest has besides the package's own dependencies: systemd as init with logind and the
# user's bus, the desktop's sound stack, and the tools the road reads the machine with.
GUEST_PACKAGES = ("systemd", "systemd-sysv", "dbus", "dbus-user-session", "libpam-systemd", "udev", "kmod",
                  "procps", "iproute2", "python3", "usbutils", "alsa-utils", "pulseaudio-utils", "pipewire",
                  "pipewire-pulse", "wireplumber")
# Loaded by the initramfs, each after its dependencies: the disk and its file system (whose
# checksums need a crc32c driver).
BOOT_MODULES = ("virtio_pci", "virtio_blk", "crc32c-intel", "ext4")
# The road's own programs, run in the guest from its share.
SHARED_PROGRAMS = ("phone-sim", "tone-meter")
SHARE_TAG = "kxshare"
DONE_MARK = "kx-booted: done "
# Two boots (install, then the boot the checks look at, whose re-route drift check plays for four to ten
# minutes), with generous waits for a busy machine.
GUEST_TIMEOUT_S = 1400
# No more processors than the road may use: under emulation a guest with more vCPUs than host cores
# loses whole time slices and its audio no longer keeps real time (four on two cores: a second of
# the re-routed stream waiting for the sink; two: a tenth of that).
CPUS = min(4, len(os.sched_getaffinity(0)))
MEMORY = "2G"


def library_packages(programs):
    """The Debian packages of the libraries the programs load (from ldd and dpkg -S)."""
    packages = set()
    for prog in programs:
        run = subprocess.run(["ldd", prog], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        for lib in re.findall(r"=> (/\S+)", run.stdout.decode("utf-8", "replace")):
            # The package names the library by the path it installed, /lib or /usr/lib.
            for path in dict.fromkeys((lib, os.path.realpath(lib), "/usr" + os.path.realpath(lib))):
                owner = subprocess.run(["dpkg", "-S", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       check=False)
                if owner.returncode == 0:
                    packages.add(owner.stdout.decode().split(":")[0])
                    break
            else:
                raise vm.VmError("no Debian package holds %s, which %s loads" % (lib, prog))
    return packages


def package_list(deb, programs):
    """The guest's packages: GUEST_PACKAGES, the package's Depends (first of each alternative) and the
    packages of the libraries of the programs the guest runs from the share."""
    run = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         check=False)
    if run.returncode != 0:
        raise vm.VmError("dpkg-deb cannot read %s: %s" % (deb, run.stderr.decode("utf-8", "replace").strip()))
    depends = [re.split(r"[\s(]", d.split("|")[0].strip())[0] for d in run.stdout.decode().split(",") if d.strip()]
    return sorted(set(GUEST_PACKAGES) | set(depends) | library_packages(programs))


def release():
    """The Debian code name this machine runs (the release the package was built for)."""
    try:
        with open("/etc/os-release", encoding="utf-8") as f:
            found = re.search(r'^VERSION_CODENAME="?([a-z]+)"?$', f.read(), re.MULTILINE)
    except OSError as e:
        raise vm.VmError("/etc/os-release cannot be read: %s" % e)
    if not found:
        raise vm.VmError("/etc/os-release names no release (VERSION_CODENAME): the guest's release is unknown")
    return found.group(1)


def base_image(cache, codename, modules_dir, packages, progress):
    """The cached base disk for this release, package list and kernel; made (several minutes) when
    missing."""
    key = hashlib.sha256()
    for part in [codename, os.path.basename(modules_dir)] + packages:
        key.update(part.encode() + b"\0")
    for name in ("make_image.sh", "runner.sh"):
        with open(os.path.join(HERE, name), "rb") as f:
            key.update(f.read())
    image = os.path.join(cache, "base-%s.img" % key.hexdigest()[:16])
    if os.path.exists(image):
        return image, False
    os.makedirs(cache, exist_ok=True)
    for old in glob.glob(os.path.join(cache, "base-*.img*")):
        if os.path.isdir(old):
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.unlink(old)
    progress("booted road: making the base disk %s (once per release, package list and kernel)" % image)
    run = subprocess.run([os.path.join(HERE, "make_image.sh"), image, codename, modules_dir] + packages,
                         check=False)
    if run.returncode == SKIP:
        raise Skip("the base disk needs root")
    if run.returncode != 0 or not os.path.exists(image):
        raise vm.VmError("the base disk could not be made (exit %d; log %s.log)" % (run.returncode, image))
    return image, True


class Skip(Exception):
    pass


def init_script(modules):
    """The initramfs's /init: the disk's modules, the disk, and systemd on it."""
    return vm.init_head(modules) + """for i in $(seq 100); do [ -b /dev/vda ] && break; sleep 0.1; done
mount -t ext4 -o rw /dev/vda /newroot || { echo "kx-init: the disk does not mount"; poweroff -f; }
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /lib/systemd/systemd
"""


def build_initramfs(path, modules_dir):
    if not os.access(vm.BUSYBOX, os.X_OK):
        raise vm.VmError("%s is missing (package busybox-static; scripts/setup installs it)" % vm.BUSYBOX)
    modules = vm.module_order(modules_dir, BOOT_MODULES)
    archive = vm.Cpio(path)
    for d in ("bin", "dev", "modules", "proc", "sys", "newroot"):
        archive.directory(d)
    archive.char_device("dev/console", 5, 1)
    with open(vm.BUSYBOX, "rb") as f:
        archive.file("bin/busybox", f.read(), 0o755)
    vm.add_modules(archive, modules_dir, modules)
    archive.file("init", init_script(modules).encode(), 0o755)
    archive.close()


def boot(accel, image, kernel, initramfs, share, console_log, timeout, progress, up_within=None):
    """One run of the machine (both its boots); (the guest's exit status or None, seconds)."""
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        raise vm.VmError("qemu-system-x86_64 is missing (package qemu-system-x86; scripts/setup installs it)")
    argv = [qemu, "-nodefaults", "-no-user-config", "-nographic",
            "-machine", "q35", "-accel", accel, "-cpu", "host" if accel == "kvm" else "max",
            "-smp", str(CPUS), "-m", MEMORY, "-nic", "none", "-monitor", "none",
            "-serial", "file:" + console_log,
            "-kernel", kernel, "-initrd", initramfs,
            "-append", "console=ttyS0 quiet loglevel=4 panic=-1 mitigations=off systemd.show_status=false",
            # The base disk stays as it is: the guest's writes go to a temporary overlay.
            "-drive", "file=%s,format=raw,if=virtio,snapshot=on,cache=unsafe" % image,
            "-virtfs", "local,path=%s,mount_tag=%s,security_model=none,multidevs=remap" % (share, SHARE_TAG)]
    env = dict(os.environ, TMPDIR=os.path.dirname(console_log))
    # The re-route drift check measures only while the guest's audio keeps real time.
    return vm.run_qemu(argv, console_log, timeout, progress, up_within, env, DONE_MARK, realtime=True)


def run_machine(image, kernel, initramfs, share, console_log, progress):
    return vm.on_accelerator(lambda accel, up_within: boot(accel, image, kernel, initramfs, share, console_log,
                                                           GUEST_TIMEOUT_S, progress, up_within), progress)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--deb", help="the package (default: the newest kalvex_*.deb beside --bin)")
    ap.add_argument("--bin", required=True, help="the folder that holds phone-sim and tone-meter")
    ap.add_argument("--work", help="the run's folder (default: booted-road beside --bin)")
    ap.add_argument("--check", action="append", default=[], help="switch a check on (or \"all\")")
    ap.add_argument("--verbose", action="store_true", help="also print the guest's console as it comes")
    args = ap.parse_args()
    bindir = os.path.abspath(args.bin)
    build = os.path.dirname(bindir)
    work = os.path.abspath(args.work or os.path.join(build, "booted-road"))
    deb = args.deb
    if not deb:
        debs = sorted(glob.glob(os.path.join(build, "kalvex_*.deb")), key=os.path.getmtime)
        if not debs:
            print("booted road: SKIP: no package in %s (./scripts/package makes it)" % build)
            return SKIP
        deb = debs[-1]
    if os.getuid() != 0:
        print("booted road: SKIP: it needs root (debootstrap and chroot make its base disk)")
        return SKIP
    for prog in SHARED_PROGRAMS:
        if not os.access(os.path.join(bindir, prog), os.X_OK):
            print("booted road: %s/%s is missing: build it first" % (bindir, prog))
            return 1
    wanted = args.check + [c for c in os.environ.get("KX_BOOTED_CHECKS", "").split(",") if c]
    try:
        switched_on = checks.switched_on(wanted)
    except ValueError as e:
        ap.error(str(e))

    t0 = time.monotonic()

    def progress(line):
        line = kernel_road.ESCAPES.sub("", line)
        if args.verbose or re.match(r"\[\s*\d+\.\d\d\] |kx-|kx: |booted road", line):
            print("guest| " + line if not line.startswith("booted road") else line, flush=True)

    try:
        version, kernel, modules_dir = vm.find_kernel()
        codename = release()
        packages = package_list(deb, [os.path.join(bindir, p) for p in SHARED_PROGRAMS])
        # Kept outside the clone, so later runs and clones boot the same base without making it again;
        # one folder per release, so that each release's disk stays when the other's is made.
        cache = os.path.join(os.environ.get("KX_ROOT_CACHE") or "/var/cache/kalvex-test",
                             "booted-root-" + codename)
        image, made = base_image(cache, codename, modules_dir, packages, progress)
        made_s = time.monotonic() - t0
        share = os.path.join(work, "share")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(os.path.join(share, "out"))
        shutil.copyfile(deb, os.path.join(share, "kalvex.deb"))
        for prog in SHARED_PROGRAMS:
            shutil.copy2(os.path.join(bindir, prog), share)
        for name in ("guest_booted.py", "checks.py"):
            shutil.copy2(os.path.join(HERE, name), share)
        # The real-kernel road's view of the device and the host road's tone measure.
        for folder in ("kernel", "e2e"):
            os.makedirs(os.path.join(share, folder))
            for path in glob.glob(os.path.join(HERE, "..", folder, "*.py")):
                shutil.copy2(path, os.path.join(share, folder))
        kernel_road.write_tone(os.path.join(share, "tone-%d.wav" % kernel_road.TONE_HZ))
        with open(os.path.join(share, "checks.json"), "w", encoding="utf-8") as f:
            json.dump(sorted(switched_on), f)
        initramfs = os.path.join(work, "initramfs.cpio")
        build_initramfs(initramfs, modules_dir)
        console = os.path.join(work, "console.log")
        print("booted road: Debian %s, Linux %s, base disk %s (%s in %.0f s), package %s" % (
            codename, version, os.path.basename(image), "made" if made else "cached", made_s,
            os.path.basename(deb)), flush=True)
        status, seconds, accel = run_machine(image, kernel, initramfs, share, console, progress)
    except Skip as e:
        print("booted road: SKIP: %s" % e)
        return SKIP
    except vm.VmError as e:
        print("booted road BROKEN: %s" % e)
        return 1

    try:
        with open(os.path.join(share, "out", "result.json"), encoding="utf-8") as f:
            result = json.load(f)
    except (OSError, ValueError) as e:
        print("booted road BROKEN: the guest left no result (%s); its console is in %s" % (e, console))
        return 1
    print("== checks")
    failed = checks.report(result.get("checks", {}), switched_on, print)
    figures = result.get("figures", {})
    print("== figures")
    for name, value in sorted(figures.items()):
        print("  %s: %s" % (name, value))
    print("  machine (accelerator %s): %.1f s; whole road %.1f s" % (accel, seconds, time.monotonic() - t0))
    if status != 0 and not failed:
        failed = ["the guest's side ended with exit status %s" % status]
    for p in failed:
        print("booted road BROKEN: " + p)
    if failed:
        print("booted road: the console is in %s, the guest's files in %s" % (console, os.path.join(share, "out")))
        return 1
    print("booted road: held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
