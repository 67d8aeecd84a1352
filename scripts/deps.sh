#!/usr/bin/env bash
# Installs everything the build and the tests need; with --run, only what building
# and running the server need. Safe to run again: apt-get and npm ci skip what is
# already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

# What building and running the server need.
packages=(
  build-essential cmake pkg-config
  libboost1.81-dev libcli11-dev libdeflate-dev libexpat1-dev media-types
  nodejs
)
# What the tests, the fuzz targets and the sanitizer runs need besides.
if [ "${1:-}" != "--run" ]; then
  packages+=(
    libgtest-dev googletest clang libclang-rt-14-dev
    chromium fonts-noto-color-emoji
    curl litmus rclone cadaver wrk python3 util-linux
  )
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Some Node.js builds ship npm inside the nodejs package; Debian's own splits it out.
if ! command -v npm >/dev/null 2>&1; then
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends npm
fi

# Front-end packages, pinned by web/package-lock.json.
if [ -f web/package-lock.json ]; then
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && npm ci --no-audit --no-fund)
  fi
fi
