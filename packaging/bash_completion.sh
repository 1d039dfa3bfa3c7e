#!/usr/bin/env bash
# Writes the bash completion of `tovu` from the program's own tables, so that it stays in step with
# the commands: `tovu --command-table` (one line per group, the group then its commands) and
# `tovu --option-table` (one line per program, group and command: its words, "::", its options, an
# option that takes a value ending in "=").
#   bash_completion.sh TOVU OUTPUT
set -euo pipefail
tovu=$1
out=$2
export ASAN_OPTIONS=detect_leaks=0
table=$("$tovu" --command-table)
options=$("$tovu" --option-table)
# Every option that takes a value, so that its value is never read as a command.
valued=$(grep -o -- '--[a-z0-9-]*=' <<<"$options" | tr -d '=' | sort -u | tr '\n' '|' | sed 's/|$//')
{
  echo '# bash completion for tovu, generated from its command table'
  echo '_tovu() {'
  echo '  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} path="" i word next'
  echo '  # The words that name a group and a command, as far as they go: options and their values'
  echo '  # are passed over, and the first other word (an argument) ends them.'
  echo '  for ((i = 1; i < COMP_CWORD; i++)); do'
  echo '    word=${COMP_WORDS[i]}'
  echo '    case $word in'
  echo "      $valued) ((i++)); continue ;;"
  echo '      -*) continue ;;'
  echo '    esac'
  echo '    next=${path:+$path }$word'
  echo '    case $next in'
  printf '      '
  cut -d: -f1 <<<"$options" | sed 's/ *$//' | grep -v '^$' | sed 's/.*/"&"/' | tr '\n' '|' | sed 's/|$//'
  echo ') path=$next ;;'
  echo '      *) break ;;'
  echo '    esac'
  echo '  done'
  echo '  case $prev in'
  echo '    --config-dir | --vault | --project | --dest) COMPREPLY=($(compgen -d -- "$cur")); return ;;'
  echo "    $valued) COMPREPLY=(); return ;;"
  echo '  esac'
  echo '  local commands="" flags=""'
  echo '  case $path in'
  while IFS= read -r line; do
    words=$(sed 's/ *::.*//' <<<"$line")
    flags=$(sed 's/^[^:]*:://; s/=//g; s/^ *//' <<<"$line")
    if [ -z "$words" ]; then
      commands=$(cut -d' ' -f1 <<<"$table" | tr '\n' ' ' | sed 's/ $//')
    elif [[ $words != *" "* ]]; then
      commands=$(awk -v g="$words" '$1 == g { $1 = ""; print }' <<<"$table" | sed 's/^ *//')
    else
      commands=""
    fi
    echo "    \"$words\") commands=\"$commands\" flags=\"$flags\" ;;"
  done <<<"$options"
  echo '  esac'
  echo '  if [[ $cur == -* ]]; then'
  echo '    COMPREPLY=($(compgen -W "$flags" -- "$cur"))'
  echo '  else'
  echo '    COMPREPLY=($(compgen -W "$commands" -- "$cur"))'
  echo '  fi'
  echo '}'
  echo 'complete -o default -F _tovu tovu'
} >"$out"
