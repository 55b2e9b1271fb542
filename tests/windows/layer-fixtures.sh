#!/usr/bin/env bash
# The drives of the file layer's suite, made on Linux before the suite runs
# under Wine:
#
#   layer-fixtures.sh DIR
#
# DIR/full is a tmpfs of 8 MiB, which the suite fills to make writes fail
# with a full drive; DIR/ro a read-only tmpfs that holds the file "kept".
# Mounting needs root: where it is refused, DIR/no-drives says why, and the
# suite skips the cases of these drives. wine-prefix.sh unmounts them.
set -uo pipefail
dir=$1
mkdir -p "$dir/full" "$dir/ro"
why=$dir/no-drives
if mount -t tmpfs -o size=8m,mode=1777 tmpfs "$dir/full" 2>"$why" &&
  mount -t tmpfs -o size=64k,mode=1777 tmpfs "$dir/ro" 2>"$why" &&
  printf 'kept' >"$dir/ro/kept" 2>"$why" &&
  mount -o remount,ro "$dir/ro" 2>"$why"; then
  rm -f "$why"
elif [ ! -s "$why" ]; then
  echo "cannot mount a tmpfs" >"$why"
fi
exit 0
