#!/usr/bin/env bash
# build_and_run.sh PROJECT_DIR PREFIX SCRATCH: builds the consumer project in PROJECT_DIR against the
# client library installed under PREFIX, checks that it got only the language level from the package,
# and runs it on a fresh folder, with no data folder named anywhere.
set -euo pipefail
source_dir=$1
prefix=$2
scratch=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$source_dir" -B "$scratch/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure"; }
cmake --build "$scratch/build" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "build"; }
commands=$(cat "$scratch/build/compile_commands.json")
grep -q -- '-std=\(gnu\|c\)++20' <<<"$commands" || fail "the consumer is not compiled as C++20"
for leak in -Wall -fsanitize TOVU_SDK_DATA_DIR; do
  if grep -qF -- "$leak" <<<"$commands"; then fail "the consumer is compiled with $leak"; fi
done
(cd "$scratch" && env -u TOVU_CONFIG_DIR "$scratch/build/tovu_sdk_consumer" "$scratch/profile") || fail "the consumer failed"
[ -f "$scratch/profile/data/tovu_shared.db" ] || fail "the consumer made no database in its folder"
