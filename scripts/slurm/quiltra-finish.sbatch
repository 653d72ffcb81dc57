#!/bin/bash
# The finish of a stack whose parts ran as quiltra-array.sbatch: runs
# `quiltra --finish [--verify] OUTPUT`, which renames the staging file over
# OUTPUT once every part's record is there. Submit it to start after the
# array has succeeded, and to be dropped when a part has failed:
#
#   sbatch --dependency=afterok:ARRAY_JOB_ID --kill-on-invalid-dep=yes \
#       quiltra-finish.sbatch /shared/stacks/stack.tif
#
# Its exit status is quiltra's: 5 when a part met damaged rows (listed in the
# job's output). The quiltra to run is $QUILTRA (default: quiltra on PATH).
#
#SBATCH --job-name=quiltra-finish
#SBATCH --output=quiltra-finish-%j.out
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: sbatch quiltra-finish.sbatch [--verify] OUTPUT" >&2
    exit 2
fi
exec "${QUILTRA:-quiltra}" --finish "$@"
