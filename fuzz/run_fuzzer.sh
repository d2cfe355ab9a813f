#!/bin/sh
# Runs one fuzzer for a fixed number of inputs, starting from its seed corpus.
# New inputs go to a scratch folder in the build tree, never into the repository's corpus.
# usage: run_fuzzer.sh <fuzzer> <seed corpus> <scratch folder> <artifact folder> <runs>
set -eu
fuzzer=$1 seeds=$2 work=$3 artifacts=$4 runs=$5
rm -rf "$work"
mkdir -p "$work" "$artifacts"
exec "$fuzzer" -runs="$runs" -seed=1 -max_len=4096 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/$(basename "$fuzzer")-" "$work" "$seeds"
