#!/usr/bin/env bash
# Stitches one stack with a Slurm job array: plans it here (the check pass of
# every tile, the staging file beside OUTPUT), submits the N parts as an array
# (quiltra-array.sbatch) and the finish (quiltra-finish.sbatch) as a job that
# starts once every part has succeeded and is dropped if one fails. It only
# submits; the jobs run, and may be watched, as any other (squeue, sacct).
set -euo pipefail

usage() {
    cat <<'USAGE'
Usage: quiltra-submit.sh [OPTION]... PARTS OUTPUT INPUTDIR [X_SIZE Y_SIZE OVERLAP]
       quiltra-submit.sh -r [OPTION]... PARTS OUTPUT

Plans OUTPUT in PARTS parts (quiltra --plan), submits the parts as the job
array 0 to PARTS-1 and the finish as a job that depends on it (afterok).

  -a ARG     an option for sbatch, for the parts and the finish (repeatable),
             for example -a --partition=long -a --time=2:00:00
  -A ARG     an option for sbatch, for the parts only (repeatable), for
             example -A --cpus-per-task=8 -A --mem=4G; -A --array=0-15%4
             runs at most 4 at a time, -r -A --array=3,7 just parts 3 and 7
             (the last --array counts)
  -o OPTION  an option for quiltra --plan (repeatable)
  -v         the finish re-reads the staging file against the parts'
             checksums first (quiltra --finish --verify)
  -r         resubmit the parts and the finish of a plan made before, without
             planning again: parts already done exit at once
  -h         this help

OUTPUT should lie on a file system every node mounts; it is passed to the jobs
as an absolute path. The jobs get this environment (sbatch's default); the
quiltra they run is $QUILTRA (default: quiltra on PATH).
USAGE
}

die() {
    echo "quiltra-submit: $*" >&2
    exit 2
}

here=$(cd "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
quiltra=${QUILTRA:-quiltra}
both_args=()
array_args=()
plan_args=()
finish_args=()
resume=0
while getopts ":a:A:o:vrh" opt; do
    case $opt in
    a) both_args+=("$OPTARG") ;;
    A) array_args+=("$OPTARG") ;;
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
[ -n "$output" ] || die "OUTPUT is empty"
command -v sbatch >/dev/null || die "sbatch not found: this runs where Slurm jobs are submitted"
case $output in
/*) ;;
*) output=$PWD/$output ;;
esac

if [ $resume -eq 0 ]; then
    # The plan's messages and refusals are quiltra's own; its status is ours.
    status=0
    "$quiltra" --plan "$parts" "${plan_args[@]}" -- "$output" "$@" || status=$?
    if [ $status -ne 0 ]; then
        echo "quiltra-submit: quiltra --plan ended with status $status; nothing submitted" >&2
        exit $status
    fi
fi

# The same submission without the plan, for a retry.
resubmit=$(printf '%q' "$0")
for arg in "${both_args[@]}"; do resubmit+=" -a $(printf '%q' "$arg")"; done
for arg in "${array_args[@]}"; do resubmit+=" -A $(printf '%q' "$arg")"; done
[ ${#finish_args[@]} -eq 0 ] || resubmit+=" -v"
resubmit+=" -r $parts $(printf '%q' "$output")"
array=$(sbatch --parsable --array=0-$((parts - 1)) --requeue "${both_args[@]}" "${array_args[@]}" \
    "$here/quiltra-array.sbatch" "$output") ||
    die "sbatch refused the parts; the plan is kept: fix the cause, then run $resubmit"
array=${array%%;*}
finish=$(sbatch --parsable --dependency=afterok:"$array" --kill-on-invalid-dep=yes "${both_args[@]}" \
    "$here/quiltra-finish.sbatch" "${finish_args[@]}" "$output") ||
    die "sbatch refused the finish of parts job $array; once they are done, submit it with:" \
        "sbatch --dependency=afterok:$array --kill-on-invalid-dep=yes $here/quiltra-finish.sbatch $output"
finish=${finish%%;*}

echo "quiltra-submit: parts: job $array"
echo "quiltra-submit: finish: job $finish, once every part has succeeded"
echo "quiltra-submit: if a part fails, the finish is dropped; retry with: $resubmit"
