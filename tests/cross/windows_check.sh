#!/usr/bin/env bash
# The protocol and value libraries use no platform headers: each of their sources is
# compiled for Windows with Debian's mingw-w64 cross compiler. OpenSSL stands on
# both systems; its headers are taken from this machine through a folder of their own
# (the system's include folder would bring Linux headers with it).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++}"
if ! command -v "$cxx" >/dev/null; then
  echo "windows_check: $cxx not found (Debian package g++-mingw-w64-x86-64)" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/include/openssl"
for dir in /usr/include/openssl /usr/include/x86_64-linux-gnu/openssl; do
  [ -d "$dir" ] && ln -sf "$dir"/*.h "$work/include/openssl/"
done
status=0
for src in "$root"/src/protocol/*.cpp "$root"/src/value/*.cpp; do
  if ! "$cxx" -std=c++20 -O0 -Wall -Werror -c "$src" -I"$root/src" -I"$work/include" \
      -o "$work/$(basename "$src").o"; then
    echo "windows_check: $src does not build for Windows" >&2
    status=1
  fi
done
exit $status
