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

prefix=$scratch/prefix
for component in runtime dev; do
  cmake --install "$build_dir" --prefix "$prefix" --component $component >"$scratch/install.log"
done

# Only the language level reaches a consumer, never this project's warnings or sanitizers.
targets=$(cat "$prefix"/lib*/cmake/TovuClientSDK/TovuClientSDKTargets*.cmake)
for leak in tovu_config -Wall -Wextra -fsanitize "$source_dir" "$build_dir"; do
  if grep -qF -- "$leak" <<<"$targets"; then fail "the exported targets carry $leak"; fi
done

cmake -S "$source_dir/tests/consumer" -B "$scratch/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure"; }
cmake --build "$scratch/build" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "build"; }
commands=$(cat "$scratch/build/compile_commands.json")
grep -q -- '-std=\(gnu\|c\)++20' <<<"$commands" || fail "the consumer is not compiled as C++20"
for leak in -Wall -fsanitize "$source_dir/src"; do
  if grep -qF -- "$leak" <<<"$commands"; then fail "the consumer is compiled with $leak"; fi
done
"$scratch/build/tovu_sdk_consumer" "$scratch/profile" || fail "the consumer failed"
[ -f "$scratch/profile/data/tovu_shared.db" ] || fail "the consumer made no database in its folder"

# As a subdirectory: the libraries and the tovu:: names, without the tests and benchmarks.
mkdir -p "$scratch/parent"
cat >"$scratch/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES C CXX)
add_subdirectory("$source_dir" tovu)
add_executable(parent_module "$source_dir/tests/consumer/main.cpp")
target_link_libraries(parent_module PRIVATE tovu::client_sdk tovu::orvix_module tovu::common)
target_compile_definitions(parent_module PRIVATE TOVU_SDK_DATA_DIR="unused")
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
