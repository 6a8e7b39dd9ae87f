#!/usr/bin/env bash
# Installs what the build, the tests and the program need on Debian 12.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config libgtest-dev
      libavutil-dev libavcodec-dev libavformat-dev libavfilter-dev libavdevice-dev
      libswscale-dev libswresample-dev ffmpeg python3
      qt6-base-dev xvfb xauth fonts-dejavu-core
      libasound2-dev libx11-dev libxext-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
