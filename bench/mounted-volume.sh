#!/bin/bash
# Mounted volumes under fio: ext4 on a volume of each algorithm, mounted
# through the FUSE server and a loop device, side by side with the same
# ext4 on a plain loop device, on a pass-through FUSE file without
# encryption (the ceiling of the design: the server's library, options and
# loop setup), and with the XTS thread pool's rate; each on a container in
# tmpfs and on disk. With a second build the volumes are measured through
# it too, in the same run. Then a separate pass in which fio verifies what
# it wrote on each volume; and the time a mount takes with the right
# password and a refusal with a wrong one.
#
#   bench/mounted-volume.sh [BUILD_DIR [OTHER_BUILD_DIR]]
#
# Run as root, on an otherwise quiet machine, pinned as you want it
# measured (taskset -c ... bench/mounted-volume.sh): the pool sizes itself
# to the processors the process may run on. The images (sparse, about
# SIZE_MIB + 256 MiB each) go to a new directory under each of WORK_ROOTS
# (default "/dev/shm /var/tmp"), removed at the end. SIZE_MIB (1024) is the
# size of the sequential file; RANDOM_SECONDS (15) the length of each
# random run. Throughput is in MiB/s, random I/O in operations per second.
#
# READ_AHEAD_KB sets the read-ahead of every loop device (the kernel's
# default is 128); the volumes' FUSE connections get the server's own.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
other_build=
[ -n "${2:-}" ] && other_build=$(cd "$2" && pwd)
xts_bench=$build/varnholde_bench
passthrough=$build/varnholde_bench_passthrough
size_mib=${SIZE_MIB:-1024}
random_seconds=${RANDOM_SECONDS:-15}
image_bytes=$(( (size_mib + 256) * 1024 * 1024 ))
algorithms="GOST GRASSHOPPER"
roots=${WORK_ROOTS:-/dev/shm /var/tmp}
builds="new"
[ -n "$other_build" ] && builds="new other"

[ "$(id -u)" = 0 ] || { echo "$0: run as root" >&2; exit 1; }
for tool in fio mkfs.ext4 losetup "$build/varnholde_bench_volume" "$xts_bench" "$passthrough" \
    ${other_build:+"$other_build/varnholde_bench_volume"}; do
    command -v "$tool" > /dev/null || { echo "$0: $tool not found" >&2; exit 1; }
done

helper_of() { [ "$1" = new ] && echo "$build/varnholde_bench_volume" || echo "$other_build/varnholde_bench_volume"; }

works=()
plain_device=
cleanup() {
    local work volume build_name
    for work in "${works[@]}"; do
        mountpoint -q "$work/fs" && umount "$work/fs"
        [ -n "$plain_device" ] && losetup -d "$plain_device" 2> /dev/null
        mountpoint -q "$work/passthrough" && { umount "$work/passthrough" || { sleep 1; umount -l "$work/passthrough"; }; }
        for volume in "$work"/*.img; do
            for build_name in $builds; do
                [ -f "$volume" ] && "$(helper_of "$build_name")" dismount "$volume" 2> /dev/null
            done
        done
        rm -rf "$work"
    done
    return 0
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

tune_loop_device() {
    [ -n "${READ_AHEAD_KB:-}" ] && echo "$READ_AHEAD_KB" > "/sys/block/${1#/dev/}/queue/read_ahead_kb"
    return 0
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
    rm -f "$file"
    echo "$((seq_write / 1024)) $((seq_read / 1024)) $random_read $random_write"
}

# fio writes, reads back and checks: sequential 1 MiB, then random 4 KiB at
# queue depth 32, each block with its checksum. Prints "pass" or "FAIL".
verify_fs() {
    local file=$1/verify
    if fio --output=/dev/null --name=verify-sequential --filename="$file" --rw=write --bs=1M --size=256M \
            --direct=1 --ioengine=libaio --iodepth=8 --verify=crc32c --do_verify=1 --verify_fatal=1 --verify_state_save=0 \
        && fio --output=/dev/null --name=verify-random --filename="$file" --rw=randwrite --bs=4k --size=256M \
            --direct=1 --ioengine=libaio --iodepth=32 --verify=crc32c --do_verify=1 --verify_fatal=1 --verify_state_save=0; then
        echo pass
    else
        echo FAIL
    fi
    rm -f "$file"
}

make_ext4() {
    # Every inode table written now: no initialisation in the background during the runs.
    mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 "$1"
}

# The middle one of three times.
median3() {
    printf '%s\n' "$@" | sort -g | sed -n 2p
}

declare -A result verified mount_seconds refuse_seconds pool_rate

# ext4 on a loop device over the file, under fio; direct: the loop device
# in direct I/O.
bench_loop_device() {
    local file=$1 key=$2 direct=${3:-}
    plain_device=$(losetup --find --show -- "$file")
    if [ -n "$direct" ]; then
        losetup --direct-io=on -- "$plain_device" || echo "$0: direct I/O refused for $plain_device" >&2
    fi
    tune_loop_device "$plain_device"
    make_ext4 "$plain_device"
    mount -t ext4 -- "$plain_device" "$work/fs"
    result[$key]=$(run_fio "$work/fs")
    umount "$work/fs"
    losetup -d "$plain_device"
    plain_device=
}

bench_plain() {
    local work=$1 key=$2
    echo "$key ..." >&2
    truncate -s "$image_bytes" "$work/plain.img"
    bench_loop_device "$work/plain.img" "$key"
    rm -f "$work/plain.img"
}

# The same loop setup as the core's: direct I/O on the FUSE file, and the
# connection's read-ahead raised as the core raises a volume's.
bench_passthrough() {
    local work=$1 key=$2
    echo "$key ..." >&2
    truncate -s "$image_bytes" "$work/passthrough.img"
    mkdir -p "$work/passthrough"
    "$passthrough" "$work/passthrough.img" "$work/passthrough"
    echo 1024 > "/sys/class/bdi/$(mountpoint -d -- "$work/passthrough")/read_ahead_kb"
    bench_loop_device "$work/passthrough/volume" "$key" direct
    # The loop device lets go of the file a moment after it is detached.
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        umount "$work/passthrough" 2> /dev/null && break
        [ $attempt = 10 ] && { echo "$0: cannot unmount $work/passthrough" >&2; exit 1; }
        sleep 0.5
    done
    rm -f "$work/passthrough.img"
}

bench_volume() {
    local work=$1 build_name=$2 algorithm=$3 key=$4 helper volume output status times=() refusals=()
    echo "$key ..." >&2
    helper=$(helper_of "$build_name")
    volume=$work/$algorithm.img
    echo "$password" | "$helper" create "$volume" "$image_bytes" "$algorithm"

    for attempt in 1 2 3; do
        output=$(echo "$password" | "$helper" mount "$volume")
        times+=("$(echo "$output" | awk '$1 == "seconds" { print $2 }')")
        "$helper" dismount "$volume"
        status=0
        output=$(echo "$wrong_password" | "$helper" mount "$volume") || status=$?
        [ "$status" = 2 ] || { echo "$0: a wrong password was not refused ($status)" >&2; exit 1; }
        refusals+=("$(echo "$output" | awk '$1 == "refused-seconds" { print $2 }')")
    done
    mount_seconds[$key]=$(median3 "${times[@]}")
    refuse_seconds[$key]=$(median3 "${refusals[@]}")

    output=$(echo "$password" | "$helper" mount "$volume")
    make_ext4 "$(echo "$output" | awk '$1 == "device" { print $2 }')"
    "$helper" dismount "$volume"

    output=$(echo "$password" | "$helper" mount "$volume" "$work/fs")
    tune_loop_device "$(echo "$output" | awk '$1 == "device" { print $2 }')"
    result[$key]=$(run_fio "$work/fs")
    verified[$key]=$(verify_fs "$work/fs")
    "$helper" dismount "$volume"
    rm -f "$volume"
}

for root in $roots; do
    work=$(mktemp -d "$root/varnholde-bench-XXXXXX")
    works+=("$work")
    # The program's auxiliary and default mount points go here too.
    export TMPDIR=$work/tmp VARNHOLDE_MOUNT_PREFIX=$work/mnt/varnholde
    mkdir -p "$TMPDIR" "$work/mnt" "$work/fs"
    chmod 1777 "$TMPDIR"

    bench_plain "$work" "$root loop"
    bench_passthrough "$work" "$root pass-through"
    for algorithm in $algorithms; do
        for build_name in $builds; do
            bench_volume "$work" "$build_name" "$algorithm" "$root $algorithm $build_name"
        done
    done
done

# The XTS thread pool over every processor this process may run on, as
# the FUSE server runs it.
while IFS=, read -r name bytes_per_second; do
    case $name in
        *XtsGostThreadPool*) pool_rate[GOST]=$(awk -v b="$bytes_per_second" 'BEGIN { printf "%d", b / 1048576 }') ;;
        *XtsGrasshopperThreadPool*) pool_rate[GRASSHOPPER]=$(awk -v b="$bytes_per_second" 'BEGIN { printf "%d", b / 1048576 }') ;;
    esac
done < <("$xts_bench" --benchmark_filter='Xts(Gost|Grasshopper)ThreadPool' --benchmark_format=csv 2> /dev/null \
    | awk -F, 'NR > 1 { print $1 "," $6 }')

field() { echo "${result[$1]}" | awk -v f="$2" '{ print $f }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

columns=("pass-through")
for algorithm in $algorithms; do
    for build_name in $builds; do columns+=("$algorithm $build_name"); done
done

echo
echo "fio on ext4, $size_mib MiB sequential (1 MiB blocks, O_DIRECT), ${random_seconds} s random (4 KiB, O_DIRECT, queue depth 32)."
echo "new: $build${other_build:+; other: $other_build}; processors: $(taskset -pc $$ | sed 's/.*: //') ($(nproc) usable);"
echo "in brackets: the ratio to the plain loop device; read-ahead of the loop devices: ${READ_AHEAD_KB:-default} KiB"
for root in $roots; do
    echo
    echo "container in $root ($(stat -f -c %T "$root"))"
    printf '%-24s %12s' "" "loop device"
    for column in "${columns[@]}"; do printf ' %20s' "$column"; done
    echo
    row=1
    for label in "sequential write MiB/s" "sequential read MiB/s" "random read IOPS" "random write IOPS"; do
        loop=$(field "$root loop" $row)
        printf '%-24s %12s' "$label" "$loop"
        for column in "${columns[@]}"; do
            value=$(field "$root $column" $row)
            printf ' %20s' "$value ($(ratio "$value" "$loop"))"
        done
        echo
        row=$((row + 1))
    done
    printf '%-24s %12s %20s' "fio --verify" "-" "-"
    for column in "${columns[@]:1}"; do printf ' %20s' "${verified[$root $column]}"; done
    echo
    printf '%-24s %12s %20s' "mount s" "-" "-"
    for column in "${columns[@]:1}"; do printf ' %20s' "${mount_seconds[$root $column]}"; done
    echo
    printf '%-24s %12s %20s' "wrong password s" "-" "-"
    for column in "${columns[@]:1}"; do printf ' %20s' "${refuse_seconds[$root $column]}"; done
    echo
done
echo
printf '%-24s' "XTS thread pool MiB/s"
for algorithm in $algorithms; do printf ' %s %s' "$algorithm" "${pool_rate[$algorithm]:-?}"; done
echo

# Targets, for the new build: sequential throughput at least 0.8 of the
# pass-through FUSE file's in this run (the same server without a cipher);
# random 4 KiB at least a quarter of the plain loop device's.
echo
failed=0
for root in $roots; do
    for algorithm in $algorithms; do
        key="$root $algorithm new"
        for row in 1 2 3 4; do
            name=$(echo "sequential-write sequential-read random-read random-write" | awk -v r=$row '{ print $r }')
            loop=$(field "$root loop" $row) passthrough=$(field "$root pass-through" $row) volume=$(field "$key" $row)
            if [ $row -le 2 ]; then
                target=$(awk -v p="$passthrough" 'BEGIN { printf "%d", 0.8 * p }')
            else
                target=$(awk -v l="$loop" 'BEGIN { printf "%d", l / 4 }')
            fi
            verdict=$([ "$volume" -ge "$target" ] && echo "met" || echo "NOT met")
            echo "$root $algorithm $name: $volume ($(ratio "$volume" "$passthrough") of the pass-through), target $target: $verdict"
        done
        [ "${verified[$key]}" = pass ] || failed=1
    done
done
[ $failed = 0 ] || { echo "$0: fio --verify failed" >&2; exit 1; }
