#!/usr/bin/env bash
# Writes the bash completion of `tovu` from the program's own command table (`tovu --command-table`:
# one line per group, the group then its commands), so that it stays in step with the commands.
#   bash_completion.sh TOVU OUTPUT
set -euo pipefail
tovu=$1
out=$2
table=$(ASAN_OPTIONS=detect_leaks=0 "$tovu" --command-table)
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
} >"$out"
