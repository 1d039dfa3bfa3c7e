#!/usr/bin/env bash
# check_debs.sh SOURCE_DIR DEB_FOLDER [BUILD_TYPE]: checks the two .deb packages in DEB_FOLDER (with
# the distribution's own checker, lintian), then unpacks them into a scratch root and runs the
# programs from there, far from the build and source trees. BUILD_TYPE (default Release) is the
# build's type: the fortified calls of the hardening exist only in an optimised build.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
debs=$(cd "$2" && pwd)
build_type=${3:-Release}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_line() {  # expect_line TEXT PATTERN WHAT
  grep -Eq -- "$2" <<<"$1" || fail "$3 (looked for /$2/)"
}

runtime=$(ls "$debs"/tovu-workspace_*.deb 2>/dev/null | head -1)
dev=$(ls "$debs"/tovu-workspace-dev_*.deb 2>/dev/null | head -1)
[ -n "$runtime" ] || fail "no tovu-workspace_*.deb in $debs"
[ -n "$dev" ] || fail "no tovu-workspace-dev_*.deb in $debs"

# The control data: what the programs load, including what dpkg-shlibdeps cannot see.
info=$(dpkg-deb --info "$runtime")
depends=$(dpkg-deb --field "$runtime" Depends)
for needed in libqt6widgets6 libqt6core6 libcurl4 libsqlite3-0 libssl3 libicu[0-9]+ libuuid1 libstdc\\+\\+6 qt6-qpa-plugins; do
  expect_line "$depends" "(^|, )$needed" "tovu-workspace depends on $needed"
done
expect_line "$info" "^ Recommends: .*\bgit\b" "tovu-workspace recommends git"
expect_line "$info" "^ Package: tovu-workspace$" "package name"
dev_depends=$(dpkg-deb --field "$dev" Depends)
version=$(dpkg-deb --field "$runtime" Version)
# The library carries its migration scripts: the -dev package pulls in neither the programs nor Qt.
if grep -Eq '(^|, )(tovu-workspace|libqt6)' <<<"$dev_depends"; then fail "tovu-workspace-dev depends on $dev_depends"; fi
for needed in nlohmann-json3-dev libsqlitecpp-dev libcurl4-openssl-dev libssl-dev uuid-dev libicu-dev; do
  expect_line "$dev_depends" "(^|, )$needed" "tovu-workspace-dev depends on $needed"
done

# What a Debian maintainer runs: nothing at error or warning level with every pedantic check, and no
# hardening tag among the informational ones.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup installs it)"
report=$(lintian --pedantic -I --tag-display-limit 0 "$runtime" "$dev" 2>&1 | grep -v 'root privileges' || true)
if grep -E '^[EW]: ' <<<"$report"; then fail "lintian reports errors or warnings"; fi
hardening=$(grep -E '^I: .*: hardening-' <<<"$report" || true)
case $build_type in
  Release | RelWithDebInfo | MinSizeRel) ;;
  *) hardening=$(grep -v 'hardening-no-fortify-functions' <<<"$hardening" || true) ;;
esac
if [ -n "$hardening" ]; then echo "$hardening" >&2; fail "the programs lack hardening"; fi

# The files: the programs and what they find beside them in one package, the library in the other.
contents=$(dpkg-deb --contents "$runtime" | awk '{print $NF}')
dev_contents=$(dpkg-deb --contents "$dev" | awk '{print $NF}')
for path in usr/bin/tovu usr/bin/tovu-workspace usr/share/applications/tovu-workspace.desktop \
            usr/share/icons/hicolor/scalable/apps/tovu-workspace.svg usr/share/man/man1/tovu.1.gz \
            usr/share/man/man1/tovu-workspace.1.gz usr/share/bash-completion/completions/tovu \
            usr/share/doc/tovu-workspace/copyright usr/share/doc/tovu-workspace/changelog.gz; do
  expect_line "$contents" "^\./$path$" "tovu-workspace holds $path"
done
for script in "$source_dir"/src/tovu_client_sdk/store/migrations/*.sql; do
  expect_line "$contents" "^\./usr/share/tovu/migrations/$(basename "$script")$" "tovu-workspace holds $(basename "$script")"
done
if grep -Eq '^\./usr/(include|lib)/' <<<"$contents"; then fail "tovu-workspace holds headers or libraries"; fi
for path in usr/bin/tovu-standin usr/share/man/man1/tovu-standin.1.gz usr/include/tovu_client_sdk/sdk.hpp \
            usr/include/tovu_client_sdk/common/json.hpp usr/include/orvix_module/pc_context.hpp \
            'usr/lib/([a-z0-9_-]+/)?libtovu_client_sdk\.a' 'usr/lib/([a-z0-9_-]+/)?liborvix_module\.a' \
            'usr/lib/([a-z0-9_-]+/)?cmake/TovuClientSDK/TovuClientSDKConfig\.cmake' \
            usr/share/doc/tovu-workspace-dev/copyright usr/share/doc/tovu-workspace-dev/examples/consumer/main.cpp \
            usr/share/doc/tovu-workspace-dev/examples/consumer/CMakeLists.txt; do
  expect_line "$dev_contents" "^\./$path$" "tovu-workspace-dev holds $path"
done
if grep -Eq '^\./usr/bin/tovu(-workspace)?$' <<<"$dev_contents"; then fail "tovu-workspace-dev holds the programs"; fi

root=$scratch/root
dpkg-deb -x "$runtime" "$root"
dpkg-deb -x "$dev" "$root"

# No run path and no build or source folder inside a program.
for program in "$root"/usr/bin/*; do
  if readelf -d "$program" | grep -Eq '\((RPATH|RUNPATH)\)'; then fail "$(basename "$program") has a run path"; fi
  if grep -qF "$source_dir" "$program"; then fail "$(basename "$program") holds the source folder $source_dir"; fi
done

# The programs run from the scratch root: the command line finds its migration scripts beside it.
cd "$scratch"
mkdir -p home profile
export HOME=$scratch/home
unset APPDATA XDG_DATA_HOME TOVU_CONFIG_DIR DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
"$root/usr/bin/tovu" --version | grep -qF "$version" || fail "tovu --version does not say $version"
ready=$("$root/usr/bin/tovu" --config-dir "$scratch/profile" store ready) || fail "tovu store ready failed"
for script in "$source_dir"/src/tovu_client_sdk/store/migrations/*.sql; do
  expect_line "$ready" "\"$(basename "$script" .sql)\"" "the unpacked tovu applied $(basename "$script")"
done
status=$("$root/usr/bin/tovu" --config-dir "$scratch/profile" status) || fail "tovu status failed"
expect_line "$status" '"missing_tables": \[\]' "the database made by the unpacked tovu is complete"
[ ! -e "$scratch/TOVU" ] || fail "tovu wrote into the current folder"

# The window answers --help and --version without a display.
"$root/usr/bin/tovu-workspace" --version | grep -qF "$version" || fail "tovu-workspace --version does not say $version"
"$root/usr/bin/tovu-workspace" --help | grep -q -- '--config-dir' || fail "tovu-workspace --help does not answer"
"$root/usr/bin/tovu-standin" --version | grep -qF "$version" || fail "tovu-standin --version does not say $version"

# The desktop entry names a program and an icon that the package holds.
desktop=$root/usr/share/applications/tovu-workspace.desktop
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$desktop" || fail "the desktop entry is not valid"; fi
expect_line "$(cat "$desktop")" '^Exec=tovu-workspace$' "the desktop entry starts tovu-workspace"
expect_line "$(cat "$desktop")" '^Icon=tovu-workspace$' "the desktop entry names the icon"

# Each group's help is in the manual page; completion knows the groups.
page=$(zcat "$root/usr/share/man/man1/tovu.1.gz")
expect_line "$page" '^\.SS "tovu vault"$' "the manual page documents tovu vault"
for section in EXAMPLES ENVIRONMENT FILES '"EXIT STATUS"'; do
  expect_line "$page" "^\.SH $section$" "the manual page has $section"
done
# The example module builds against the -dev package unpacked alone, and sets its database up.
dev_root=$scratch/dev-root
dpkg-deb -x "$dev" "$dev_root"
mkdir -p "$scratch/consumer"
bash "$source_dir/tests/consumer/build_and_run.sh" "$dev_root/usr/share/doc/tovu-workspace-dev/examples/consumer" \
  "$dev_root/usr" "$scratch/consumer"

completion=$(bash -c 'source "$1"; COMP_WORDS=(tovu va); COMP_CWORD=1; _tovu; printf "%s\n" "${COMPREPLY[@]}"' _ \
  "$root/usr/share/bash-completion/completions/tovu")
expect_line "$completion" '^vault$' "completion of 'tovu va'"
echo "packages checked: $(basename "$runtime") $(basename "$dev")"
