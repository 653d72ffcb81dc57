#!/bin/bash
# The parts of a stack planned with `quiltra --plan N OUTPUT INPUTDIR ...`,
# as a Slurm job array of N tasks, 0 to N-1; task K runs
# `quiltra --part K OUTPUT`. quiltra-submit.sh plans, submits this and the
# finish; by hand:
#
#   sbatch --array=0-7 quiltra-array.sbatch /shared/stacks/stack.tif
#
# OUTPUT is best given as an absolute path on a file system every node
# mounts. A part whose record is already there exits 0 at once, so running the
# whole array again retries just the parts that did not finish. A part that
# met damaged rows exits 0 too (the finish reports the damage); any other
# failure ends the task non-zero, and a finish submitted with afterok never
# runs. The quiltra to run is $QUILTRA (default: quiltra on PATH).
#
#SBATCH --job-name=quiltra-part
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=quiltra-part-%A_%a.out
set -euo pipefail

if [ $# -ne 1 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
    echo "usage: sbatch --array=0-(N-1) quiltra-array.sbatch OUTPUT" >&2
    exit 2
fi
exec "${QUILTRA:-quiltra}" --part "$SLURM_ARRAY_TASK_ID" "$1"
