#!/usr/bin/env bash
# The booted road's base disk: a root of a Debian release with systemd as init, a desktop user's sound
# stack (PipeWire, WirePlumber, pipewire-pulse), the tools the road uses, the libraries the package
# depends on (the guest has no network: apt installs the package offline), and the modules of the
# kernel the road boots. Written once as an ext4 image; the road boots it with a throwaway overlay.
#   make_image.sh IMAGE RELEASE MODULES PACKAGE...
#   RELEASE           the Debian code name (bookworm, trixie)
#   MODULES           the kernel's modules folder (/lib/modules/VERSION of the root whose kernel boots)
#   KX_DEBIAN_MIRROR  the mirror (default http://deb.debian.org/debian)
set -euo pipefail
image=$1
release=$2
modules=$3
shift 3
version=$(basename "$modules")
mirror=${KX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
here=$(cd "$(dirname "$0")" && pwd)
root=$image.root
log=$image.log
[ "$(id -u)" -eq 0 ] || { echo "booted image: needs root (debootstrap, chroot)" >&2; exit 77; }
command -v mkfs.ext4 >/dev/null ||
  { echo "booted image: mkfs.ext4 is missing (package e2fsprogs; scripts/setup installs it)" >&2; exit 1; }
[ -f "$modules/modules.dep" ] || { echo "booted image: $modules holds no kernel's modules" >&2; exit 1; }

inroot() {
  unshare --mount --fork sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$root" \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

rm -rf "$root" "$image.tmp"
: >"$log"
# Twice at most: a mirror may fail a download now and then.
for try in 1 2; do
  rm -rf "$root"
  debootstrap --variant=minbase "$release" "$root" "$mirror" >>"$log" 2>&1 && break
  [ "$try" -eq 2 ] && { tail -n 20 "$log" >&2; echo "booted image: debootstrap failed (log: $log)" >&2; exit 1; }
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# No service starts in the chroot while packages install.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
inroot apt-get install -y -q --no-install-recommends "$@" >>"$log" 2>&1 ||
  { inroot apt-get update -q >>"$log" 2>&1 || true
    inroot apt-get install -y -q --no-install-recommends "$@" >>"$log" 2>&1; } ||
  { tail -n 20 "$log" >&2; echo "booted image: the packages did not install (log: $log)" >&2; exit 1; }
rm -f "$root/usr/sbin/policy-rc.d" "$root/etc/resolv.conf"
inroot apt-get clean >>"$log" 2>&1

# The kernel's modules as its package packed them (the guest's kmod loads compressed ones), without
# the families no virtual machine of the road has (the media controller stays: the USB audio driver
# needs it).
mkdir -p "$root/lib/modules"
tar -C "$(dirname "$modules")" --exclude="$version/kernel/drivers/gpu" \
    --exclude="$version/kernel/drivers/infiniband" --exclude="$version/kernel/drivers/staging" \
    --exclude="$version/kernel/drivers/iio" --exclude="$version/kernel/drivers/net/wireless" \
    --exclude="$version/kernel/net/wireless" --exclude="$version/kernel/net/mac80211" \
    --exclude="$version/build" --exclude="$version/source" -cf - "$version" | tar -C "$root/lib/modules" -xf -
inroot depmod -a "$version" >>"$log" 2>&1

# The machine: its disk, its name, no login prompt on the serial line (the road owns it), and the
# runner that hands the machine to the road's share at each boot.
echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >"$root/etc/fstab"
echo kx-booted >"$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 kx-booted\n' >"$root/etc/hosts"
: >"$root/etc/machine-id"
ln -sf /dev/null "$root/etc/systemd/system/serial-getty@ttyS0.service"
ln -sf /dev/null "$root/etc/systemd/system/getty@tty1.service"
install -m 0755 "$here/runner.sh" "$root/usr/local/sbin/kx-road-runner"
cat >"$root/etc/systemd/system/kx-road.service" <<'EOF'
[Unit]
Description=The booted road's runner (its share holds the road)
After=basic.target

[Service]
Type=simple
ExecStart=/usr/local/sbin/kx-road-runner
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS0

[Install]
WantedBy=multi-user.target
EOF
ln -sf /etc/systemd/system/kx-road.service "$root/etc/systemd/system/multi-user.target.wants/kx-road.service"

# The disk: what the root holds and room for the road (the package, a user's files, logs).
size=$(( $(du -sm "$root" | cut -f1) * 12 / 10 + 768 ))
mkfs.ext4 -q -F -L kxroot -d "$root" "$image.tmp" "${size}M" >>"$log" 2>&1 ||
  { tail -n 20 "$log" >&2; echo "booted image: mkfs.ext4 failed (log: $log)" >&2; exit 1; }
rm -rf "$root"
mv "$image.tmp" "$image"
echo "booted image: $image (${size} MiB)"
