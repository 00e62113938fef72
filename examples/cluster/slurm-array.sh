#!/bin/bash
# velmora-fill over a photo archive as a Slurm array job: each task of the
# array fills its shard of the photos (velmora-fill --shard auto reads
# SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT and SLURM_ARRAY_TASK_MIN).
#
#   sbatch examples/cluster/slurm-array.sh
#
# Resubmitting the same script after a cut-short run fills only what is
# missing (--skip-existing). The tasks' reports concatenate into one:
#   cat "$OUT"/reports/shard-*.jsonl > report.jsonl
#
#SBATCH --job-name=velmora-fill
#SBATCH --array=0-15
#SBATCH --cpus-per-task=8
#SBATCH --mem=8G
#SBATCH --time=02:00:00
#SBATCH --output=velmora-fill-%A_%a.log
set -euo pipefail

# Where the photos are, where the results go, and what to remove from each:
# here a date stamp in the same corner of every slide (or use --mask-dir with
# one mask a photo).
PHOTOS=${PHOTOS:-/shared/archive/slides}
OUT=${OUT:-/shared/archive/slides-filled}
SELECTION=(--rect 1650,1180,260,60)

mkdir -p "$OUT/reports"
exec velmora-fill "$PHOTOS" --recursive --out-dir "$OUT" "${SELECTION[@]}" \
    --shard auto --skip-existing --jobs "${SLURM_CPUS_PER_TASK:-8}" \
    --report "$OUT/reports/shard-${SLURM_ARRAY_TASK_ID}.jsonl" --quiet
