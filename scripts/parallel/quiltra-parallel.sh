#!/usr/bin/env bash
# Stitches one stack in PARTS parts run by GNU parallel, on this machine or on
# a few over ssh: quiltra --plan, then every quiltra --part at most JOBS at a
# time, then quiltra --finish once all of them have succeeded.
set -euo pipefail

usage() {
    cat <<'USAGE'
Usage: quiltra-parallel.sh [OPTION]... PARTS OUTPUT INPUTDIR [X_SIZE Y_SIZE OVERLAP]
       quiltra-parallel.sh -r [OPTION]... PARTS OUTPUT

Plans OUTPUT in PARTS parts (quiltra --plan), runs parts 0 to PARTS-1 with
GNU parallel (quiltra --part K OUTPUT) and, when every part has succeeded,
the finish (quiltra --finish OUTPUT). Its exit status is the finish's (5 when
a part met damaged rows), the plan's if that failed, and 1 when a part failed:
then the plan is kept and -r runs the parts not done, and the finish.

  -j JOBS    parts at a time (default: one per CPU of this machine)
  -a ARG     an option for parallel (repeatable), for example
             -a --sshlogin=node1,node2 (OUTPUT then on a file system both
             mount, and quiltra at the same path on each)
  -o OPTION  an option for quiltra --plan (repeatable)
  -v         the finish re-reads the staging file against the parts'
             checksums first (quiltra --finish --verify)
  -r         run the parts and the finish of a plan made before, without
             planning again: parts already done exit at once
  -h         this help

The quiltra to run is $QUILTRA (default: quiltra on PATH).
USAGE
}

die() {
    echo "quiltra-parallel: $*" >&2
    exit 2
}

quiltra=${QUILTRA:-quiltra}
jobs=""
parallel_args=()
plan_args=()
finish_args=()
resume=0
while getopts ":j:a:o:vrh" opt; do
    case $opt in
    j) jobs=$OPTARG ;;
    a) parallel_args+=("$OPTARG") ;;
    o) plan_args+=("$OPTARG") ;;
    v) finish_args+=(--verify) ;;
    r) resume=1 ;;
    h)
        usage
        exit 0
        ;;
    :) die "option -$OPTARG needs an argument (-h for help)" ;;
    *) die "unknown option -$OPTARG (-h for help)" ;;
    esac
done
shift $((OPTIND - 1))

if [ $resume -eq 1 ]; then
    [ $# -eq 2 ] || die "-r takes PARTS OUTPUT (-h for help)"
else
    [ $# -eq 3 ] || [ $# -eq 6 ] || die "PARTS OUTPUT INPUTDIR [X_SIZE Y_SIZE OVERLAP] expected (-h for help)"
fi
parts=$1
output=$2
shift 2
[[ $parts =~ ^[1-9][0-9]*$ ]] || die "PARTS must be a positive whole number, not '$parts'"
[ -z "$jobs" ] || [[ $jobs =~ ^[1-9][0-9]*$ ]] || die "JOBS must be a positive whole number, not '$jobs'"
[ -n "$output" ] || die "OUTPUT is empty"
command -v parallel >/dev/null || die "GNU parallel not found (Debian: apt-get install parallel)"
# Absolute, so that it names the same file wherever parallel runs a part.
case $output in
/*) ;;
*) output=$PWD/$output ;;
esac

if [ $resume -eq 0 ]; then
    status=0
    "$quiltra" --plan "$parts" "${plan_args[@]}" -- "$output" "$@" || status=$?
    if [ $status -ne 0 ]; then
        echo "quiltra-parallel: quiltra --plan ended with status $status; no part run" >&2
        exit $status
    fi
fi

joblog=$(mktemp "${TMPDIR:-/tmp}/quiltra-parallel.XXXXXX")
trap 'rm -f -- "$joblog"' EXIT
# -q: quiltra and OUTPUT are passed as they are, not read by a shell.
status=0
parallel -q --joblog "$joblog" ${jobs:+-j "$jobs"} "${parallel_args[@]}" \
    "$quiltra" --part {} "$output" ::: $(seq 0 $((parts - 1))) || status=$?
# The joblog's lines are numbered from 1 in the order of the arguments, 0 first.
failed=$(awk -F'\t' 'NR > 1 && ($7 != 0 || $8 != 0) { printf "%s%d", sep, $1 - 1; sep = "," }' "$joblog")
ran=$(awk 'NR > 1' "$joblog" | wc -l)
if [ $status -ne 0 ] || [ -n "$failed" ] || [ "$ran" -ne "$parts" ]; then
    echo "quiltra-parallel: parts failed: ${failed:-(parallel ended with status $status)}; the plan is kept" >&2
    retry=$(printf '%q' "$0")
    [ -z "$jobs" ] || retry+=" -j $jobs"
    for arg in "${parallel_args[@]}"; do retry+=" -a $(printf '%q' "$arg")"; done
    [ ${#finish_args[@]} -eq 0 ] || retry+=" -v"
    retry+=" -r $parts $(printf '%q' "$output")"
    echo "quiltra-parallel: once the cause is fixed, run the rest with: $retry" >&2
    exit 1
fi
exec "$quiltra" --finish "${finish_args[@]}" "$output"
