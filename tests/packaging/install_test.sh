#!/usr/bin/env bash
# The Debian package in a fresh root of the Debian release this machine runs: its name, contents and
# maintainer scripts, its programs' hardening, lintian, then install, the installed programs, an
# upgrade over an edited conffile, removal (only configuration stays) and purge (nothing stays).
# Needs root, debootstrap and Debian's package mirror; the base root is made once and kept outside
# the clone, so later runs and clones use it again.
#   install_test.sh PACKAGE.deb
#   KX_DEBIAN_MIRROR  the mirror (default http://deb.debian.org/debian)
#   KX_ROOT_CACHE     where the base root is kept (default /var/cache/kalvex-test)
set -euo pipefail
deb=$(realpath "$1")
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(dirname "$deb")
cache=$build/package-root
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
base=${KX_ROOT_CACHE:-/var/cache/kalvex-test}/package-base-$suite
root=$cache/run
mirror=${KX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
failures=0

fail() { echo "package test FAILED: $*" >&2; failures=$((failures + 1)); }
# Runs a command in the root with its own /proc, in a mount namespace that goes with it (and, with
# inroot_net=--net, a network namespace of its own).
inroot_net=
inroot() {
  unshare --mount $inroot_net --fork sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$root" \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# Every path in the root but the package manager's own records, caches and logs, and systemd's
# runtime state (systemd-analyze leaves some).
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./var/lib/dpkg -o -path ./var/lib/apt \
      -o -path ./var/cache -o -path ./var/log -o -path ./dev -o -path ./run/systemd \) -prune -o -print | LC_ALL=C sort)
}

[ "$(id -u)" -eq 0 ] || { echo "package test: needs root (chroot)" >&2; exit 77; }
# The base root may be there already (another clone made it) while this build has no place yet.
mkdir -p "$cache"

# --- The package itself.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
want=(/usr/bin/lumbrik /usr/bin/vorndel /usr/lib/sysusers.d/kalvex.conf /usr/lib/tmpfiles.d/kalvex.conf
      /usr/lib/modules-load.d/kalvex.conf /usr/lib/udev/hwdb.d/70-kalvex.hwdb /usr/share/applications/lumbrik.desktop
      /etc/xdg/autostart/lumbrik.desktop /etc/kalvex/machine.reg /etc/kalvex/caCerts/
      /usr/share/doc/kalvex/copyright /usr/share/doc/kalvex/examples/user.reg)
[ -f "$src/Userspace/vbusd/vbusd_main.cpp" ] && want+=(/usr/bin/kalvex-vbusd)
[ -f "$src/Userspace/vbusd/kalvex-vbusd.service" ] && want+=(/usr/lib/systemd/system/kalvex-vbusd.service)
[ -f "$src/Userspace/vbusd/kalvex-vbusd.socket" ] && want+=(/usr/lib/systemd/system/kalvex-vbusd.socket)
[ -f "$src/Userspace/service/vorndel.service" ] && want+=(/usr/lib/systemd/user/vorndel.service)
for f in "${want[@]}"; do
  grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done
# Named, and versioned, for the release it was built on: kalvex_<version>~deb12_<arch>.deb.
release=$(. /etc/os-release && echo "${ID/debian/deb}${VERSION_ID:-$VERSION_CODENAME}")
version=$(dpkg-deb -f "$deb" Version)
[[ $version == *"~$release" ]] || fail "the version $version does not name the release $release"
[ "$(basename "$deb")" = "kalvex_${version}_$(dpkg-deb -f "$deb" Architecture).deb" ] ||
  fail "the package's file name $(basename "$deb") does not follow its version $version"
ctrl=$(mktemp -d)
trap 'rm -rf "$ctrl"' EXIT
dpkg-deb -e "$deb" "$ctrl"
# Built as Debian builds: position-independent, relocations read-only and bound at start, stack
# protector, fortified functions.
dpkg-deb -x "$deb" "$ctrl/files"
for p in lumbrik vorndel kalvex-vbusd; do
  f=$ctrl/files/usr/bin/$p
  [ -e "$f" ] || continue
  lacks=()
  # Read whole before grep -q ends early: a writer cut short would fail the pipe.
  grep -q 'Type: *DYN' <<<"$(readelf -hW "$f")" || lacks+=(PIE)
  grep -q GNU_RELRO <<<"$(readelf -lW "$f")" || lacks+=(RELRO)
  grep -Eq '\(BIND_NOW\)|\(FLAGS_1\).* NOW' <<<"$(readelf -dW "$f")" || lacks+=(BIND_NOW)
  syms=$(readelf --dyn-syms -W "$f")
  grep -q ' __stack_chk_fail' <<<"$syms" || lacks+=("stack protector")
  fortified=$(grep -Eo ' __[a-z0-9_]+_chk\b' <<<"$syms" | grep -vc ' __stack_chk' || true)
  [ "$fortified" -gt 0 ] || lacks+=("fortified functions")
  [ ${#lacks[@]} -eq 0 ] || fail "/usr/bin/$p lacks: ${lacks[*]}"
  echo "package test: /usr/bin/$p has PIE, RELRO, BIND_NOW, stack protector, $fortified fortified functions"
done
for s in postinst prerm postrm; do
  [ -x "$ctrl/$s" ] || fail "the package has no executable $s"
  sh -n "$ctrl/$s" || fail "$s is not a valid shell script"
done
[ "$(sort "$ctrl/conffiles")" = "$(printf '/etc/kalvex/machine.reg\n/etc/xdg/autostart/lumbrik.desktop')" ] ||
  fail "conffiles lists $(tr '\n' ' ' <"$ctrl/conffiles")"
depends=$(dpkg-deb -f "$deb" Depends)
# Debian 13 names some libraries anew (the "t64" names of its 64-bit time).
for lib in libssl3 libsrtp2-1 libpulse0 libc6; do
  grep -Eq "\b$lib(t64)?\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
grep -q "pipewire-pulse | pulseaudio" <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "no sound server recommended"
# udev names the device as it names itself, over the USB id database's name for its test ids.
if command -v systemd-hwdb >/dev/null && [ -f /usr/lib/udev/hwdb.d/20-usb-vendor-model.hwdb ]; then
  hwdb=$ctrl/hwdb
  mkdir -p "$hwdb/usr/lib/udev/hwdb.d"
  ln -s usr/lib "$hwdb/lib"  # a usr-merged root, whichever of the two udev reads
  cp /usr/lib/udev/hwdb.d/20-usb-vendor-model.hwdb "$ctrl/files/usr/lib/udev/hwdb.d/70-kalvex.hwdb" \
    "$hwdb/usr/lib/udev/hwdb.d/"
  systemd-hwdb --root="$hwdb" --usr update || fail "systemd-hwdb rejects 70-kalvex.hwdb"
  named=$(systemd-hwdb --root="$hwdb" query "usb:v1209p0001d0009dc00dsc00dp00ic01isc01ip00in00")
  [ "$named" = "$(printf 'ID_VENDOR_FROM_DATABASE=Kalvex\nID_MODEL_FROM_DATABASE=Kalvex V-USB Speakerphone')" ] ||
    fail "udev names the device: $named"
fi
if command -v lintian >/dev/null; then
  lint=$(lintian --allow-root --pedantic --display-info "$deb" 2>&1 || true)
  [ -n "$lint" ] && echo "$lint"
  grep -q "^E: " <<<"$lint" && fail "lintian reports errors"
  grep -q " hardening-" <<<"$lint" && fail "lintian finds the programs not hardened"
fi

# --- A fresh root: the cached base, copied.
if [ ! -f "$base/.complete" ]; then
  echo "package test: making a $suite base root in $base (once)"
  rm -rf "$base" "$base.tmp"
  mkdir -p "$(dirname "$base")"
  # Twice at most: a mirror may fail a download now and then.
  for try in 1 2; do
    rm -rf "$base.tmp"
    debootstrap --variant=minbase "$suite" "$base.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 && break
    [ "$try" -eq 2 ] && { tail -n 20 "$cache/debootstrap.log" >&2; echo "package test: debootstrap failed" >&2; exit 1; }
  done
  # What a desktop machine has and the package relies on: systemd's sysusers, tmpfiles and units.
  cp -L /etc/resolv.conf "$base.tmp/etc/resolv.conf" 2>/dev/null || true
  root=$base.tmp inroot apt-get install -y -qq --no-install-recommends systemd >"$cache/base.log" 2>&1 ||
    { tail -n 20 "$cache/base.log" >&2; echo "package test: systemd did not install in the base root" >&2; exit 1; }
  touch "$base.tmp/.complete"
  mv "$base.tmp" "$base"
fi
rm -rf "$root"
cp -a "$base" "$root"
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# No service starts inside the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

# The libraries first, so that the snapshot holds everything but the package's own files.
if ! inroot apt-get satisfy -y -qq --no-install-recommends "$depends" >"$cache/deps.log" 2>&1; then
  inroot apt-get update -qq >>"$cache/deps.log" 2>&1 || true
  inroot apt-get satisfy -y -qq --no-install-recommends "$depends" >>"$cache/deps.log" 2>&1 ||
    { tail -n 20 "$cache/deps.log" >&2; echo "package test: the dependencies did not install" >&2; exit 1; }
fi
before=$(snapshot)
cp "$deb" "$root/tmp/kalvex.deb"

# --- Install.
inroot dpkg -i /tmp/kalvex.deb || fail "dpkg -i failed"
inroot getent group kalvex >/dev/null || fail "no kalvex group after the installation"
# What boot does with the runtime folder's entry.
inroot systemd-tmpfiles --create kalvex.conf || fail "systemd-tmpfiles rejected kalvex.conf"
# Members reach the socket and open the lock; they can neither add, replace nor delete anything.
[ "$(inroot stat -c '%a %U %G' /run/kalvex 2>&1)" = "750 root kalvex" ] ||
  fail "/run/kalvex is $(inroot stat -c '%a %U %G' /run/kalvex 2>&1), not 750 root kalvex"
[ "$(inroot stat -c '%a %U %G' /run/kalvex/lumbrik.lock 2>&1)" = "640 root kalvex" ] ||
  fail "/run/kalvex/lumbrik.lock is $(inroot stat -c '%a %U %G' /run/kalvex/lumbrik.lock 2>&1), not 640 root kalvex"
# Every unit starts an installed program, and is enabled.
for unit in "$root"/usr/lib/systemd/system/kalvex* "$root"/usr/lib/systemd/user/vorndel*; do
  [ -f "$unit" ] || continue
  exe=$(sed -n 's/^ExecStart=[-@+!:]*\([^ ]*\).*/\1/p' "$unit" | head -n 1)
  [ -x "$root$exe" ] || fail "$(basename "$unit") starts $exe, which is not installed"
  case $unit in
    */user/*) state=/var/lib/systemd/deb-systemd-user-helper-enabled
              mkdir -p -m 0700 "$root/tmp/xdg"
              verify=(env XDG_RUNTIME_DIR=/tmp/xdg systemd-analyze --user verify) ;;
    *) state=/var/lib/systemd/deb-systemd-helper-enabled
       verify=(systemd-analyze verify) ;;
  esac
  inroot "${verify[@]}" "${unit#"$root"}" || fail "systemd-analyze rejects $(basename "$unit")"
  # Services stay sandboxed: an exposure of at most 3.0 on systemd's scale of 10.
  case $unit in
    *.service) inroot "${verify[@]/verify/security}" --offline=yes --threshold=30 "${unit#"$root"}" >/dev/null ||
                 fail "$(basename "$unit") is exposed above 3.0: $(inroot "${verify[@]/verify/security}" --offline=yes \
                   "${unit#"$root"}" 2>&1 | tail -n 1)" ;;
  esac
  [ -e "$root$state/$(basename "$unit").dsh-also" ] || fail "$(basename "$unit") was not enabled"
done
# The programs start: every library resolves, and each answers --help once it has one.
declare -A folder=([lumbrik]=Userspace/shell [vorndel]=Userspace/service [kalvex-vbusd]=Userspace/vbusd)
for p in lumbrik vorndel kalvex-vbusd; do
  [ -e "$root/usr/bin/$p" ] || continue
  out=$(inroot ldd -r "/usr/bin/$p" 2>&1) || fail "ldd cannot load /usr/bin/$p: $out"
  grep -E "not found|undefined symbol" <<<"$out" && fail "/usr/bin/$p does not resolve"
  if grep -rqF -- '"--help"' "$src/${folder[$p]}"; then
    out=$(inroot timeout 20 "/usr/bin/$p" --help 2>&1) || fail "$p --help ended with $?: $out"
    grep -qi "usage" <<<"$out" || fail "$p --help shows no usage: $out"
    echo "package test: $p --help answered"
  else
    echo "package test: $p loads (it has no --help yet)"
  fi
done

# The tray program finds the installed settings where it looks for them: every machine value is read
# (a value it cannot read is told in an error line). Its own network namespace keeps its sockets in.
mkdir -p -m 0700 "$root/tmp/home"
inroot_net=--net inroot env HOME=/tmp/home timeout -k 20 10 /usr/bin/lumbrik enable-console \
  </dev/null >"$cache/lumbrik.out" 2>&1 || true
grep -q "Configs: PairMode" "$cache/lumbrik.out" || fail "lumbrik did not start: $(head -c 2000 "$cache/lumbrik.out")"
grep -E "Error using RegGetValue function for (Path|[A-Z_]+_EN|LOG_LEVEL|Paircode cache|VDI Session)" "$cache/lumbrik.out" &&
  fail "lumbrik could not read the installed machine settings"

# --- An upgrade keeps an edited conffile.
sed -i 's/"LOG_LEVEL"=dword:00000003/"LOG_LEVEL"=dword:00000004/' "$root/etc/kalvex/machine.reg"
inroot dpkg -i /tmp/kalvex.deb >/dev/null || fail "the reinstallation failed"
grep -q '"LOG_LEVEL"=dword:00000004' "$root/etc/kalvex/machine.reg" || fail "the upgrade overwrote machine.reg"

# --- Remove: only configuration stays; purge: nothing.
echo "a CA" >"$root/etc/kalvex/caCerts/LumbrikCaCerts.pem"
inroot dpkg -r kalvex || fail "dpkg -r failed"
left=$(comm -13 <(echo "$before") <(snapshot))
gone=$(comm -23 <(echo "$before") <(snapshot))
[ -z "$gone" ] || fail "the removal took files it did not install: $gone"
# Configuration: the conffiles, the CA file, the services' enablement (and its masks) and the
# account files' backups.
stray=$(grep -vE '^\./etc/(kalvex(/machine\.reg|/caCerts(/LumbrikCaCerts\.pem)?)?|xdg(/autostart(/lumbrik\.desktop)?)?|systemd/(system|user)(/[^/]+\.wants)?(/kalvex-vbusd\.(service|socket)|/vorndel\.service)?|(passwd|group|shadow|gshadow)-)$|^\./var/lib/systemd(/deb-systemd(-user)?-helper-(enabled|masked)(/.*)?)?$' <<<"$left" || true)
[ -z "$stray" ] || fail "the removal left files that are not configuration: $stray"
[ -e "$root/etc/kalvex/machine.reg" ] || fail "the removal took machine.reg"
[ -e "$root/run/kalvex" ] && fail "the removal left /run/kalvex"
inroot dpkg -P kalvex || fail "dpkg -P failed"
left=$(comm -13 <(echo "$before") <(snapshot) | grep -vE '^\./etc/(passwd|group|shadow|gshadow)-$' || true)
[ -z "$left" ] || fail "the purge left: $left"

if [ "$failures" -ne 0 ]; then
  echo "package test: $failures failures (the root is kept in $root)" >&2
  exit 1
fi
rm -rf "$root"
echo "package test: installed, started, upgraded, removed and purged cleanly"
