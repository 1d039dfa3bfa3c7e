#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds the consumer project against it and runs it on
# a fresh configuration folder.   run_consumer.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/stage" --component dev >/dev/null
# Only the package may lead to the SDK: no path into this tree or its build.
if grep -rq -e "$(cd "$here/../.." && pwd)/src" "$scratch/stage/lib/cmake/TovuClientSDK"; then
  echo "the installed package names the source tree" >&2
  exit 1
fi
cmake -S "$here" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH="$scratch/stage" >/dev/null
cmake --build "$scratch/build" >"$scratch/build.log" || { cat "$scratch/build.log" >&2; exit 1; }
out=$("$scratch/build/sdk_consumer" "$scratch/config")
echo "$out"
case $out in
  *'"conversations":1'*) ;;
  *) echo "unexpected output" >&2; exit 1 ;;
esac
