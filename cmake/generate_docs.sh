#!/usr/bin/env bash
# Writes the bash completion and the manual page of `tovu` from the program itself, so that both
# stay in step with its command table:   generate_docs.sh TOVU OUT_DIR
set -euo pipefail
tovu=$1
out=$2
mkdir -p "$out"
table=$("$tovu" --command-table)

{
  echo '# bash completion for tovu, generated from its command table'
  echo '_tovu() {'
  echo '  local cur=${COMP_WORDS[COMP_CWORD]} group=""'
  echo '  local i'
  echo '  for ((i = 1; i < COMP_CWORD; i++)); do'
  echo '    case ${COMP_WORDS[i]} in --config-dir) ((i++)) ;; -*) ;; *) group=${COMP_WORDS[i]}; break ;; esac'
  echo '  done'
  echo '  local words'
  echo '  case $group in'
  while read -r group commands; do
    [ -n "$commands" ] && echo "    $group) words=\"$commands --help\" ;;"
  done <<<"$table"
  echo "    \"\") words=\"$(cut -d' ' -f1 <<<"$table" | tr '\n' ' ')--config-dir --compact --version --help\" ;;"
  echo '    *) words="--help" ;;'
  echo '  esac'
  echo '  COMPREPLY=($(compgen -W "$words" -- "$cur"))'
  echo '}'
  echo 'complete -o default -F _tovu tovu'
} >"$out/tovu.bash"

# help2man reads `tovu --help`; every group's own help follows as a section of the page.
include=$out/tovu.h2m
{
  echo '[COMMANDS]'
  while read -r group _; do
    echo ".SS tovu $group"
    echo '.nf'
    "$tovu" "$group" --help | sed -e 's/\\/\\\\/g' -e 's/^\./\\\&./'
    echo '.fi'
  done <<<"$table"
} >"$include"
help2man --no-info --no-discard-stderr --name "TOVU Workspace on the command line" --include "$include" \
  --output "$out/tovu.1" "$tovu"
