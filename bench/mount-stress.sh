#!/bin/bash
# Mounts of the built program beside other mounting work, as the figures
# for mounts and loop devices known by what they are are taken:
#
#   bench/mount-stress.sh cycles [BUILD_DIR [COUNT]]
#       COUNT (100) mount, write, read back and dismount cycles of one
#       volume, while a second loop beside it mounts a volume of its own
#       and checks, for as long as it is mounted, that its loop device
#       stays bound to its own image and its file reads back. Whatever
#       else the machine mounts meanwhile goes on as it does.
#   bench/mount-stress.sh kills [BUILD_DIR [COUNT]]
#       COUNT (50) mounts, every other one with a filesystem, each killed
#       with its whole process group at a random moment of the mount; then
#       "-l" and "-d VOLUME", and a look for anything of the volume left.
#
# Run as root. Everything goes to a new directory under /var/tmp (its own
# TMPDIR and mount prefix), removed at the end; nothing of anyone else is
# touched. Prints one line per failure and the counts at the end; the exit
# status is 1 when anything failed.
#
# PRIVATE_NAMESPACE=1 runs it all in a mount namespace of its own: the loop
# devices are still the machine's, taken and freed beside everyone else's,
# but the mounts are out of reach of other programs that act on a mount by
# its name, and out of their namespaces.
set -uo pipefail

if [ -n "${PRIVATE_NAMESPACE:-}" ] && [ -z "${VARNHOLDE_STRESS_NAMESPACE:-}" ]; then
    export VARNHOLDE_STRESS_NAMESPACE=1
    exec unshare --mount --propagation private -- "$0" "$@"
fi

mode=${1:-}
build=$(cd "${2:-build}" && pwd)
program=$build/varnholde
[ "$(id -u)" = 0 ] || { echo "$0: run as root" >&2; exit 1; }
[ -x "$program" ] || { echo "$0: $program not found" >&2; exit 1; }

work=$(mktemp -d /var/tmp/varnholde-stress.XXXXXX)
export TMPDIR=$work/tmp VARNHOLDE_MOUNT_PREFIX=$work/mnt/varnholde HOME=$work/home
mkdir -p "$TMPDIR" "$work/mnt" "$HOME"
password="stress password"
head -c 320 /dev/urandom > "$work/random"
pids=()

cleanup() {
    local pid volume
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; wait "$pid" 2> /dev/null; done
    for volume in "$work"/*.vrn; do "$program" --non-interactive --force -d "$volume" > /dev/null 2>&1; done
    rm -rf "$work"
}
trap cleanup EXIT

create() { # volume, filesystem
    "$program" --non-interactive --random-source="$work/random" -p "$password" -k "" --encryption="Gost Grasshopper" \
        --hash="GOST R 34.11-2012" --size=16777216 --filesystem="$2" --create "$1" > /dev/null
}

mount_volume() { # volume, [options...]
    local volume=$1
    shift
    "$program" --non-interactive --protect-hidden=no -p "$password" -k "" "$@" "$volume"
}

# "slot: path device mount point" of a volume mounted now, or nothing.
listed() { "$program" --non-interactive -l "$1" 2> /dev/null; }

# What of the volume stays: its loop devices, mounts in the work directory,
# processes that hold it open, directories left in the temporary and mount
# directories.
leftovers() { # volume
    local device process
    for device in /sys/block/loop*; do
        case "$(cat "$device/loop/backing_file" 2> /dev/null)" in
            "$work"/*) echo "loop device ${device##*/}" ;;
        esac
    done
    awk -v work="$work/" 'index($2, work) == 1 { print "mount " $2 }' /proc/self/mounts
    for process in /proc/[0-9]*; do
        ls -l "$process/fd" 2> /dev/null | grep -qF -- "-> $1" && echo "process ${process#/proc/}"
    done
    find "$TMPDIR" "$work/mnt" -mindepth 1 -maxdepth 1 -printf 'directory %p\n'
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The neighbour: mounts its volume, checks it while mounted, dismounts it.
neighbour() {
    local volume=$work/neighbour.vrn mounted device mount_point image bound content rounds=0 lost=0
    trap 'echo "$rounds $lost" > "$work/neighbour"; exit 0' TERM
    while :; do
        mount_volume "$volume" > /dev/null 2>&1 || { sleep 0.1; continue; }
        mounted=$(listed "$volume")
        device=$(echo "$mounted" | awk '{ print $3 }')
        mount_point=$(echo "$mounted" | awk '{ print $4 }')
        image=$(cat "/sys/block/${device##*/}/loop/backing_file" 2> /dev/null)
        echo "neighbour $rounds" > "$mount_point/file" && sync
        for _ in 1 2 3 4 5; do
            bound=$(cat "/sys/block/${device##*/}/loop/backing_file" 2> /dev/null)
            content=$(cat "$mount_point/file" 2> /dev/null)
            if [ "${image#"$TMPDIR"/}" = "$image" ] || [ "$bound" != "$image" ] || [ "$content" != "neighbour $rounds" ]; then
                echo "FAIL: neighbour round $rounds: its device $device, bound at the mount to \"$image\", is bound to \"$bound\"; its file reads \"$content\""
                lost=$((lost + 1))
                break
            fi
            sleep 0.05
        done
        "$program" --non-interactive -d "$volume" > /dev/null 2>&1 || "$program" --non-interactive --force -d "$volume" > /dev/null 2>&1
        rounds=$((rounds + 1))
    done
}

cycles() {
    local count=$1 volume=$work/cycles.vrn cycle mount_point elsewhere=0
    create "$volume" ext4 && create "$work/neighbour.vrn" ext4 || { fail "creation"; return; }
    neighbour &
    pids+=($!)
    for ((cycle = 1; cycle <= count; cycle++)); do
        mount_volume "$volume" > /dev/null 2> "$work/error" || { fail "cycle $cycle: mount: $(cat "$work/error")"; continue; }
        mount_point=$(listed "$volume" | awk '{ print $4 }')
        head -c 1048576 /dev/urandom > "$work/data"
        cp "$work/data" "$mount_point/data" && sync && cmp -s "$work/data" "$mount_point/data" || fail "cycle $cycle: write and read back"
        # A namespace started meanwhile elsewhere on the machine may hold a
        # copy of the volume: refused, as it should be, and then forced.
        if ! "$program" --non-interactive -d "$volume" 2> "$work/error"; then
            if grep -q "is in use in another mount namespace" "$work/error"; then
                elsewhere=$((elsewhere + 1))
                "$program" --non-interactive --force -d "$volume" 2> "$work/error" || fail "cycle $cycle: forced dismount: $(cat "$work/error")"
            else
                fail "cycle $cycle: dismount: $(cat "$work/error")"
                "$program" --non-interactive --force -d "$volume" > /dev/null 2>&1
            fi
        fi
    done
    kill "${pids[0]}"
    wait "${pids[0]}"
    pids=()
    local rounds lost
    read -r rounds lost < "$work/neighbour" || { rounds=0; lost=1; }
    failures=$((failures + lost))
    echo "cycles: $count, of which dismounts refused while another namespace held the volume, then forced: $elsewhere;" \
        "the neighbour's rounds beside them: $rounds, with its device or file lost: $lost; failures in all: $failures"
}

kills() {
    local count=$1 volume=$work/kills.vrn kill_point pid listing left stranded=0 listed_count=0 options
    create "$volume" ext4 || { fail "creation"; return; }

    # The longest a mount takes here: the kills fall anywhere in it.
    local start end
    start=$(date +%s%N)
    mount_volume "$volume" > /dev/null && "$program" --non-interactive -d "$volume"
    end=$(date +%s%N)
    local span_ms=$(( (end - start) / 1000000 ))

    for ((kill_point = 1; kill_point <= count; kill_point++)); do
        options=()
        [ $((kill_point % 2)) = 0 ] && options=(--filesystem=none)
        setsid "$program" --non-interactive --protect-hidden=no -p "$password" -k "" "${options[@]}" "$volume" > /dev/null 2>&1 &
        pid=$!
        sleep "$(printf '0.%03d' $((RANDOM % (span_ms > 999 ? 999 : span_ms + 1))))"
        kill -KILL -- "-$pid" 2> /dev/null
        wait "$pid" 2> /dev/null

        listing=$(listed "$volume")
        [ -n "$listing" ] && listed_count=$((listed_count + 1))
        "$program" --non-interactive -d "$volume" > /dev/null 2>&1
        left=$(leftovers "$volume")
        if [ -n "$left" ]; then
            stranded=$((stranded + 1))
            fail "kill $kill_point: left after -d: $(echo "$left" | tr '\n' ' ') (listed as: $listing)"
            "$program" --non-interactive --force -d "$volume" > /dev/null 2>&1
        fi
    done
    echo "kill points: $count (mount span ${span_ms} ms), listed after the kill: $listed_count, left that -d could not remove: $stranded"
}

case "$mode" in
    cycles) cycles "${3:-100}" ;;
    kills) kills "${3:-50}" ;;
    *) echo "usage: $0 cycles|kills [BUILD_DIR [COUNT]]" >&2; exit 2 ;;
esac

[ "$failures" = 0 ]
