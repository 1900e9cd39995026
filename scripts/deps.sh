#!/usr/bin/env bash
# Installs everything the build, the application and the tests need on Debian 12. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates lld
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libre2-dev libsodium-dev libdtl-dev libarchive-dev minisign
  libbrotli-dev brotli libasio-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev libxrandr-dev libpng-dev
  libtesseract-dev libleptonica-dev tesseract-ocr-chi-sim tesseract-ocr-eng tesseract-ocr
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils fonts-noto-cjk fonts-noto-color-emoji dbus-x11 chromium openbox x11-xserver-utils xclip
  ripgrep fd-find hyperfine jq python3 procps shfmt
  # the cross compiler that the test building the job keeper for arm64 uses
  g++-aarch64-linux-gnu
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Front-end packages, exactly as locked.
if [ -f "$here/ui/package-lock.json" ]; then
  if [ ! -d "$here/ui/node_modules" ] || [ "$here/ui/package-lock.json" -nt "$here/ui/node_modules/.package-lock.json" ]; then
    (cd "$here/ui" && npm ci --no-audit --no-fund)
  fi
fi

# The MCP servers and the SDK client that the MCP tests and benchmarks run, exactly as locked.
if [ ! -d "$here/tests/peers/node_modules" ] || [ "$here/tests/peers/package-lock.json" -nt "$here/tests/peers/node_modules/.package-lock.json" ]; then
  (cd "$here/tests/peers" && npm ci --no-audit --no-fund --ignore-scripts)
fi
