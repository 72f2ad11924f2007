#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run
# Vostrel. Asks apt only when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config binutils
  libicu-dev libplist-dev libgtk-3-dev libglib2.0-dev desktop-file-utils
  libpng-dev libjpeg62-turbo-dev libx11-dev libxi-dev librsvg2-dev
  shared-mime-info adwaita-icon-theme hicolor-icon-theme
  libgtest-dev libgmock-dev libbenchmark-dev
  openjdk-17-jdk junit5
  xvfb xauth xdotool x11-utils
  sudo valgrind
  # `./vostrel package` checks the Debian package with it.
  lintian
  # The cross builds: 32-bit Intel with Debian's i386 libraries, and
  # 32-bit PowerPC (the core only) with its tests under qemu-ppc.
  g++-i686-linux-gnu g++-powerpc-linux-gnu qemu-user
  libicu-dev:i386 libplist-dev:i386 libgtk-3-dev:i386 libpng-dev:i386 libjpeg62-turbo-dev:i386 librsvg2-dev:i386
  libx11-dev:i386 libgtest-dev:i386 libgmock-dev:i386
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${SUDO[@]}" dpkg --add-architecture i386
  fi
  "${SUDO[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
