#!/usr/bin/env bash
# Peak memory of bin jobs at word lengths 7, 10 and 12 against 1 and 25 items of
# the generated 25-genome reference, on all cores, 1 M fragments of 150 bases.
#
#   bench/memory.sh [BENCH_BINARY]
#
# Needs the data of a full bench/run.sh (build-bench/data-full). Databases are
# made once per word length (k = 12 with 25 items is a 4 GB file). Prints one
# line per job: database in memory, resident size once loaded, peak of the pass
# and of the whole process (load included), and the peak over the database.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${TAVLEN_BENCH_BUILD:-$ROOT/build-bench}
DATA=$BUILD/data-full
BENCH=${1:-$BUILD/bench/tavlen_bench}
[[ -f $DATA/ref25.fa && -f $DATA/frag25_150.fa ]] || { echo "run bench/run.sh first" >&2; exit 1; }
[[ -x $BENCH ]] || { echo "no $BENCH" >&2; exit 1; }
MEM=$DATA/memory
mkdir -p "$MEM"
awk '/^>/ { n++ } n <= 1' "$DATA/ref25.fa" >"$MEM/ref1.fa"
cp -f "$DATA/ref25.fa" "$MEM/ref25.fa"

printf '%-3s %5s %12s %12s %12s %12s %10s %8s\n' k items "db MiB" "loaded MiB" "pass MiB" \
    "process MiB" "peak/db" "M/min"
for k in 7 10 12; do
    for n in 1 25; do
        db=$MEM/db${n}_k$k.tdb
        [[ -f $db ]] || "$BENCH" profile mem_db "$MEM/ref$n.fa" "$db" "$k" >/dev/null
        log=$MEM/bin${n}_k$k.log
        /usr/bin/time -f "TIME %M" -o "$log.time" "$BENCH" bin mem "$db" "$DATA/frag25_150.fa" \
            "$MEM/out.txt" 100 0 >"$log" 2>&1 || { cat "$log"; exit 1; }
        awk -v k="$k" -v n="$n" '
            $1 == "RESULT" { v[$2] = $3 }
            $1 == "TIME" { process = $2 }
            END {
                db = n * 4 ^ k * 8 / 1048576
                printf "%-3d %5d %12.1f %12.1f %12.1f %12.1f %10.2f %8.2f\n", k, n, db,
                    v["mem.loaded_rss_kib"] / 1024, v["mem.pass_peak_kib"] / 1024, process / 1024,
                    process / 1024 / db, v["mem.frag_per_min"] / 1e6
            }' "$log" "$log.time"
    done
done
rm -f "$MEM/out.txt"
