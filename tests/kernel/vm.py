"""A throwaway virtual machine on Debian's own kernel: finds the kernel package's image and modules,
packs a busybox initramfs with the modules the road needs, and boots it under QEMU with this
machine's root file system shared read-only over 9p. The guest gets its own /tmp, /run and /dev,
runs one program in a chroot of the shared root, and powers off; a second, writable share carries
files back. Folders the guest could not see in the shared root (the host's /tmp and /run are not
the guest's) go in read-only shares of their own, under GUEST_SHARES."""

import gzip
import lzma
import os
import re
import shlex
import shutil
import stat
import subprocess
import time

BUSYBOX = "/bin/busybox"
KERNEL_PACKAGE = "linux-image-amd64"

# Loaded in this order (each after its own dependencies) before the root is mounted: the shared
# root's transport, then the bus, sound and input drivers udev would otherwise load on demand.
MODULES = ("virtio_pci", "9pnet_virtio", "9p", "vhci-hcd", "snd-usb-audio", "usbhid", "hid-generic", "evdev")

ROOT_TAG = "hostroot"
OUT_TAG = "kxout"
# Where the writable share appears inside the chroot.
GUEST_OUT = "/tmp/kx-out"
# Where the road's own read-only shares appear inside the chroot (on the guest's own /run).
GUEST_SHARES = "/run/kx-shares"
# Printed by the guest's init as its last line, with the program's exit status.
DONE_MARK = "kx-init: done "
# Printed by the guest's init as it starts.
UP_MARK = "kx-init: kernel up"
# Under KVM the kernel runs its /init within a second or two.
KVM_BOOT_S = 20


class VmError(Exception):
    """Something this machine lacks or gets wrong; the text names it and what mends it."""


def kernel_root():
    """The root whose kernel the guest boots: this machine's, or another Debian root's (a release's
    own kernel, e.g. one made with debootstrap) named by KX_KERNEL_ROOT."""
    return os.environ.get("KX_KERNEL_ROOT") or "/"


def kernel_version():
    """The version of the kernel the root's kernel package depends on (KX_KERNEL_VERSION overrides)."""
    forced = os.environ.get("KX_KERNEL_VERSION")
    if forced:
        return forced
    try:
        admin = os.path.join(kernel_root(), "var/lib/dpkg")
        run = subprocess.run(["dpkg-query", "--admindir=" + admin, "-W", "-f=${Depends}", KERNEL_PACKAGE],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise VmError("dpkg-query cannot be run: %s" % e)
    m = re.search(r"linux-image-(\S+)", run.stdout.decode("utf-8", "replace"))
    if run.returncode != 0 or not m:
        raise VmError("the package %s is not installed in %s (scripts/setup installs it)" % (KERNEL_PACKAGE, kernel_root()))
    return m.group(1)


def find_kernel():
    """(version, kernel image, modules folder) of the root's installed Debian kernel."""
    version = kernel_version()
    image = os.path.join(kernel_root(), "boot/vmlinuz-" + version)
    modules = os.path.join(kernel_root(), "lib/modules", version)
    for path in (image, os.path.join(modules, "modules.dep")):
        if not os.access(path, os.R_OK):
            raise VmError("%s is missing or unreadable (package linux-image-%s)" % (path, version))
    return version, image, modules


def module_order(modules_dir, wanted):
    """The modules' files, relative to modules_dir, each after its dependencies, from modules.dep."""
    deps = {}
    by_name = {}
    with open(os.path.join(modules_dir, "modules.dep"), encoding="utf-8") as f:
        for line in f:
            path, _, rest = line.partition(":")
            if not path:
                continue
            deps[path] = rest.split()
            name = re.sub(r"\.ko(\.\w+)?$", "", os.path.basename(path)).replace("-", "_")
            by_name[name] = path
    order = []

    def visit(path, seen):
        if path in order:
            return
        if path in seen:
            raise VmError("modules.dep has a dependency loop at %s" % path)
        for d in deps.get(path, []):
            visit(d, seen | {path})
        order.append(path)

    builtin = set()
    builtin_file = os.path.join(modules_dir, "modules.builtin")
    if os.path.exists(builtin_file):
        with open(builtin_file, encoding="utf-8") as f:
            builtin = {re.sub(r"\.ko$", "", os.path.basename(l.strip())).replace("-", "_") for l in f}
    for name in wanted:
        key = name.replace("-", "_")
        if key in builtin:
            continue
        if key not in by_name:
            raise VmError("the module %s is not in %s/modules.dep" % (name, modules_dir))
        visit(by_name[key], frozenset())
    return order


def plain_module_name(path):
    """The module's file name as busybox's insmod takes it: a plain .ko, whatever the kernel packs."""
    return re.sub(r"\.ko\.\w+$", ".ko", os.path.basename(path))


def plain_module(path):
    """The module's bytes, unpacked where the kernel package compressed it (insmod of busybox
    takes plain modules only)."""
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".ko"):
        return data
    if path.endswith(".ko.xz"):
        return lzma.decompress(data)
    if path.endswith(".ko.gz"):
        return gzip.decompress(data)
    if path.endswith(".ko.zst"):
        if shutil.which("zstd") is None:
            raise VmError("%s is compressed with zstd, which is not installed (package zstd)" % path)
        return subprocess.run(["zstd", "-dcq"], input=data, stdout=subprocess.PIPE, check=True).stdout
    raise VmError("%s is compressed in a way this road cannot unpack" % path)


def add_modules(archive, modules_dir, modules):
    """Puts the modules, plain, into the archive's /modules."""
    for m in modules:
        archive.file("modules/" + plain_module_name(m), plain_module(os.path.join(modules_dir, m)))


class Cpio:
    """An initramfs archive in the kernel's "newc" format, written without privileges (device nodes
    are only headers)."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.ino = 1

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        encoded = name.encode() + b"\0"
        fields = (self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(encoded), 0)
        self.ino += 1
        self.f.write(b"070701" + b"".join(b"%08x" % v for v in fields) + encoded)
        self.f.write(b"\0" * (-(110 + len(encoded)) % 4))
        self.f.write(data)
        self.f.write(b"\0" * (-len(data) % 4))

    def directory(self, name):
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def char_device(self, name, major, minor):
        self._entry(name, stat.S_IFCHR | 0o600, rdev=(major, minor))

    def close(self):
        self._entry("TRAILER!!!", 0)
        self.f.close()


def share_tag(i):
    return "kxshare%d" % i


def init_head(modules):
    """The start of every /init of ours: busybox's tools, the kernel's file systems, the up mark and
    the modules, loaded in order."""
    loads = "\n".join("insmod /modules/%s || echo 'kx-init: insmod %s failed'" % (plain_module_name(m), m)
                       for m in modules)
    return """#!/bin/busybox sh
/bin/busybox mkdir -p /bin /proc /sys /dev /newroot
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "%s after $(cut -d' ' -f1 /proc/uptime) s"
%s
""" % (UP_MARK, loads)


def init_script(modules, argv, shares=()):
    """The guest's /init: the modules, the chroot's mounts, the program, and power off. `shares`
    names the road's own read-only shares (see run), each mounted at GUEST_SHARES/<name>."""
    q = shlex.quote
    mounts = "".join(
        "mkdir -p /newroot{at}\nmount -t 9p -o ro,trans=virtio,version=9p2000.L,cache=loose,msize=262144 {tag} "
        "/newroot{at} || poweroff -f\n".format(at=q(os.path.join(GUEST_SHARES, name)), tag=share_tag(i))
        for i, name in enumerate(shares))
    return init_head(modules) + """mount -t 9p -o ro,trans=virtio,version=9p2000.L,cache=loose,msize=262144 {root} /newroot || poweroff -f
for fs in tmp run; do mount -t tmpfs -o mode=1777 $fs /newroot/$fs; done
chmod 0755 /newroot/run
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
mount -t tmpfs -o mode=1777 shm /newroot/dev/shm
mkdir -p /newroot{out}
mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=262144 {outtag} /newroot{out}
{mounts}ip link set lo up
hostname kx-guest
echo "kx-init: root mounted after $(cut -d' ' -f1 /proc/uptime) s"
chroot /newroot /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \\
    HOME=/root LANG=C.UTF-8 {argv}
status=$?
sync
echo "{done}$status"
poweroff -f
""".format(root=ROOT_TAG, outtag=OUT_TAG, out=GUEST_OUT, mounts=mounts,
           argv=" ".join(q(a) for a in argv), done=DONE_MARK)


def build_initramfs(path, modules_dir, argv, shares=(), wanted=MODULES, busybox=BUSYBOX):
    """Writes the initramfs to `path`; argv runs in the chroot; `shares` as for init_script."""
    if not os.access(busybox, os.X_OK):
        raise VmError("%s is missing (package busybox-static; scripts/setup installs it)" % busybox)
    modules = module_order(modules_dir, wanted)
    archive = Cpio(path)
    for d in ("bin", "dev", "modules", "proc", "sys", "newroot"):
        archive.directory(d)
    archive.char_device("dev/console", 5, 1)
    with open(busybox, "rb") as f:
        archive.file("bin/busybox", f.read(), 0o755)
    add_modules(archive, modules_dir, modules)
    archive.file("init", init_script(modules, argv, shares).encode(), 0o755)
    archive.close()
    return modules


def kvm_works():
    """True when /dev/kvm opens and answers (which does not yet prove that a guest runs on it)."""
    try:
        fd = os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        import fcntl
        KVM_GET_API_VERSION = 0xAE00
        return fcntl.ioctl(fd, KVM_GET_API_VERSION) == 12
    except OSError:
        return False
    finally:
        os.close(fd)


def accelerator():
    """"kvm", "tcg" or "auto" (KVM where /dev/kvm answers, else emulation), from KX_KERNEL_ACCEL."""
    forced = os.environ.get("KX_KERNEL_ACCEL", "auto")
    if forced not in ("auto", "kvm", "tcg"):
        raise VmError("KX_KERNEL_ACCEL=%s: use auto, kvm or tcg" % forced)
    if forced == "auto" and not kvm_works():
        return "tcg"
    return forced


def run(image, initramfs, out_dir, console_log, cpus, timeout, progress=None, shares=()):
    """Boots the guest and waits for it to power off; returns (guest's exit status or None, seconds,
    accelerator). Kills QEMU after `timeout` seconds. `progress` gets each new console line. With
    "auto", a kernel that does not come up under KVM soon is booted again under emulation (a nested
    KVM may open and then never run the guest). `shares` is a list of host folders, shared read-only
    in that order (the initramfs was built with their names)."""
    return on_accelerator(lambda accel, up_within: boot(accel, image, initramfs, out_dir, console_log, cpus, timeout,
                                                         progress, up_within, shares), progress)


def on_accelerator(attempt, progress=None):
    """attempt(accelerator, up_within) -> (status, seconds) on the accelerator in force; returns
    (status, seconds, accelerator). With "auto", a kernel that does not come up under KVM within
    KVM_BOOT_S is booted again under emulation (a nested KVM may open and then never run the guest)."""
    accel = accelerator()
    if accel == "auto":
        try:
            return attempt("kvm", KVM_BOOT_S) + ("kvm",)
        except KernelNotUp:
            if progress:
                progress("kx: the kernel did not come up under KVM within %d s: software emulation" % KVM_BOOT_S)
            accel = "tcg"
    return attempt(accel, None) + (accel,)


class KernelNotUp(VmError):
    pass


def boot(accel, image, initramfs, out_dir, console_log, cpus, timeout, progress, up_within=None, shares=()):
    """One boot; raises KernelNotUp when `up_within` seconds pass before the kernel runs /init."""
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        raise VmError("qemu-system-x86_64 is missing (package qemu-system-x86; scripts/setup installs it)")
    argv = [qemu, "-nodefaults", "-no-user-config", "-nographic", "-no-reboot",
            "-machine", "q35", "-accel", accel, "-cpu", "host" if accel == "kvm" else "max",
            "-smp", str(cpus), "-m", "1G", "-nic", "none", "-monitor", "none",
            "-serial", "file:" + console_log,
            "-kernel", image, "-initrd", initramfs,
            "-append", "console=ttyS0 quiet loglevel=4 panic=-1 mitigations=off",
            "-virtfs", "local,path=/,mount_tag=%s,security_model=none,readonly=on,multidevs=remap" % ROOT_TAG,
            "-virtfs", "local,path=%s,mount_tag=%s,security_model=none,multidevs=remap" % (out_dir, OUT_TAG)]
    for i, folder in enumerate(shares):
        argv += ["-virtfs", "local,path=%s,mount_tag=%s,security_model=none,readonly=on,multidevs=remap" % (
            folder, share_tag(i))]
    return run_qemu(argv, console_log, timeout, progress, up_within)


def run_qemu(argv, console_log, timeout, progress, up_within=None, env=None, done_mark=DONE_MARK, realtime=False):
    """Runs QEMU until the guest powers off, handing each new line of the console to `progress`;
    (the guest's exit status from its done_mark line or None, seconds). Raises KernelNotUp when
    `up_within` seconds pass before the kernel runs /init, VmError when `timeout` passes or QEMU
    fails. `realtime`: QEMU's threads at the lowest real-time priority where allowed."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            preexec_fn=lambda: raise_priority(realtime), env=env)
    shown = 0
    status = None
    up = False
    try:
        while True:
            try:
                proc.wait(0.25)
                ended = True
            except subprocess.TimeoutExpired:
                ended = False
            text = read_text(console_log)
            lines = text.splitlines()
            complete = lines if ended else lines[:-1] if text and not text.endswith("\n") else lines
            for line in complete[shown:]:
                if progress:
                    progress(line)
                up = up or UP_MARK in line
                if line.startswith(done_mark):
                    status = int(line[len(done_mark):].strip() or 1)
            shown = max(shown, len(complete))
            if ended:
                break
            waited = time.monotonic() - t0
            if up_within is not None and not up and waited > up_within:
                raise KernelNotUp("the kernel did not come up within %d s" % up_within)
            if waited > timeout:
                raise VmError("the guest did not power off within %d s: killed (console: %s)" % (timeout, console_log))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    said = proc.stdout.read().decode("utf-8", "replace").strip()
    if proc.returncode != 0 and status is None:
        raise VmError("qemu-system-x86_64 failed (exit %d): %s" % (proc.returncode, said[-2000:]))
    return status, time.monotonic() - t0


def raise_priority(realtime=False):
    """In QEMU's child: the guest's audio runs in real time, so QEMU goes before the machine's builds
    where that is allowed (KX_KERNEL_NICE, default -10); without the privilege it runs as it is.
    With `realtime`, its threads take the lowest real-time priority where allowed (the kernel's
    real-time throttling still leaves the machine its share), else the nice value."""
    if realtime:
        try:
            os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(1))
            return
        except OSError:
            pass
    try:
        wanted = int(os.environ.get("KX_KERNEL_NICE", "-10"))
        os.setpriority(os.PRIO_PROCESS, 0, max(-20, min(19, wanted)))
    except (OSError, ValueError):
        pass


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""
