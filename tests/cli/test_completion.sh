#!/usr/bin/env bash
# The generated bash completion offers every group and every command of the command table.
#   test_completion.sh TOVU COMPLETION_FILE
set -euo pipefail
tovu=$1
# shellcheck disable=SC1090
source "$2"
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tovu
  printf '%s\n' "${COMPREPLY[@]}"
}
top=$(complete_words tovu "")
while read -r group commands; do
  grep -qx "$group" <<<"$top" || { echo "group $group is not offered" >&2; exit 1; }
  offered=$(complete_words tovu --compact "$group" "")
  for command in $commands; do
    grep -qx "$command" <<<"$offered" || { echo "tovu $group $command is not offered" >&2; exit 1; }
  done
done < <("$tovu" --command-table)
[ "$(complete_words tovu sync pu | sort)" = "$(printf 'pull\npush')" ] || { echo "prefix completion" >&2; exit 1; }
# The table's depth: once a command is typed, its options are offered, never the commands again.
fail() { echo "$*" >&2; exit 1; }
[ -z "$(complete_words tovu vault graph "")" ] || fail "tovu vault graph offers words that are not its arguments"
[ "$(complete_words tovu vault graph --v)" = "--vault" ] || fail "tovu vault graph does not offer --vault"
[ "$(complete_words tovu --config-dir /tmp/x vault link)" = "links" ] || fail "a --config-dir value counts as a command"
complete_words tovu scan /tmp --local --max | grep -qx -- '--max-files' || fail "tovu scan does not offer --max-files"
[ -z "$(complete_words tovu sync add-event up)" ] || fail "tovu sync add-event offers commands for its arguments"
complete_words tovu --c | grep -qx -- '--config-dir' || fail "the program's options are not offered"
complete_words tovu status --h | grep -qx -- '--help' || fail "tovu status does not offer --help"
