#!/bin/bash
# Converts a FLAC library on a Slurm cluster: one array task a shard of the library, each shard
# the files whose path hashes to its number (mediaconv --shard K/N). Submit it once:
#   sbatch docs/cluster/convert-library.sbatch
# resubmit only the tasks that failed (their shards start again and skip what is complete):
#   sbatch --array=3,7 docs/cluster/convert-library.sbatch
#SBATCH --job-name=mediaconv
#SBATCH --array=0-15
#SBATCH --cpus-per-task=4
#SBATCH --output=mediaconv-%A_%a.log
set -euo pipefail

# N, the number of shards, is fixed here and equals --array's range above. It is not read from
# SLURM_ARRAY_TASK_COUNT, which counts only the tasks of a resubmission.
N=16

LIB=${LIB:-/srv/music/flac}        # the library, walked for *.flac
OUT=${OUT:-/srv/music/wav}         # its mirror
REPORTS=${REPORTS:-reports}        # one JSON Lines report a shard
MEDIACONV=${MEDIACONV:-mediaconv}

mkdir -p "$REPORTS"
exec "$MEDIACONV" convert -q -r "$LIB" -d "$OUT" --shard "$SLURM_ARRAY_TASK_ID/$N" --skip-existing \
  --report "$REPORTS/$SLURM_ARRAY_TASK_ID.jsonl" -j "${SLURM_CPUS_PER_TASK:-1}"
