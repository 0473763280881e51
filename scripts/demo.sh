#!/usr/bin/env bash
# Shows the program's main job through its scripted interface: a small
# container volume is created in a new temporary directory, mounted, a file
# is written into it and read back, the volume is listed and dismounted, and
# everything made is removed. Run as root (mounting needs it):
#
#   scripts/demo.sh [BUILD_DIR]
#
# The volume is opened with a new random keyfile and an empty password, so
# that no secret ever stands in an argument list. Nothing stays mounted or
# attached, also when a step fails.
set -euo pipefail

program=$(cd "${1:-build}" && pwd)/varnholde
[ -x "$program" ] || { echo "$0: $program not found; build first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "$0: run as root" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/varnholde-demo-XXXXXX")
volume=$work/volume.vrn
keyfile=$work/keyfile
mount_directory=$work/mounted
mkdir "$mount_directory"

step() {
    printf '\n== %s\n' "$*"
}

run() {
    printf '$ varnholde'
    printf ' %q' "$@"
    printf '\n'
    "$program" "$@"
}

cleanup() {
    status=$?
    if "$program" --non-interactive -l "$volume" > /dev/null 2>&1; then
        "$program" --non-interactive -d "$volume" || true
    fi
    if mountpoint -q "$mount_directory" || "$program" --non-interactive -l "$volume" > /dev/null 2>&1; then
        echo "$0: the volume is still mounted; $work is left in place" >&2
    else
        rm -rf "$work"
    fi
    [ "$status" = 0 ] && printf '\nDone: nothing is left mounted, and %s is gone.\n' "$work"
    exit "$status"
}
trap cleanup EXIT

# The program mixes this into its random pool instead of asking for typed characters.
head -c 320 /dev/urandom > "$work/random-source"

step "A new keyfile of random bytes"
run --non-interactive --random-source="$work/random-source" --create-keyfile "$keyfile"

step "A 16 MiB container volume: GOST R 34.12-2015 in XTS, header key by PBKDF2-HMAC-Whirlpool, ext3"
run --non-interactive --random-source="$work/random-source" -p "" -k "$keyfile" \
    --encryption="Gost Grasshopper" --hash=Whirlpool --size=$((16 * 1024 * 1024)) --create "$volume"

step "Mounting it on $mount_directory"
run --non-interactive -p "" -k "$keyfile" --protect-hidden=no "$volume" "$mount_directory"

step "Writing a file into it and reading it back"
echo "Hello from inside an encrypted volume." > "$mount_directory/hello.txt"
cat "$mount_directory/hello.txt"

step "Listing the mounted volumes"
run --non-interactive -l "$volume"
run --non-interactive -v -l "$volume"

step "Dismounting it"
run --non-interactive -d "$volume"
