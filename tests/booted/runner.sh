#!/bin/sh
# At every boot of the road's machine: mounts the road's share and runs the road's guest side from it,
# which powers the machine off (or reboots it) when it is done. Without the share the machine stays up.
share=/run/kx-share
mkdir -p "$share"
modprobe -q 9pnet_virtio 2>/dev/null || true
if ! mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=262144 kxshare "$share"; then
  echo "kx-runner: the road's share is missing"
  exit 0
fi
echo "kx-runner: the share is mounted after $(cut -d' ' -f1 /proc/uptime) s"
exec /usr/bin/python3 -B "$share/guest_booted.py" --share "$share"
