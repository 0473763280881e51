#!/usr/bin/env bash
# Reads a built program the way a distribution's checks do and fails when a
# protection is missing: a position-independent executable, relocations
# read-only and bound at start (full RELRO), the stack protector and the
# fortified C library functions in use, and a stack that cannot execute.
# Usage: check-hardening.sh PROGRAM
set -euo pipefail

program=${1:?usage: $0 PROGRAM}
[ -f "$program" ] || { echo "no such program: $program" >&2; exit 2; }

headers=$(readelf -W --file-header "$program")
segments=$(readelf -W --program-headers "$program")
dynamic=$(readelf -W --dynamic "$program")
symbols=$(readelf -W --dyn-syms "$program")

failed=0
check() {
    local what=$1; shift
    if "$@"; then
        echo "ok      $what"
    else
        echo "MISSING $what" >&2
        failed=1
    fi
}

check "position-independent executable" \
    grep -qE 'Type:[[:space:]]+DYN' <<<"$headers"
check "position-independent executable (PIE flag)" \
    grep -qE 'FLAGS_1.*\bPIE\b' <<<"$dynamic"
check "relocations read-only after start (GNU_RELRO)" \
    grep -qE '^[[:space:]]*GNU_RELRO' <<<"$segments"
check "immediate binding (BIND_NOW)" \
    grep -qE '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic"
check "stack protector (__stack_chk_fail)" \
    grep -qE '\b__stack_chk_fail\b' <<<"$symbols"
check "fortified functions (__*_chk)" \
    grep -qE '\b__[a-z0-9_]+_chk(@|\b)' <<<"$(grep -v __stack_chk_fail <<<"$symbols")"
check "stack not executable (GNU_STACK without E)" \
    grep -qE '^[[:space:]]*GNU_STACK([[:space:]]+0x[0-9a-f]+){5}[[:space:]]+RW[[:space:]]' <<<"$segments"

exit "$failed"
