#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config g++ clang libclang-rt-14-dev
  libev-dev libneon27-dev libssl-dev libsqlite3-dev sqlite3 uuid-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev rapidjson-dev
  libx11-dev libxtst-dev xvfb x11-utils
  qt6-base-dev qt6-tools-dev qt6-l10n-tools libqt6svg6 trayer xdotool x11-apps fonts-dejavu-core
  python3 python3-pytest iproute2 util-linux locales openssl
  libqrencode-dev zbar-tools imagemagick chromium nodejs python3-websockets
  libavahi-client-dev avahi-daemon avahi-utils dbus python3-zeroconf python3-dbus python3-gi
  gir1.2-atspi-2.0 at-spi2-core dpkg-dev man-db python3-dnspython coreutils dpkg mount
  scdoc librsvg2-bin lintian appstream gzip bind9-dnsutils libxkbcommon-dev xkb-data
  qemu-system-x86 linux-image-amd64 busybox-static python3-evdev libinput-tools udev
  g++-mingw-w64-x86-64
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi
# Debian's own nodejs comes without npm; NodeSource's carries it.
if ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq npm >/dev/null
fi
# A locale whose decimal point is a comma, for the JSON number tests.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "note: de_DE.UTF-8 not available"
fi
