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
