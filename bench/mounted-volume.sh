#!/bin/bash
# Mounted volumes under fio: ext4 on a volume of each algorithm, mounted
# through the FUSE service and a loop device, side by side with the same
# ext4 image on a plain loop device and with the XTS thread pool's rate;
# and the time a mount takes with the right password and a refusal with a
# wrong one.
#
#   bench/mounted-volume.sh [BUILD_DIR]
#
# Run as root, on an otherwise quiet machine. The images (sparse, about
# SIZE_MIB + 256 MiB each) go to a new directory under WORK_ROOT (default
# /var/tmp), removed at the end. SIZE_MIB (1024) is the size of the
# sequential file; RANDOM_SECONDS (20) the length of each random run.
# Throughput is in MiB/s, random I/O in operations per second.
#
# Variants of the block stack, each applied to every loop device here
# once it is attached: LOOP_DIRECT_IO=on puts the loop devices in direct
# I/O (losetup --direct-io), past the page cache of the file they serve;
# READ_AHEAD_KB sets the read-ahead of the loop devices and of the
# volumes' FUSE connections (the kernel's default is 128).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
helper=$build/varnholde_bench_volume
xts_bench=$build/varnholde_bench
size_mib=${SIZE_MIB:-1024}
random_seconds=${RANDOM_SECONDS:-20}
image_bytes=$(( (size_mib + 256) * 1024 * 1024 ))
algorithms="GOST GRASSHOPPER"

[ "$(id -u)" = 0 ] || { echo "$0: run as root" >&2; exit 1; }
for tool in fio mkfs.ext4 losetup "$helper" "$xts_bench"; do
    command -v "$tool" > /dev/null || { echo "$0: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d "${WORK_ROOT:-/var/tmp}/varnholde-bench-XXXXXX")
# The program's auxiliary and default mount points go here too.
export TMPDIR=$work/tmp VARNHOLDE_MOUNT_PREFIX=$work/mnt/varnholde
mkdir -p "$TMPDIR" "$work/mnt" "$work/fs"
chmod 1777 "$TMPDIR"

# Applies the variants to a loop device and, for a volume's, to the FUSE
# connection that serves its file.
tune_loop_device() {
    local device=$1 backing connection
    if [ -n "${LOOP_DIRECT_IO:-}" ] && ! losetup --direct-io="$LOOP_DIRECT_IO" -- "$device"; then
        echo "$0: direct I/O refused for $device (backed by $(losetup -n -O BACK-FILE -- "$device"))" >&2
    fi
    if [ -n "${READ_AHEAD_KB:-}" ]; then
        echo "$READ_AHEAD_KB" > "/sys/block/${device#/dev/}/queue/read_ahead_kb"
        backing=$(losetup -n -O BACK-FILE -- "$device")
        if connection=$(mountpoint -d -- "$(dirname -- "$backing")" 2> /dev/null) && [ "${connection%%:*}" = 0 ]; then
            echo "$READ_AHEAD_KB" > "/sys/class/bdi/$connection/read_ahead_kb"
        fi
    fi
    return 0
}

plain_device=
cleanup() {
    mountpoint -q "$work/fs" && umount "$work/fs"
    [ -n "$plain_device" ] && losetup -d "$plain_device"
    for algorithm in $algorithms; do
        [ -f "$work/$algorithm.img" ] && "$helper" dismount "$work/$algorithm.img" 2> /dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

password=$(head -c 24 /dev/urandom | base64)
wrong_password=$(head -c 24 /dev/urandom | base64)

# What fio reports (terse format 3): read KiB/s and IOPS in fields 7 and
# 8, write KiB/s and IOPS in fields 48 and 49.
fio_field() {
    local field=$1; shift
    fio --output-format=terse --terse-version=3 --ioengine=psync --direct=1 "$@" | awk -F';' -v f="$field" '{ print $f }'
}

drop_caches() {
    sync
    echo 3 > /proc/sys/vm/drop_caches
}

# Prints: sequential write MiB/s, sequential read MiB/s, random read IOPS,
# random write IOPS, for an ext4 filesystem mounted on the directory.
run_fio() {
    local file=$1/data seq_write seq_read random_read random_write
    seq_write=$(fio_field 48 --name=seq-write --filename="$file" --rw=write --bs=1M --size="${size_mib}M" --end_fsync=1)
    drop_caches
    seq_read=$(fio_field 7 --name=seq-read --filename="$file" --rw=read --bs=1M --size="${size_mib}M")
    drop_caches
    random_read=$(fio_field 8 --name=random-read --filename="$file" --rw=randread --bs=4k --size="${size_mib}M" \
        --ioengine=libaio --iodepth=32 --time_based --runtime="$random_seconds")
    random_write=$(fio_field 49 --name=random-write --filename="$file" --rw=randwrite --bs=4k --size="${size_mib}M" \
        --ioengine=libaio --iodepth=32 --time_based --runtime="$random_seconds" --end_fsync=1)
    echo "$((seq_write / 1024)) $((seq_read / 1024)) $random_read $random_write"
}

make_ext4() {
    # Every inode table written now: no initialisation in the background during the runs.
    mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 "$1"
}

# The middle one of three times.
median3() {
    printf '%s\n' "$@" | sort -g | sed -n 2p
}

declare -A result mount_seconds refuse_seconds pool_rate

echo "plain loop device ..." >&2
truncate -s "$image_bytes" "$work/plain.img"
plain_device=$(losetup --find --show -- "$work/plain.img")
tune_loop_device "$plain_device"
make_ext4 "$plain_device"
mount -t ext4 -- "$plain_device" "$work/fs"
result[loop]=$(run_fio "$work/fs")
umount "$work/fs"
losetup -d "$plain_device"
plain_device=

for algorithm in $algorithms; do
    echo "$algorithm ..." >&2
    volume=$work/$algorithm.img
    echo "$password" | "$helper" create "$volume" "$image_bytes" "$algorithm"

    times=()
    refusals=()
    for attempt in 1 2 3; do
        output=$(echo "$password" | "$helper" mount "$volume")
        times+=("$(echo "$output" | awk '$1 == "seconds" { print $2 }')")
        device=$(echo "$output" | awk '$1 == "device" { print $2 }')
        "$helper" dismount "$volume"
        status=0
        output=$(echo "$wrong_password" | "$helper" mount "$volume") || status=$?
        [ "$status" = 2 ] || { echo "$0: a wrong password was not refused ($status)" >&2; exit 1; }
        refusals+=("$(echo "$output" | awk '$1 == "refused-seconds" { print $2 }')")
    done
    mount_seconds[$algorithm]=$(median3 "${times[@]}")
    refuse_seconds[$algorithm]=$(median3 "${refusals[@]}")

    output=$(echo "$password" | "$helper" mount "$volume")
    make_ext4 "$(echo "$output" | awk '$1 == "device" { print $2 }')"
    "$helper" dismount "$volume"

    output=$(echo "$password" | "$helper" mount "$volume" "$work/fs")
    tune_loop_device "$(echo "$output" | awk '$1 == "device" { print $2 }')"
    result[$algorithm]=$(run_fio "$work/fs")
    "$helper" dismount "$volume"
    rm -f "$volume"
done

# The XTS thread pool over every processor, as the FUSE server runs it.
while IFS=, read -r name bytes_per_second; do
    case $name in
        *XtsGostThreadPool*) pool_rate[GOST]=$(awk -v b="$bytes_per_second" 'BEGIN { printf "%d", b / 1048576 }') ;;
        *XtsGrasshopperThreadPool*) pool_rate[GRASSHOPPER]=$(awk -v b="$bytes_per_second" 'BEGIN { printf "%d", b / 1048576 }') ;;
    esac
done < <("$xts_bench" --benchmark_filter='Xts(Gost|Grasshopper)ThreadPool' --benchmark_format=csv 2> /dev/null \
    | awk -F, 'NR > 1 { print $1 "," $6 }')

field() { echo "${result[$1]}" | awk -v f="$2" '{ print $f }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo
echo "fio on ext4, $size_mib MiB sequential (1 MiB blocks, O_DIRECT), ${random_seconds} s random (4 KiB, O_DIRECT, queue depth 32);"
echo "ratio: to the plain loop device; $(nproc) processors; loop direct I/O: ${LOOP_DIRECT_IO:-off}; read-ahead: ${READ_AHEAD_KB:-default} KiB"
printf '%-24s %12s' "" "loop device"
for algorithm in $algorithms; do printf ' %12s %6s' "$algorithm" "ratio"; done
echo
row=1
for label in "sequential write MiB/s" "sequential read MiB/s" "random read IOPS" "random write IOPS"; do
    printf '%-24s %12s' "$label" "$(field loop $row)"
    for algorithm in $algorithms; do
        printf ' %12s %6s' "$(field "$algorithm" $row)" "$(ratio "$(field "$algorithm" $row)" "$(field loop $row)")"
    done
    echo
    row=$((row + 1))
done
printf '%-24s %12s' "XTS thread pool MiB/s" "-"
for algorithm in $algorithms; do printf ' %12s %6s' "${pool_rate[$algorithm]:-?}" ""; done
echo
printf '%-24s %12s' "mount s" "-"
for algorithm in $algorithms; do printf ' %12s %6s' "${mount_seconds[$algorithm]}" ""; done
echo
printf '%-24s %12s' "wrong password s" "-"
for algorithm in $algorithms; do printf ' %12s %6s' "${refuse_seconds[$algorithm]}" ""; done
echo

# Target: sequential throughput at least half the plain loop device's, or
# the pool's rate where that is lower.
echo
for algorithm in $algorithms; do
    for row in 1 2; do
        name=$([ $row = 1 ] && echo "sequential write" || echo "sequential read")
        loop=$(field loop $row) volume=$(field "$algorithm" $row) pool=${pool_rate[$algorithm]:-0}
        target=$(awk -v l="$loop" -v p="$pool" 'BEGIN { t = l / 2; if (p > 0 && p < t) t = p; printf "%d", t }')
        verdict=$([ "$volume" -ge "$target" ] && echo "met" || echo "NOT met")
        echo "$algorithm $name: $volume MiB/s, target $target MiB/s: $verdict"
    done
done
