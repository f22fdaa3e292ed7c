#!/usr/bin/env bash
# What the pass journal costs: both programs, each on its own copy of one
# demo database, with the journal (the default) and without (DBJOURNAL=off),
# timed from start to exit with their peak resident memory; then the
# journal's size after the passes. The peer a user would pick instead is the
# same program without the journal: it still counts and prints the pass's
# summary, so the difference is the journal's alone.
#
#   bench/journal/journal_overhead.sh [ROWS] [LAYOUT]
#     ROWS    Estproma rows (PrecoCli gets three times as many, AliqBase as
#             many); default 1000000
#     LAYOUT  key or shuffled (rows stored in key order, or in a random
#             physical order); default key
#   Settings (environment):
#     ENGINE=sqlite|paradox|postgres  the engine (default sqlite; a Paradox
#                            folder or a PostgreSQL database is copied from
#                            the SQLite database with dbtool copy)
#     PG=URL                 with ENGINE=postgres: a database on the server
#                            beside which the script may create and drop
#                            databases (velmor_jbench_*)
#     RUNS=N                 each run N times, the fastest kept (default 1);
#                            the runs without and with the journal alternate,
#                            so that both meet the same load
#     DB=FILE                an SQLite demo database to start from instead
#                            of making one
#     BIN=FOLDER             a copy of the programs, to build on meanwhile
#     DATA=FOLDER            where the databases and copies go (default
#                            build/bench/data/; about five times the
#                            database's size free)
# Needs build/bin (scripts/build), GNU time (/usr/bin/time) and, for SQLite,
# the sqlite3 shell; for PostgreSQL, psql.
set -euo pipefail
rows=${1:-1000000}
layout=${2:-key}
engine=${ENGINE:-sqlite}
runs=${RUNS:-1}
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${BIN:-$here/build/bin}
data=${DATA:-$here/build/bench/data}
mkdir -p "$data"
base=${DB:-$data/journal-$rows-$layout.db}
if [ ! -f "$base" ]; then
  "$bin/dbtool" demo "sqlite:$base" --rows "$rows" --layout "$layout" >/dev/null
fi
if [ "$engine" = paradox ]; then
  pxbase=$data/journal-px-$(basename "$base" .db)
  if [ ! -d "$pxbase" ]; then
    mkdir -p "$pxbase.part"
    "$bin/dbtool" copy "sqlite:$base" "paradox:$pxbase.part" >/dev/null
    mv "$pxbase.part" "$pxbase"
  fi
fi

if [ "$engine" = postgres ]; then
  : "${PG:?ENGINE=postgres needs PG=URL of a database on the server}"
  # URL with another database in place of the one it names.
  db_url() { sed -E "s|^(postgres(ql)?://[^/?]*/)[^?]*|\1$1|" <<<"$PG"; }
  sql() { psql -X -q -t -A -v ON_ERROR_STOP=1 "$PG" -c "$1"; }
  pgbase=velmor_jbench_$(basename "$base" .db | tr -c 'a-zA-Z0-9\n' _)
  if [ -z "$(sql "SELECT 1 FROM pg_database WHERE datname = '$pgbase'")" ]; then
    sql "CREATE DATABASE $pgbase"
    "$bin/dbtool" copy "sqlite:$base" "$(db_url "$pgbase")" >/dev/null
  fi
fi

fresh() {   # a fresh copy for mode $1; prints its URL
  local w=$data/work-$1
  if [ "$engine" = postgres ]; then
    sql "DROP DATABASE IF EXISTS velmor_jbench_$1 WITH (FORCE)"
    sql "CREATE DATABASE velmor_jbench_$1 TEMPLATE $pgbase"
    db_url "velmor_jbench_$1"
    return
  fi
  rm -rf "$w" "$w".db "$w".db-wal "$w".db-shm "$w".db-lock
  if [ "$engine" = paradox ]; then
    cp -r "$pxbase" "$w"
    rm -f "$w/.velmor-passes" "$w/.velmor-lock"
    echo "paradox:$w"
  else
    cp "$base" "$w.db"
    echo "sqlite:$w.db"
  fi
}
measure() {   # URL TOOL MODE: "seconds peakKiB" of one run
  local out
  out=$(DBJOURNAL=$3 DBALIAS_VELMOR=$1 /usr/bin/time -f '%e %M' "$bin/$2" --platform headless --press OK 2>&1 >/dev/null | tail -1)
  echo "$out"
}
declare -A t rss
for mode in off on; do
  t[morvath-$mode]=999999; t[quendra-$mode]=999999
done
for ((r = 1; r <= runs; r++)); do
  for mode in off on; do
    url=$(fresh $mode)
    # quendra runs on what morvath left, in both modes alike.
    for tool in morvath quendra; do
      read -r s k < <(measure "$url" $tool $mode)
      if (($(echo "$s < ${t[$tool-$mode]}" | bc))); then
        t[$tool-$mode]=$s
        rss[$tool-$mode]=$k
      fi
    done
  done
done
echo "$rows Estproma + $((rows * 3)) PrecoCli + $rows AliqBase rows, layout $layout, $engine, fastest of $runs"
printf '%-10s %12s %12s %8s %16s %16s\n' tool "without (s)" "with (s)" ratio "RSS without" "RSS with"
for tool in morvath quendra; do
  printf '%-10s %12.2f %12.2f %8.3f %12.1f MiB %12.1f MiB\n' "$tool" "${t[$tool-off]}" "${t[$tool-on]}" \
    "$(echo "${t[$tool-on]} / ${t[$tool-off]}" | bc -l)" \
    "$(echo "${rss[$tool-off]} / 1024" | bc -l)" "$(echo "${rss[$tool-on]} / 1024" | bc -l)"
done
if [ "$engine" = postgres ]; then
  on=$(db_url velmor_jbench_on)
  read -r changes payload <<<"$(psql -X -q -t -A -F ' ' "$on" -c \
    "SELECT sum(count), sum(length(bytes)) FROM _dbjournal_chunks")"
  disk=$(psql -X -q -t -A "$on" -c "SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c
    WHERE c.relkind = 'r' AND c.relname LIKE '\_dbjournal\_%'")
  echo "journal: $changes changes journaled, $payload bytes packed ($(echo "$payload / $changes" | bc -l | cut -c1-5) bytes a change)"
  echo "journal on disk: $disk bytes with TOAST and indexes ($(echo "$disk / $changes" | bc -l | cut -c1-5) bytes a change)"
  for mode in off on; do sql "DROP DATABASE velmor_jbench_$mode WITH (FORCE)"; done
elif [ "$engine" = paradox ]; then
  j=$data/work-on/.velmor-passes
  changes=$("$bin/dbtool" journal "paradox:$data/work-on" | awk 'NR > 1 && $NF ~ /^[0-9,]+$/ { gsub(",", "", $NF); n += $NF } END { print n + 0 }')
  bytes=$(stat -c %s "$j")
  echo "journal: $changes changes, file $bytes bytes ($(echo "$bytes / $changes" | bc -l | cut -c1-5) bytes a change)"
else
  on=$data/work-on.db
  changes=$(sqlite3 "$on" "SELECT sum(count) FROM _dbjournal_chunks")
  payload=$(sqlite3 "$on" "SELECT sum(length(bytes)) FROM _dbjournal_chunks")
  pages=$(sqlite3 "$on" "SELECT count(*) FROM dbstat WHERE name IN ('_dbjournal_chunks', '_dbjournal_passes', '_dbjournal_meta')" 2>/dev/null || echo "")
  pagesize=$(sqlite3 "$on" "PRAGMA page_size")
  echo "journal: $changes changes journaled, $payload bytes packed ($(echo "$payload / $changes" | bc -l | cut -c1-5) bytes a change)"
  if [ -n "$pages" ]; then
    echo "journal on disk: $pages pages of $pagesize bytes ($(echo "$pages * $pagesize / $changes" | bc -l | cut -c1-5) bytes a change)"
  fi
fi
rm -rf "$data"/work-*
