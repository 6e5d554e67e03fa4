#!/usr/bin/env bash
# Installs the Debian packages the build needs (Eigen; GoogleTest with
# --tests; QEMU's user-mode emulator and binutils with --wheel; Chromium, for
# the documentation site's browser test, with --docs) when they are
# missing. Needs root or sudo only when something is missing.
set -euo pipefail
packages=(libeigen3-dev)
for option in "$@"; do
  case "$option" in
    --tests) packages+=(libgtest-dev) ;;
    --wheel) packages+=(qemu-user binutils) ;;
    --docs) packages+=(chromium) ;;
    *) echo "setup.sh: unknown option $option" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
