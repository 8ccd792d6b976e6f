#!/usr/bin/env bash
# Runs the fuzz targets built in a build directory, one after the other.
#
#   run.sh BUILD_DIR check SECONDS [TARGET...]
#       Each target replays a temporary copy of its seed corpus (tests/fuzz/corpus/<target>/),
#       then fuzzes for SECONDS; new inputs go into the copy, so the tree is never written.
#       Fails when any target reports a crash, a sanitizer error, a timeout or a leak.
#   run.sh BUILD_DIR explore SECONDS [TARGET...]
#       Each target fuzzes for SECONDS from its seeds and from BUILD_DIR/corpus/<target>/, which
#       keeps what it finds from one run to the next.
#
# Either way a line per target gives its runs and executions per second. Full logs go to
# BUILD_DIR/logs/<target>.log and inputs that fail to BUILD_DIR/artifacts/<target>-*.
set -uo pipefail

die() { printf 'fuzz: error: %s\n' "$*" >&2; exit 2; }

[ $# -ge 3 ] || die "usage: $0 BUILD_DIR check|explore SECONDS [TARGET...]"
build=$(cd "$1" && pwd) || die "no build directory: $1"
mode=$2
seconds=$3
shift 3
case "$mode" in check | explore) ;; *) die "mode must be check or explore, not '$mode'" ;; esac
case "$seconds" in '' | *[!0-9]*) die "SECONDS must be a whole number, not '$seconds'" ;; esac

here=$(cd "$(dirname "$0")" && pwd)
seeds=$here/corpus
if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for source in "$here"/fuzz_*.cpp; do
        name=$(basename "$source" .cpp)
        targets+=("${name#fuzz_}")
    done
fi

mkdir -p "$build/logs" "$build/artifacts"
scratch=$(mktemp -d)
# The targets' own scratch files (fuzz_support.hpp), in memory when possible; removed here even
# when a target crashed and could not remove its own.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    VANTREL_FUZZ_TMPDIR=$(mktemp -d -p /dev/shm vantrel-fuzz-run-XXXXXX)
else
    VANTREL_FUZZ_TMPDIR=$scratch/files
    mkdir -p "$VANTREL_FUZZ_TMPDIR"
fi
export VANTREL_FUZZ_TMPDIR
trap 'rm -rf "$scratch" "$VANTREL_FUZZ_TMPDIR"' EXIT

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# A hang fails the run (-timeout, seconds per input), as does a runaway allocation.
common=(-timeout=10 -rss_limit_mb=2048 -max_total_time="$seconds" -print_final_stats=1)

failed=()
for name in "${targets[@]}"; do
    binary=$build/tests/fuzz/fuzz_$name
    [ -x "$binary" ] || die "no fuzz target $binary (build $build first)"
    [ -d "$seeds/$name" ] || die "no seed corpus $seeds/$name"
    log=$build/logs/$name.log
    if [ "$mode" = check ]; then
        corpus=$scratch/$name
        cp -R "$seeds/$name" "$corpus"
        dirs=("$corpus")
    else
        corpus=$build/corpus/$name
        mkdir -p "$corpus"
        dirs=("$corpus" "$seeds/$name")
    fi
    "$binary" "${common[@]}" -artifact_prefix="$build/artifacts/$name-" "${dirs[@]}" >"$log" 2>&1
    status=$?
    # libFuzzer's last status line: "#<runs> DONE cov: ... corp: <n>/<size> ... exec/s: <n> ...".
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)
    runs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$done_line")
    rate=$(sed -nE 's/.*exec\/s: ([0-9]+).*/\1/p' <<<"$done_line")
    entries=$(sed -nE 's/.*corp: ([0-9]+)\/.*/\1/p' <<<"$done_line")
    if [ "$status" -eq 0 ] && [ -n "$done_line" ]; then
        printf 'fuzz %-12s ok      %9s runs in %ss, %7s exec/s, corpus %s\n' \
            "$name" "$runs" "$seconds" "$rate" "$entries"
    else
        printf 'fuzz %-12s FAILED  (exit %s); log %s\n' "$name" "$status" "$log"
        tail -n 60 "$log" | sed 's/^/    /'
        failed+=("$name")
    fi
done

if [ "${#failed[@]}" -gt 0 ]; then
    printf 'fuzz: failed: %s (inputs in %s/artifacts)\n' "${failed[*]}" "$build"
    exit 1
fi
