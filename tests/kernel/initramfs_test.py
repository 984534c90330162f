#!/usr/bin/env python3
"""The kernel road's initramfs: modules packed by the kernel package (xz, gzip, or plain) go in
plain, under the names the init's insmod lines use, each after its dependencies."""

import gzip
import lzma
import os
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vm  # noqa: E402


def read_cpio(path):
    """{name: bytes} of the regular files in a "newc" archive."""
    files = {}
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while True:
        fields = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        mode, size, name_size = fields[1], fields[6], fields[11]
        at += 110
        name = data[at:at + name_size - 1].decode()
        at += name_size + (-(110 + name_size) % 4)
        if name == "TRAILER!!!":
            return files
        if stat.S_ISREG(mode):
            files[name] = data[at:at + size]
        at += size + (-size % 4)


class CompressedModules(unittest.TestCase):
    def test_each_packing_goes_in_plain_after_its_dependencies(self):
        plain = {name: ("\x7fELF " + name).encode() for name in ("vhci-hcd", "usbcore", "usb-common")}
        packings = (  # (file in the modules tree, how it was packed)
            ("kernel/drivers/usb/usbip/vhci-hcd.ko.xz", lzma.compress),
            ("kernel/drivers/usb/core/usbcore.ko.gz", gzip.compress),
            ("kernel/drivers/usb/common/usb-common.ko", bytes),
        )
        with tempfile.TemporaryDirectory() as work:
            tree = os.path.join(work, "modules")
            for path, pack in packings:
                os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
                name = os.path.basename(path).split(".ko")[0]
                with open(os.path.join(tree, path), "wb") as f:
                    f.write(pack(plain[name]))
            with open(os.path.join(tree, "modules.dep"), "w") as f:
                f.write("%s: %s %s\n%s: %s\n%s:\n" % (packings[0][0], packings[1][0], packings[2][0],
                                                     packings[1][0], packings[2][0], packings[2][0]))
            busybox = os.path.join(work, "busybox")
            with open(busybox, "wb") as f:
                f.write(b"busybox")
            os.chmod(busybox, 0o755)
            archive = os.path.join(work, "initramfs.cpio")
            modules = vm.build_initramfs(archive, tree, ["/bin/true"], wanted=("vhci-hcd",), busybox=busybox)
            files = read_cpio(archive)
        for name, data in plain.items():
            self.assertEqual(files.get("modules/%s.ko" % name), data, name)
        loads = [line.split()[1] for line in files["init"].decode().splitlines() if line.startswith("insmod ")]
        self.assertEqual(loads, ["/modules/usb-common.ko", "/modules/usbcore.ko", "/modules/vhci-hcd.ko"])
        self.assertEqual(modules, [p for p, _ in reversed(packings)])


if __name__ == "__main__":
    unittest.main()
