#!/usr/bin/env bash
# Runs every `tovu` command (but `pc`, which describes the machine) over a fixture copied to
# /tmp/tovu-golden, with the stand-ins as services and then with every service down, and compares
# what each command printed and its exit status with expected.txt. Read commands run over rows with
# fixed ids and times and are compared as they are; outputs of commands that write have their
# random ids, times, ports and durations masked.
#
#   run_golden.sh TOVU STANDIN            compare (exit 1 and a diff on any difference)
#   run_golden.sh TOVU STANDIN --update   write expected.txt anew, after a change made on purpose
set -euo pipefail

tovu=$1
standin=$2
mode=${3:-check}
here=$(cd "$(dirname "$0")" && pwd)
root=/tmp/tovu-golden

# One fixed path, so runs from several build folders at once take turns.
exec 9>/tmp/tovu-golden.lock
flock 9

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

rm -rf "$root"
mkdir -p "$root"
cp -r "$here/fixture/." "$root/"
# Scans and the timeline show modification times.
find "$root" -type f -exec touch -d '2026-01-04 09:00:00' {} +
touch -d '2026-01-04 10:00:00' "$root/work/vault/wiki/index.md"
touch -d '2026-01-04 11:00:00' "$root/work/vault/wiki/projects/alpha.md"
touch -d '2026-01-04 12:00:00' "$root/work/vault/wiki/hot.md"

config=$root/appdata/TOVU
unset TOVU_LOCAL_BRIDGE_URL TOVU_CONFIG_DIR XDG_DATA_HOME TOVU_MODULE_ID
export APPDATA=$root/appdata HOME=$root/home LC_ALL=C.UTF-8 TZ=UTC
actual=$root/actual.txt
: >"$actual"
cd "$root/work"

# start_standin VAR OUTFILE ARGS...: starts a stand-in and sets VAR to the address on its first line
# (not through $(...), whose subshell would lose the process id that the cleanup needs).
start_standin() {
  local var=$1 out=$2
  shift 2
  "$standin" "$@" >"$out" 2>"$out.err" &
  pids+=($!)
  for _ in $(seq 1 200); do
    if [ -s "$out" ]; then printf -v "$var" '%s' "$(head -n1 "$out")"; return; fi
    sleep 0.05
  done
  echo "stand-in $* did not start" >&2
  exit 1
}

mask() {
  sed -E \
    -e 's/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/<uuid>/g' \
    -e 's/[0-9a-f]{32}/<hex32>/g' \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?/<time>/g' \
    -e 's/[0-9]{8}_[0-9]{6}(_[0-9]+)?/<stamp>/g' \
    -e 's/127\.0\.0\.1:[0-9]+/127.0.0.1:<port>/g' \
    -e 's/after [0-9]+ ms/after <n> ms/g' \
    -e 's/"(id|last_insert_id|event_row_id)": [0-9]+/"\1": <n>/g'
}

# record MASK ARGS...: runs `tovu ARGS` and appends the command, its exit status, standard output
# and standard error to the actual outputs.
record() {
  local filter=$1
  shift
  local rc=0
  "$tovu" "$@" >"$root/stdout" 2>"$root/stderr" </dev/null || rc=$?
  {
    printf '$ tovu'
    printf ' %q' "$@"
    printf '\n[exit %d]\n' "$rc"
    if [ "$filter" = mask ]; then mask <"$root/stdout"; else cat "$root/stdout"; fi
    if [ -s "$root/stderr" ]; then
      echo '[stderr]'
      if [ "$filter" = mask ]; then mask <"$root/stderr"; else cat "$root/stderr"; fi
    fi
  } >>"$actual"
}
read_cmd() { record plain "$@"; }
write_cmd() { record mask "$@"; }

demo=$root/work/demo
vault=$root/work/vault

# Services up: the stand-ins, a signed-in user.
start_standin orvix "$root/orvix.out" orvix --port 0
start_standin bridge "$root/bridge.out" bridge --config-dir "$config" --port 0 --root "$demo"
printf '{\n  "server_url": "%s",\n  "local_bridge_url": "%s"\n}\n' "$orvix" "$bridge" >"$config/sdk_config.json"
"$standin" login --config-dir "$config" --server "$orvix" --email kim@example.com >/dev/null

write_cmd store ready
sqlite3 "$config/data/tovu_shared.db" <"$here/seed.sql"

echo '## reads over fixed rows' >>"$actual"
read_cmd conversations list
read_cmd messages list c-one
read_cmd messages list no-such-conversation
read_cmd projects list
read_cmd workflows definitions
read_cmd workflows runs
read_cmd workflows runs w-build
read_cmd devices
read_cmd devices show other-laptop
read_cmd devices show no-such-device
read_cmd audit list
read_cmd audit list --tool read_file --success true --limit 1
read_cmd audit list --since 2026-01-02T03:04:09
read_cmd audit stats
read_cmd policy show
read_cmd policy check read_file --params '{"path": "README.md"}' --project "$demo"
read_cmd policy check run_command --params '{"command": "rm -rf /"}'
read_cmd policy check read_file --params 'not json'
read_cmd context pack 'find the needle' --project "$demo" --conversation c-one
read_cmd context pack 'no hot page' --hot "$root/work/none.md"
read_cmd context pack 'x' --conversation no-such-conversation
read_cmd sync event-id vault_page page-1 upsert 3
read_cmd sync event-id vault_page page-1 upsert three
read_cmd sync conflicts
read_cmd sync conflicts --all
read_cmd sync retry
read_cmd sync retry 1 --all
read_cmd sync resolve no-such-conflict --keep local
read_cmd sync resolve no-such-conflict --keep both
read_cmd tree "$demo"
read_cmd tree "$demo" --depth 1 --entries 2
read_cmd tree "$root/work/missing"
write_cmd scan "$demo" --local --max-files 10
read_cmd vault graph --vault "$vault"
read_cmd vault links --vault "$vault"
read_cmd vault timeline --vault "$vault" --limit 2
read_cmd vault lint "$root/work/notes/import.md"
read_cmd vault fold "$root/work/notes/long.md" --budget 6
read_cmd vault fold "$root/work/notes/long.md" --budget -1
read_cmd auth login --email kim@example.com
read_cmd nosuchgroup
read_cmd vault nosuchcommand
read_cmd

echo '## writes, services up' >>"$actual"
write_cmd status
write_cmd auth status
write_cmd projects add "$demo"
write_cmd projects list
write_cmd conversations new 'Golden talk'
write_cmd conversations new
write_cmd messages add c-two user 'Привет'
write_cmd messages list c-two
write_cmd conversations rename c-two 'Renamed talk'
write_cmd conversations rename no-such-id 'Nothing'
write_cmd conversations rename c-two '   '
write_cmd conversations delete c-two
write_cmd conversations delete c-two
write_cmd conversations list
write_cmd workflows define deploy '{"steps": ["ship"]}' --id w-deploy --description 'Ships it'
write_cmd workflows define broken 'not json'
write_cmd workflows run w-deploy first '{"nodes": [1]}' --status running --result '{"n": 1}'
write_cmd workflows definitions
write_cmd tools list
write_cmd tools run read_file --params '{"path": "demo/README.md"}' --confirmed --conversation-id c-one
write_cmd tools run run_command --params '{"command": "rm -rf /"}'
write_cmd modules list
write_cmd modules launch tovu_kerrow --payload '{"project": "demo"}'
write_cmd scan "$demo"
write_cmd ask 'Where is the needle?' --conversation c-one --project "$demo"
write_cmd ask '   '
write_cmd vault init-global
write_cmd vault init-project "$demo"
write_cmd vault structure "$root/work/fresh" --title 'Fresh vault'
write_cmd vault hot 'Summary of the golden run'
write_cmd vault ingest "$root/work/notes/import.md" --dest wiki/imported.md
write_cmd vault graph
# Files written within one clock tick share a time; fixed times make the order the paths' order.
find "$config/vault/global" -type f -exec touch -d '2026-01-05 08:00:00' {} +
write_cmd vault timeline
write_cmd vault cleanup-hot
write_cmd search needle
write_cmd search chronological --notes --limit 1
write_cmd search needle --chats
write_cmd search '   '
write_cmd search x --notes --chats
write_cmd sync add-event upsert vault_page page-1 '{"version": 2, "title": "One"}'
write_cmd sync add-event upsert vault_page page-2 '{"version": "x"}'
write_cmd sync status
write_cmd sync push
write_cmd sync pull
write_cmd sync now
write_cmd sync pull --since 0
write_cmd sync retry --all
write_cmd sync retry 1
write_cmd audit stats
write_cmd vault backup
write_cmd vault delete-project "$demo"
write_cmd vault backups
write_cmd vault factory-reset

echo '## services down' >>"$actual"
cleanup
pids=()
write_cmd sync add-event upsert vault_page page-3 '{"version": 1}'
write_cmd sync push
write_cmd tools list
write_cmd modules list
write_cmd scan "$demo"
write_cmd ask 'Anyone there?'
# Signing out removes the session files too, so it comes after the requests that need a token.
write_cmd auth logout
write_cmd auth status
write_cmd vault factory-reset --yes
write_cmd status
write_cmd store import-legacy

if [ "$mode" = --update ]; then
  cp "$actual" "$here/expected.txt"
  echo "wrote $here/expected.txt"
  exit 0
fi
if ! diff -u "$here/expected.txt" "$actual"; then
  echo "The outputs above differ from tests/e2e/golden/expected.txt. If the change is on purpose," >&2
  echo "write them anew with: tests/e2e/golden/run_golden.sh build/bin/tovu build/bin/tovu-standin --update" >&2
  exit 1
fi
