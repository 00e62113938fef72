#!/bin/bash
# velmora-fill over a photo archive with GNU parallel: SHARDS shards, run on
# this machine or, with --sshloginfile, on the machines it lists (each needs
# velmora-fill and the same paths, such as a shared folder).
#
#   PHOTOS=slides OUT=slides-filled examples/cluster/parallel.sh
#
# The job log records every shard that ended; run the same line again after
# an interruption and --resume starts only the shards that did not end
# (--resume-failed also those that ended with failed photos), and
# --skip-existing passes over the photos they had finished.
#
# On one machine a single velmora-fill over the folder is the fastest way;
# shards on one machine share its cores (JOBS photos at once each).
set -euo pipefail

PHOTOS=${PHOTOS:-slides}
OUT=${OUT:-slides-filled}
SHARDS=${SHARDS:-4}
JOBS=${JOBS:-$(( $(nproc) / SHARDS > 0 ? $(nproc) / SHARDS : 1 ))}
mkdir -p "$OUT/reports"

# parallel's exit status is the number of shards that failed; the reports
# are gathered either way.
status=0
seq 0 $((SHARDS - 1)) | parallel --will-cite --joblog "$OUT/velmora-fill.joblog" --resume -j "$SHARDS" \
    velmora-fill "$PHOTOS" --recursive --out-dir "$OUT" --rect 1650,1180,260,60 \
    --shard {}/"$SHARDS" --jobs "$JOBS" --skip-existing --report "$OUT/reports/shard-{}.jsonl" --quiet || status=$?

cat "$OUT"/reports/shard-*.jsonl > "$OUT/report.jsonl"
exit "$status"
