#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a fresh
# Debian 12 machine (run as root). Safe to run again.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh must run as root" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
    # build
    build-essential cmake pkg-config git
    clang libclang-rt-14-dev
    libwxgtk3.2-dev
    libfuse3-dev
    libblkid-dev libmount-dev libext2fs-dev libacl1-dev
    libp11-kit-dev
    # tests
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libgcrypt20-dev libssl-dev openssl libengine-gost-openssl
    softhsm2 sudo dosfstools mtools e2fsprogs util-linux fdisk kmod fio tmux
    locales
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

if ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
    sed -i 's/^# *\(en_US.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen
fi
