#!/usr/bin/env bash
# Runs one fuzz target for a bounded time: TARGET WORKDIR SEEDS SECONDS. New inputs stay in the
# build tree; a crash leaves its input in WORKDIR/artifacts and fails the test.
set -euo pipefail
target=$1 work=$2 seeds=$3 seconds=$4
mkdir -p "$work/corpus" "$work/artifacts"
exec "$target" "$work/corpus" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=1048576 -print_final_stats=1 -artifact_prefix="$work/artifacts/"
