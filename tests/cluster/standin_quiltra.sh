#!/usr/bin/env bash
# A stand-in for quiltra's three cluster modes, for testing the drivers in
# scripts/slurm and scripts/parallel. It keeps the contract the drivers rely
# on, on a toy "stack" (one line per part):
#   --plan N [--] OUTPUT INPUTDIR   a plan beside OUTPUT (.NAME.plan/), or 2
#   --part K OUTPUT                 part K's bytes, then its record; 0 at once
#                                   when the record is there already
#   --finish [--verify] OUTPUT      every record there: OUTPUT replaced in one
#                                   rename, the plan removed, 0; else the
#                                   missing parts on stderr, nothing changed, 1
# For the tests:
#   STANDIN_LOG=FILE       every start and end of a mode is appended to FILE
#   STANDIN_HANG_PARTS="K ..."  these parts hang (until killed) on their first
#                          run; the pid that hangs is written to FILE.hang.K
#   STANDIN_FAIL_PART=K    part K exits 1 on its first run
set -euo pipefail

log() {
    if [ -n "${STANDIN_LOG:-}" ]; then
        echo "$*" >>"$STANDIN_LOG"
    fi
}

plan_of() {
    echo "$(dirname -- "$1")/.$(basename -- "$1").plan"
}

mode=${1:-}
case $mode in
--plan)
    parts=$2
    shift 2
    [ "${1:-}" = "--" ] && shift
    output=$1 inputdir=$2
    if [ ! -d "$inputdir" ]; then
        echo "error on open input directory" # as the tool says it
        exit 2
    fi
    plan=$(plan_of "$output")
    rm -rf -- "$plan"
    mkdir -- "$plan"
    echo "$parts" >"$plan/parts"
    log "plan $parts"
    ;;
--part)
    part=$2 output=$3
    plan=$(plan_of "$output")
    if [ ! -f "$plan/parts" ]; then
        echo "quiltra: $output: no plan" >&2
        exit 2
    fi
    parts=$(cat "$plan/parts")
    if [ "$part" -ge "$parts" ]; then
        echo "quiltra: $output: part $part outside the plan's 0 to $((parts - 1))" >&2
        exit 2
    fi
    if [ -f "$plan/record.$part" ]; then
        log "part $part already done"
        exit 0
    fi
    log "part $part start"
    if [[ " ${STANDIN_HANG_PARTS:-} " == *" $part "* ]] && [ ! -e "$STANDIN_LOG.hang.$part" ]; then
        echo $$ >"$STANDIN_LOG.hang.$part.tmp"
        mv "$STANDIN_LOG.hang.$part.tmp" "$STANDIN_LOG.hang.$part"
        exec sleep 300
    fi
    if [ "${STANDIN_FAIL_PART:-}" = "$part" ] && [ ! -e "$STANDIN_LOG.fail.$part" ]; then
        touch "$STANDIN_LOG.fail.$part"
        log "part $part failed"
        exit 1
    fi
    echo "part $part of $parts" >"$plan/data.$part"
    touch "$plan/record.$part"
    log "part $part end"
    ;;
--finish)
    shift
    [ "${1:-}" = "--verify" ] && shift
    output=$1
    plan=$(plan_of "$output")
    if [ ! -f "$plan/parts" ]; then
        echo "quiltra: $output: no plan" >&2
        exit 2
    fi
    parts=$(cat "$plan/parts")
    missing=()
    for ((k = 0; k < parts; k++)); do
        [ -f "$plan/record.$k" ] || missing+=("$k")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "quiltra: $output: parts not done: ${missing[*]}" >&2
        log "finish refused"
        exit 1
    fi
    for ((k = 0; k < parts; k++)); do
        cat "$plan/data.$k"
    done >"$plan/staging"
    mv -- "$plan/staging" "$output"
    rm -rf -- "$plan"
    log "finish"
    ;;
*)
    echo "standin_quiltra: unknown mode: $mode" >&2
    exit 2
    ;;
esac
