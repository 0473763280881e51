#!/bin/bash
# Whether two builds write the same bytes into a container for the same
# writes. One freshly created container is copied twice; each copy is
# mounted without a filesystem (so no timestamps differ) by one build,
# written with the same deterministic data at several offsets and sizes,
# through the virtual device and through the FUSE file "/volume" itself,
# dismounted, and the two copies are compared byte for byte.
#
#   bench/same-container-bytes.sh BUILD_DIR OTHER_BUILD_DIR
#
# Run as root. ALGORITHM (GOST) or GRASSHOPPER; the container (64 MiB) goes
# to a new directory under WORK_ROOT (default /var/tmp), removed at the end.
# Ends with status 0 when the containers are equal, 1 when they differ.
set -euo pipefail

first=$(cd "$1" && pwd)/varnholde_bench_volume
second=$(cd "$2" && pwd)/varnholde_bench_volume
algorithm=${ALGORITHM:-GOST}
[ "$(id -u)" = 0 ] || { echo "$0: run as root" >&2; exit 1; }

work=$(mktemp -d "${WORK_ROOT:-/var/tmp}/varnholde-bytes-XXXXXX")
export TMPDIR=$work/tmp VARNHOLDE_MOUNT_PREFIX=$work/mnt/varnholde
mkdir -p "$TMPDIR" "$work/mnt"
chmod 1777 "$TMPDIR"
cleanup() {
    "$first" dismount "$work/first.img" 2> /dev/null || true
    "$second" dismount "$work/second.img" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

password=$(head -c 24 /dev/urandom | base64)
echo "$password" | "$first" create "$work/fresh.img" $((64 * 1024 * 1024)) "$algorithm"
cp --sparse=never -- "$work/fresh.img" "$work/first.img"
cp --sparse=never -- "$work/fresh.img" "$work/second.img"

# The same bytes for both: a fixed key stream, not the machine's randomness.
head -c $((8 * 1024 * 1024)) /dev/zero \
    | openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 > "$work/data"

# Offsets and sizes in bytes: whole pages, single sectors, runs that start
# and end inside a page, a large run and the very end of the device.
device_writes=(
    "0 4096"
    "512 512"
    "1536 7680"
    "1048576 1048576"
    "3145216 1049600"
    "20971520 5242880"
)
# Through the FUSE file: sector-aligned runs of odd lengths, through the
# page cache and past it; and one write inside a sector, which the volume
# refuses (each build must refuse it the same way).
file_writes=(
    "33554432 1536 cache"
    "33556480 3584 direct"
    "34603520 131072 cache"
)

# Writes the same data into the mounted volume of one build.
write_volume() {
    local helper=$1 volume=$2 output device image offset size mode status
    output=$(echo "$password" | "$helper" mount "$volume")
    device=$(echo "$output" | awk '$1 == "device" { print $2 }')
    image=$(losetup -n -O BACK-FILE -- "$device")
    for write in "${device_writes[@]}"; do
        read -r offset size <<< "$write"
        dd if="$work/data" of="$device" bs=512 skip=$((offset % 4194304 / 512)) seek=$((offset / 512)) \
            count=$((size / 512)) oflag=direct conv=notrunc status=none
    done
    # The last 64 KiB of the device.
    size=$(blockdev --getsize64 "$device")
    dd if="$work/data" of="$device" bs=512 seek=$(((size - 65536) / 512)) count=128 oflag=direct status=none
    for write in "${file_writes[@]}"; do
        read -r offset size mode <<< "$write"
        dd if="$work/data" of="$image" bs=512 skip=$((offset % 4194304 / 512)) seek=$((offset / 512)) \
            count=$((size / 512)) conv=notrunc,fsync status=none $([ "$mode" = direct ] && echo oflag=direct)
    done
    status=0
    dd if="$work/data" of="$image" bs=100 seek=10 count=1 conv=notrunc,fsync status=none 2> /dev/null || status=$?
    echo "$status" > "$volume.unaligned"
    "$helper" dismount "$volume"
}

write_volume "$first" "$work/first.img"
write_volume "$second" "$work/second.img"

echo "writes through the device: ${#device_writes[@]} runs and the last 64 KiB; through the FUSE file: ${#file_writes[@]} runs"
echo "a write inside a sector: exit status $(cat "$work/first.img.unaligned") with $1, $(cat "$work/second.img.unaligned") with $2"
cmp -s -- "$work/fresh.img" "$work/first.img" && { echo "$0: the writes changed nothing" >&2; exit 1; }
if cmp -- "$work/first.img" "$work/second.img" && cmp -s -- "$work/first.img.unaligned" "$work/second.img.unaligned"; then
    echo "containers equal: $(stat -c %s -- "$work/first.img") bytes, $algorithm"
else
    echo "containers DIFFER"
    exit 1
fi
