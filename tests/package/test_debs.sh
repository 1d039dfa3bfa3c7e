#!/usr/bin/env bash
# test_debs.sh SOURCE_DIR BUILD_DIR BUILD_TYPE: makes the .deb packages of an already built tree into a
# scratch folder and checks them.
set -euo pipefail
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$2/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
bash "$(dirname "$0")/check_debs.sh" "$1" "$out" "${3:-Release}"
