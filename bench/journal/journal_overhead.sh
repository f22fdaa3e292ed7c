#!/usr/bin/env bash
# What the pass journal costs: both programs, each on its own copy of one
# demo database, with the journal (the default) and without (DBJOURNAL=off),
# timed from start to exit; then the journal's size after the passes. The
# peer a user would pick instead is the same program without the journal.
#
#   bench/journal/journal_overhead.sh [ROWS] [LAYOUT]
#     ROWS    Estproma rows (PrecoCli gets three times as many, AliqBase as
#             many); default 1000000
#     LAYOUT  key or shuffled (rows stored in key order, or in a random
#             physical order); default key
#   PG=URL  run on a PostgreSQL server instead: URL names a database there
#           beside which the script may create and drop databases
#           (velmor_jbench_*); the demo database is copied there once.
#   DATA=FOLDER  where the demo database is made (default build/bench/data/)
# Needs build/bin (scripts/build, or BIN=FOLDER) and the sqlite3 shell (with
# PG, psql); uses the data folder (about five times the database's size free).
set -euo pipefail
rows=${1:-1000000}
layout=${2:-key}
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${BIN:-$here/build/bin}   # BIN: a copy of the programs, to build on meanwhile
data=${DATA:-$here/build/bench/data}
mkdir -p "$data"
base=$data/journal-$rows-$layout.db
if [ ! -f "$base" ]; then
  "$bin/dbtool" demo "sqlite:$base" --rows "$rows" --layout "$layout" >/dev/null
fi
seconds() {   # seconds of running "$@"
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
if [ -n "${PG:-}" ]; then
  # URL with another database in place of the one it names.
  db_url() { sed -E "s|^(postgres(ql)?://[^/?]*/)[^?]*|\1$1|" <<<"$PG"; }
  sql() { psql -X -q -t -A -v ON_ERROR_STOP=1 "$PG" -c "$1"; }
  pgbase=velmor_jbench_${rows}_$layout
  if [ -z "$(sql "SELECT 1 FROM pg_database WHERE datname = '$pgbase'")" ]; then
    sql "CREATE DATABASE $pgbase"
    "$bin/dbtool" copy "sqlite:$base" "$(db_url "$pgbase")" >/dev/null
  fi
  declare -A t
  for mode in off on; do
    sql "DROP DATABASE IF EXISTS velmor_jbench_$mode WITH (FORCE)"
    sql "CREATE DATABASE velmor_jbench_$mode TEMPLATE $pgbase"
  done
  for tool in morvath quendra; do
    for mode in off on; do
      t[$tool-$mode]=$(DBJOURNAL=$mode DBALIAS_VELMOR="$(db_url "velmor_jbench_$mode")" \
        seconds "$bin/$tool" --platform headless --press OK)
    done
  done
  echo "$rows Estproma + $((rows * 3)) PrecoCli + $rows AliqBase rows, layout $layout, PostgreSQL $(sql "SHOW server_version")"
  printf '%-10s %14s %14s %8s\n' tool "without (s)" "with (s)" ratio
  for tool in morvath quendra; do
    printf '%-10s %14.2f %14.2f %8.3f\n' "$tool" "${t[$tool-off]}" "${t[$tool-on]}" \
      "$(echo "${t[$tool-on]} / ${t[$tool-off]}" | bc -l)"
  done
  on=$(db_url velmor_jbench_on)
  read -r changes payload <<<"$(psql -X -q -t -A -F ' ' "$on" -c \
    "SELECT sum(count), sum(length(bytes)) FROM _dbjournal_chunks")"
  disk=$(psql -X -q -t -A "$on" -c "SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c
    WHERE c.relkind = 'r' AND c.relname LIKE '\_dbjournal\_%'")
  echo "journal: $changes changes journaled, $payload bytes packed ($(echo "$payload / $changes" | bc -l | cut -c1-5) bytes a change)"
  echo "journal on disk: $disk bytes with TOAST and indexes ($(echo "$disk / $changes" | bc -l | cut -c1-5) bytes a change)"
  for mode in off on; do sql "DROP DATABASE velmor_jbench_$mode WITH (FORCE)"; done
  exit 0
fi
declare -A t
for mode in off on; do
  cp "$base" "$data/work-$mode.db"
  rm -f "$data/work-$mode.db-wal" "$data/work-$mode.db-shm" "$data/work-$mode.db-lock"
done
for tool in morvath quendra; do
  for mode in off on; do
    t[$tool-$mode]=$(DBJOURNAL=$mode DBALIAS_VELMOR="sqlite:$data/work-$mode.db" \
      seconds "$bin/$tool" --platform headless --press OK)
  done
done
echo "$rows Estproma + $((rows * 3)) PrecoCli + $rows AliqBase rows, layout $layout, SQLite (WAL, synchronous=NORMAL)"
printf '%-10s %14s %14s %8s\n' tool "without (s)" "with (s)" ratio
for tool in morvath quendra; do
  printf '%-10s %14.2f %14.2f %8.3f\n' "$tool" "${t[$tool-off]}" "${t[$tool-on]}" \
    "$(echo "${t[$tool-on]} / ${t[$tool-off]}" | bc -l)"
done
on=$data/work-on.db
changes=$(sqlite3 "$on" "SELECT sum(count) FROM _dbjournal_chunks")
payload=$(sqlite3 "$on" "SELECT sum(length(bytes)) FROM _dbjournal_chunks")
pages=$(sqlite3 "$on" "SELECT count(*) FROM dbstat WHERE name IN ('_dbjournal_chunks', '_dbjournal_passes', '_dbjournal_meta')" 2>/dev/null || echo "")
pagesize=$(sqlite3 "$on" "PRAGMA page_size")
echo "journal: $changes changes journaled, $payload bytes packed ($(echo "$payload / $changes" | bc -l | cut -c1-5) bytes a change)"
if [ -n "$pages" ]; then
  echo "journal on disk: $pages pages of $pagesize bytes ($(echo "$pages * $pagesize / $changes" | bc -l | cut -c1-5) bytes a change)"
fi
rm -f "$data"/work-*.db*
