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
#   bench/mount-stress.sh crashes [BUILD_DIR [COUNT]]
#       COUNT (50) each of mounts, dismounts and creations (16 MiB, ext4),
#       beside the neighbour's mounts, each ended at a random moment with
#       every process of the program for its volume at once (the command's
#       process group, the server and its watcher, all stopped first, then
#       killed), as a crash or the out-of-memory killer ends them; then one
#       "-d VOLUME" (for a creation, of the new volume). Counts, per
#       operation, the kills that left anything and how many of those the
#       one dismount removed.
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
# Only in the temporary and mount directories given (by default those of
# the whole run).
leftovers() { # volume, [temporary directory, mount directory]
    local device process temporary=${2:-$TMPDIR} mounts=${3:-$work/mnt}
    for device in /sys/block/loop*; do
        case "$(cat "$device/loop/backing_file" 2> /dev/null)" in
            "$temporary"/*) echo "loop device ${device##*/}" ;;
        esac
    done
    awk -v temporary="$temporary/" -v mounts="$mounts/" 'index($2, temporary) == 1 || index($2, mounts) == 1 { print "mount " $2 }' /proc/self/mounts
    for process in /proc/[0-9]*; do
        ls -l "$process/fd" 2> /dev/null | grep -qF -- "-> $1" && echo "process ${process#/proc/}"
    done
    find "$temporary" "$mounts" -mindepth 1 -maxdepth 1 -printf 'directory %p\n' 2> /dev/null
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Ends the neighbour started as the first of the background jobs and counts
# what it lost into the failures.
stop_neighbour() {
    kill "${pids[0]}"
    wait "${pids[0]}"
    pids=()
    local rounds lost
    read -r rounds lost < "$work/neighbour" || { rounds=0; lost=1; }
    failures=$((failures + lost))
    echo "the neighbour's rounds beside them: $rounds, with its device or file lost: $lost; failures in all: $failures"
}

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
    echo "cycles: $count, of which dismounts refused while another namespace held the volume, then forced: $elsewhere"
    stop_neighbour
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

# Every process of the program for the volume, stopped at once and then
# killed: the command's session (started with setsid), the session of each
# process that holds the volume open (a server), and that of each process
# that shares a pipe with one (its watcher).
kill_all() { # command pid, volume
    local process sessions=" $1 " victims=() pipes="" own_session
    # The command stops at the moment chosen; the look for the others takes a while.
    kill -STOP -- "-$1" 2> /dev/null
    # Never this script's own: it may share a pipe with a command that has not yet left its session.
    own_session=$(awk '{ print $6 }' /proc/$$/stat)
    for process in /proc/[0-9]*; do
        if ls -l "$process/fd" 2> /dev/null | grep -qF -- "-> $2"; then
            sessions+="$(awk '{ print $6 }' "$process/stat" 2> /dev/null) "
            pipes+=$(ls -l "$process/fd" 2> /dev/null | grep -o 'pipe:\[[0-9]*\]' | sort -u)$'\n'
        fi
    done
    if [ -n "${pipes//$'\n'/}" ]; then
        for process in /proc/[0-9]*; do
            ls -l "$process/fd" 2> /dev/null | grep -qF -- "$(echo "$pipes" | grep .)" && sessions+="$(awk '{ print $6 }' "$process/stat" 2> /dev/null) "
        done
    fi
    for process in /proc/[0-9]*; do
        local session
        session=$(awk '{ print $6 }' "$process/stat" 2> /dev/null)
        [ -n "$session" ] && [ "$session" != "$own_session" ] || continue
        case "$sessions" in
            *" $session "*) victims+=("${process#/proc/}") ;;
        esac
    done
    # A command killed before it left this script's session is killed alone.
    kill -STOP "$1" 2> /dev/null
    victims+=("$1")
    [ ${#victims[@]} = 0 ] && return
    kill -STOP "${victims[@]}" 2> /dev/null
    kill -KILL "${victims[@]}" 2> /dev/null
    wait "$1" 2> /dev/null
}

# How long one run of the operation takes here, in milliseconds.
span_of() { # command...
    local start end
    start=$(date +%s%N)
    "$@" > /dev/null 2>&1
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
}

crash_run() { # operation, span, volume, run
    local operation=$1 span=$2 volume=$3 run=$4 pid left after
    case "$operation" in
        mount) setsid "$program" --non-interactive --protect-hidden=no -p "$password" -k "" "$volume" > /dev/null 2>&1 & ;;
        dismount)
            mount_volume "$volume" > /dev/null 2>&1 || { fail "$operation $run: mount before the dismount"; return; }
            setsid "$program" --non-interactive -d "$volume" > /dev/null 2>&1 & ;;
        create)
            rm -f "$volume"
            setsid "$program" --non-interactive --random-source="$work/random" -p "$password" -k "" --encryption="Gost Grasshopper" \
                --hash="GOST R 34.11-2012" --size=16777216 --filesystem=ext4 --create "$volume" > /dev/null 2>&1 & ;;
    esac
    pid=$!
    local moment=$((RANDOM % (span + 1)))
    sleep "$(printf '%d.%03d' $((moment / 1000)) $((moment % 1000)))"
    kill_all "$pid" "$volume"

    left=$(leftovers "$volume" "$TMPDIR" "$work/crash-mnt")
    [ -z "$left" ] && return
    crash_left=$((crash_left + 1))
    "$program" --non-interactive -d "$volume" > "$work/output" 2>&1
    after=$(leftovers "$volume" "$TMPDIR" "$work/crash-mnt")
    if [ -z "$after" ]; then
        crash_removed=$((crash_removed + 1))
    else
        fail "$operation $run: left after one -d: $(echo "$after" | tr '\n' ' ') ($(cat "$work/output"))"
        "$program" --non-interactive --force -d "$volume" > /dev/null 2>&1
    fi
}

crashes() {
    local count=$1 volume=$work/crashes.vrn operation span run crash_left crash_removed
    create "$volume" ext4 && create "$work/neighbour.vrn" ext4 || { fail "creation"; return; }
    neighbour &
    pids+=($!)
    # Directories of their own, apart from the neighbour's.
    local neighbour_tmp=$TMPDIR neighbour_prefix=$VARNHOLDE_MOUNT_PREFIX
    export TMPDIR=$work/crash-tmp VARNHOLDE_MOUNT_PREFIX=$work/crash-mnt/varnholde
    mkdir -p "$TMPDIR" "$work/crash-mnt"
    for operation in mount dismount create; do
        case "$operation" in
            mount) span=$(span_of mount_volume "$volume"); "$program" --non-interactive -d "$volume" > /dev/null 2>&1 ;;
            dismount) mount_volume "$volume" > /dev/null 2>&1; span=$(span_of "$program" --non-interactive -d "$volume") ;;
            create) span=$(span_of create "$work/created.vrn" ext4); rm -f "$work/created.vrn"; volume=$work/created.vrn ;;
        esac
        crash_left=0
        crash_removed=0
        for ((run = 1; run <= count; run++)); do
            crash_run "$operation" "$span" "$volume" "$run"
        done
        echo "$operation: $count killed with all their processes at random moments of ${span} ms; left anything: $crash_left;" \
            "removed by one -d: $crash_removed"
    done
    rm -f "$work/created.vrn"
    export TMPDIR=$neighbour_tmp VARNHOLDE_MOUNT_PREFIX=$neighbour_prefix
    stop_neighbour
}

case "$mode" in
    cycles) cycles "${3:-100}" ;;
    kills) kills "${3:-50}" ;;
    crashes) crashes "${3:-50}" ;;
    *) echo "usage: $0 cycles|kills|crashes [BUILD_DIR [COUNT]]" >&2; exit 2 ;;
esac

[ "$failures" = 0 ]
