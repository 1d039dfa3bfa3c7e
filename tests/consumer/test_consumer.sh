#!/usr/bin/env bash
# test_consumer.sh SOURCE_DIR BUILD_DIR: installs the built tree into a scratch prefix, builds the
# consumer project against it and runs it; then adds the project as another project's subdirectory
# and checks that none of its tests or benchmarks become targets there.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The -dev package's files alone: no shipped data folder, so the library must carry what it needs.
prefix=$scratch/prefix
cmake --install "$build_dir" --prefix "$prefix" --component dev >"$scratch/install.log"
[ ! -e "$prefix/share/tovu" ] || fail "the dev component installs the programs' data folder"

# Only the language level reaches a consumer, never this project's warnings or sanitizers.
targets=$(find "$prefix" -path '*/cmake/TovuClientSDK/TovuClientSDKTargets*.cmake' -exec cat {} +)
[ -n "$targets" ] || fail "no exported targets under $prefix"
for leak in tovu_config -Wall -Wextra -fsanitize "$source_dir" "$build_dir"; do
  if grep -qF -- "$leak" <<<"$targets"; then fail "the exported targets carry $leak"; fi
done

# The example as installed, outside the source tree.
example=$prefix/share/doc/tovu-workspace-dev/examples/consumer
[ -f "$example/main.cpp" ] && [ -f "$example/CMakeLists.txt" ] || fail "the example module is not installed"
bash "$(dirname "$0")/build_and_run.sh" "$example" "$prefix" "$scratch"

# As a subdirectory: the libraries and the tovu:: names, without the tests and benchmarks.
mkdir -p "$scratch/parent"
cat >"$scratch/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES C CXX)
add_subdirectory("$source_dir" tovu)
add_executable(parent_module "$source_dir/tests/consumer/main.cpp")
target_link_libraries(parent_module PRIVATE tovu::client_sdk tovu::orvix_module tovu::common)
CMAKE
cmake -S "$scratch/parent" -B "$scratch/parent-build" -G Ninja -DTOVU_BUILD_GUI=OFF >"$scratch/parent.log" 2>&1 \
  || { cat "$scratch/parent.log"; fail "configure as a subdirectory"; }
listed=$(ninja -C "$scratch/parent-build" -t targets all)
grep -q '^parent_module:' <<<"$listed" || fail "the parent's program is not a target"
grep -q '^tovu_client_sdk:' <<<"$listed" || fail "the client library is not a target of the parent"
unwanted='(^|/)(tovu_[a-z_]*tests|bench_[a-z_]+|tovu_test_support)(:| )'
if grep -Eq "$unwanted" <<<"$listed"; then
  fail "tests or benchmarks are targets of the parent: $(grep -E "$unwanted" <<<"$listed" | head -3)"
fi
echo "consumer built and ran against $prefix; subdirectory build holds no tests"
