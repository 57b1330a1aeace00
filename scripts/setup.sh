#!/usr/bin/env bash
# Installs what this machine lacks (Debian bookworm), then configures and builds one tree.
# Usage: scripts/setup.sh BUILD_DIR [cmake options...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# Real package names only, so that the check below sees each one installed.
# libgmock-dev: GTest's CMake package names the gmock libraries too.
# fonts-dejavu-core: a monospaced family for the source editors wherever Courier New is not.
packages=(build-essential cmake ninja-build ccache pkg-config python3 fonts-dejavu-core
  libgtest-dev libgmock-dev zlib1g-dev libpugixml-dev
  qt6-base-dev libqscintilla2-qt6-dev libgl-dev
  gcc-avr avr-libc binutils-avr make srecord avrdude libmuparser-dev lua5.4)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${1:?build dir}
shift
cmake -S "$here" -B "$build" -G Ninja "$@"
cmake --build "$build" --parallel "$(nproc)"
