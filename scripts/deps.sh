#!/usr/bin/env bash
# Checks the Debian packages the build and its tests need; installs the
# missing ones when run as root, otherwise prints the command to run and
# stops. `--fuzz` checks what the fuzz targets need besides (clang and its
# libFuzzer and sanitizer runtimes, some 200 MB), which `make fuzz` asks for;
# `--clang` checks the compiler alone, for `make clang-test`; `--bench` the
# tools the benchmark scripts compare with (references only, never built on;
# the tests never need them).
set -euo pipefail
packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libgif-dev libpng-dev libdeflate-dev libjpeg62-turbo-dev
          libfreetype-dev libfontconfig-dev fonts-dejavu-core fontconfig
          dpkg-dev groff-base nlohmann-json3-dev)
case "${1:-}" in
  "") ;;
  --fuzz) packages+=(clang libclang-rt-14-dev) ;;
  --clang) packages+=(clang) ;;
  --bench) packages+=(gifsicle imagemagick ffmpeg) ;;
  *) echo "usage: $0 [--fuzz|--clang|--bench]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
if [[ $(id -u) -eq 0 ]]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
