#!/usr/bin/env bash
# Checks the Debian packages in BUILD_DIR (from `cpack -G DEB`): their dependencies and contents,
# and that the programs run from an unpacked copy, finding their migration scripts there.
#   check_debs.sh BUILD_DIR
set -euo pipefail
build=$1
runtime=$(ls "$build"/tovu-workspace_*.deb)
dev=$(ls "$build"/tovu-workspace-dev_*.deb)
fail() { echo "check_debs: $*" >&2; exit 1; }

info=$(dpkg-deb --info "$runtime")
grep -q '^ Depends:.*libqt6widgets6' <<<"$info" || fail "no Qt Widgets in Depends"
grep -q '^ Depends:.*qt6-qpa-plugins' <<<"$info" || fail "no Qt platform plugins in Depends"
grep -q '^ Depends:.*libcurl' <<<"$info" || fail "no libcurl in Depends"
grep -q '^ Recommends: git' <<<"$info" || fail "git is not recommended"
contents=$(dpkg-deb --contents "$runtime")
for f in ./usr/bin/tovu ./usr/bin/tovu-workspace ./usr/share/tovu/migrations/001_initial.sql \
         ./usr/share/applications/tovu-workspace.desktop ./usr/share/icons/hicolor/scalable/apps/tovu-workspace.svg \
         ./usr/share/man/man1/tovu.1 ./usr/share/man/man1/tovu-workspace.1 ./usr/share/bash-completion/completions/tovu; do
  grep -q " $f" <<<"$contents" || fail "$f is not in $(basename "$runtime")"
done
dev_contents=$(dpkg-deb --contents "$dev")
for f in ./usr/include/tovu_client_sdk/sdk.hpp ./usr/include/orvix_module/pc_context.hpp \
         ./usr/lib/cmake/TovuClientSDK/TovuClientSDKConfig.cmake ./usr/lib/libtovu_client_sdk.a; do
  grep -q " $f" <<<"$dev_contents" || fail "$f is not in $(basename "$dev")"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$runtime" "$root"
for program in tovu tovu-workspace; do
  if readelf -d "$root/usr/bin/$program" | grep -Eq 'RPATH|RUNPATH'; then fail "$program holds a run path"; fi
  if grep -qa "$(cd "$(dirname "$0")/../.." && pwd)/src" "$root/usr/bin/$program"; then fail "$program names the source tree"; fi
done
"$root/usr/bin/tovu" --version | grep -q '^tovu ' || fail "tovu --version"
env -u DISPLAY "$root/usr/bin/tovu-workspace" --version | grep -q '^tovu-workspace ' || fail "tovu-workspace --version"
(cd / && "$root/usr/bin/tovu" --config-dir "$root/profile" store ready >/dev/null) || fail "tovu store ready from the unpacked root"
echo "packages checked: $(basename "$runtime") $(basename "$dev")"
