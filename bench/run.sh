#!/usr/bin/env bash
# Builds the benchmarks in Release, generates the data, runs every job and its
# peers, and prints throughput, peak memory and the ratios to the peers.
#
#   bench/run.sh            full run (about 6 GB of data under build-bench/data-full)
#   bench/run.sh --quick    small data, a minute or so
#   bench/run.sh --summary  prints the summary of the last run again
#   bench/run.sh --only 'bin250.*|score250'
#                           reruns the jobs whose label matches (a whole-label
#                           extended regex), keeping the other figures of the last run
#
# Build dir: $TAVLEN_BENCH_BUILD (default <repo>/build-bench, ignored by git).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${TAVLEN_BENCH_BUILD:-$ROOT/build-bench}
SCALE=full SUMMARY_ONLY=0 ONLY=
usage() { echo "usage: bench/run.sh [--quick] [--summary] [--only REGEX]" >&2; exit 2; }
while (($#)); do
    case $1 in
    --quick) SCALE=quick ;;
    --summary) SUMMARY_ONLY=1 ;;  # reprint the summary of the last run
    --only) (($# > 1)) || usage; ONLY=$2; shift ;;
    *) usage ;;
    esac
    shift
done

# Thread counts of the scaling series: powers of two up to the cores, and the cores.
CORES=$(nproc)
SERIES=()
for ((t = 1; t <= CORES; t *= 2)); do SERIES+=("$t"); done
((SERIES[-1] == CORES)) || SERIES+=("$CORES")

if [[ $SCALE == full ]]; then
    MIN_BP=1000000 MAX_BP=5000000 FRAGMENTS=1000000 LONG_FRAGMENTS=100000
    SCAN_BYTES=1000000000 NAIVE=50000 SCORE25=100000 SCORE250=20000
else
    MIN_BP=100000 MAX_BP=500000 FRAGMENTS=100000 LONG_FRAGMENTS=10000
    SCAN_BYTES=100000000 NAIVE=5000 SCORE25=20000 SCORE250=5000
fi
K=7
DATA=$BUILD/data-$SCALE
RESULTS=$BUILD/results-$SCALE.txt
mkdir -p "$DATA"

say() { printf '\n== %s\n' "$*"; }

if ((SUMMARY_ONLY == 0)); then
[[ -n $ONLY ]] || : >"$RESULTS"
touch "$RESULTS"

# Peers, installed when we are root and they are missing; skipped otherwise.
if [[ $(id -u) == 0 ]]; then
    missing=()
    for p in seqkit jellyfish kraken2; do command -v $p >/dev/null || missing+=("$p"); done
    [[ -x /usr/bin/time ]] || missing+=(time)
    if ((${#missing[@]})); then
        say "installing ${missing[*]}"
        apt-get install -y "${missing[@]}" >/dev/null 2>&1 ||
            (apt-get update >/dev/null 2>&1 && apt-get install -y "${missing[@]}" >/dev/null 2>&1) ||
            echo "could not install ${missing[*]}; those peers are skipped"
    fi
fi
have() { command -v "$1" >/dev/null; }

say "build (Release, $BUILD)"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTAVLEN_BUILD_APP=OFF \
    -DTAVLEN_BUILD_TESTS=OFF -DTAVLEN_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target gen_data tavlen_bench -j"$(nproc)" >/dev/null
GEN=$BUILD/bench/gen_data
BENCH=$BUILD/bench/tavlen_bench

# Generated once per scale; the stamp holds the parameters it was made with.
STAMP="v1 $MIN_BP $MAX_BP $FRAGMENTS $LONG_FRAGMENTS $SCAN_BYTES $NAIVE"
if [[ $(cat "$DATA/stamp" 2>/dev/null) != "$STAMP" ]]; then
    say "generating data in $DATA"
    rm -f "$DATA"/*
    $GEN reference "$DATA/ref25.fa" --items 25 --min-bp $MIN_BP --max-bp $MAX_BP --width 60 --seed 25
    $GEN reference "$DATA/ref250.fa" --items 250 --min-bp $MIN_BP --max-bp $MAX_BP --width 80 --seed 250
    $GEN fragments "$DATA/frag25_150.fa" --ref "$DATA/ref25.fa" --count $FRAGMENTS --length 150 --seed 1
    $GEN fragments "$DATA/frag250_150.fa" --ref "$DATA/ref250.fa" --count $FRAGMENTS --length 150 --seed 2
    $GEN fragments "$DATA/frag25_1k.fa" --ref "$DATA/ref25.fa" --count $LONG_FRAGMENTS --length 1000 \
        --width 80 --seed 3
    $GEN fragments "$DATA/frag25_naive.fa" --ref "$DATA/ref25.fa" --count $NAIVE --length 150 --seed 4
    $GEN fragments "$DATA/scan_150.fa" --ref "$DATA/ref25.fa" --max-bytes $SCAN_BYTES --length 150 --seed 5
    echo "$STAMP" >"$DATA/stamp"
fi
ls -l "$DATA" | awk 'NR > 1 { printf "  %-16s %8.1f MB\n", $9, $5 / 1e6 }'

# job LABEL COMMAND...: runs one job under /usr/bin/time, shows its output and keeps
# its RESULT lines plus wall time and peak memory (KiB) as LABEL.wall_s / LABEL.maxrss_kib.
job() {
    local label=$1
    shift
    if [[ -n $ONLY ]]; then
        [[ $label =~ ^($ONLY)$ ]] || return 0
        sed -i "/^RESULT ${label}\./d" "$RESULTS"  # replaced by this run's figures
    fi
    local log=$DATA/$label.log
    if [[ -x /usr/bin/time ]]; then
        /usr/bin/time -f "TIME %e %M %U %S" -o "$log.time" "$@" >"$log" 2>&1 || {
            cat "$log"
            echo "job $label failed"
            return 1
        }
        read -r _ wall rss user sys <"$log.time"
    else
        local t0=$(date +%s.%N)
        "$@" >"$log" 2>&1 || { cat "$log"; echo "job $label failed"; return 1; }
        wall=$(echo "$(date +%s.%N) - $t0" | bc) rss=0 user=0 sys=0
    fi
    grep -v '^RESULT' "$log" | sed 's/^/  /' || true
    grep '^RESULT' "$log" >>"$RESULTS" || true
    printf 'RESULT %s.wall_s %s\nRESULT %s.maxrss_kib %s\nRESULT %s.cpu_time_s %s\n' \
        "$label" "$wall" "$label" "$rss" "$label" "$(echo "$user + $sys" | bc)" >>"$RESULTS"
    printf '  [%s: wall %s s, cpu %s s, peak memory %.1f MiB]\n' "$label" "$wall" \
        "$(echo "$user + $sys" | bc)" "$(echo "$rss / 1024" | bc -l)"
}

say "single-core multiply-add peak"
job peak $BENCH peak peak

say "FASTA scan of $(basename "$DATA/scan_150.fa") (warm page cache)"
cat "$DATA/scan_150.fa" >/dev/null
job cat sh -c 'cat "$1" >/dev/null' cat "$DATA/scan_150.fa"
job scan $BENCH scan scan "$DATA/scan_150.fa" $K
job scan_all $BENCH scan scan_all "$DATA/scan_150.fa" $K "$CORES"
if have seqkit; then job seqkit seqkit stats "$DATA/scan_150.fa"; fi
if have seqkit; then job seqkit_j1 seqkit stats -j 1 "$DATA/scan_150.fa"; fi

say "profiling references (25 genomes), k=$K"
cat "$DATA/ref25.fa" >/dev/null
job profile25 $BENCH profile profile25 "$DATA/ref25.fa" "$DATA/db25.tdb" $K
if have jellyfish; then
    job jellyfish jellyfish count -m $K -C -t 1 -s 100M -o "$DATA/ref25.jf" "$DATA/ref25.fa"
fi

say "profiling references (250 genomes), k=$K"
job profile250 $BENCH profile profile250 "$DATA/ref250.fa" "$DATA/db250.tdb" $K

say "database of 1000 items, k=$K: save and load"
job dbsave $BENCH dbsave dbsave "$DATA/db250.tdb" "$DATA/db1000.tdb" 1000
job dbload $BENCH dbload dbload "$DATA/db1000.tdb"

say "scoring kernels"
job score25 $BENCH scoring score25 "$DATA/db25.tdb" "$DATA/frag25_150.fa" $SCORE25
job score250 $BENCH scoring score250 "$DATA/db250.tdb" "$DATA/frag250_150.fa" $SCORE250

# Binning: one thread unless the label says otherwise (the targets are one-core
# figures), then the same passes on every core.
say "binning, end to end, one thread"
job bin25 $BENCH bin bin25 "$DATA/db25.tdb" "$DATA/frag25_150.fa" "$DATA/bin25.txt" 100 1
job bin25t50 $BENCH bin bin25t50 "$DATA/db25.tdb" "$DATA/frag25_150.fa" "$DATA/bin25t50.txt" 50 1
job bin250 $BENCH bin bin250 "$DATA/db250.tdb" "$DATA/frag250_150.fa" "$DATA/bin250.txt" 100 1
job bin25_1k $BENCH bin bin25_1k "$DATA/db25.tdb" "$DATA/frag25_1k.fa" "$DATA/bin25_1k.txt" 100 1
job refine25 $BENCH refine refine25 "$DATA/db25.tdb" "$DATA/frag25_150.fa" "$DATA/refine25.txt" 1

# same_as LABEL REFERENCE: the results files of two runs of one pass must be equal.
same_as() {
    [[ -f $DATA/$1.txt && -f $DATA/$2.txt ]] || return 0
    if cmp -s "$DATA/$1.txt" "$DATA/$2.txt"; then
        echo "  $1.txt is identical to $2.txt"
    else
        echo "  WARNING: $1.txt differs from $2.txt"
    fi
}

say "binning, scaling with threads (${SERIES[*]})"
for n in 25 250; do
    for t in "${SERIES[@]:1}"; do
        job bin${n}_t$t $BENCH bin bin${n}_t$t "$DATA/db$n.tdb" "$DATA/frag${n}_150.fa" \
            "$DATA/bin${n}_t$t.txt" 100 $t
        same_as bin${n}_t$t bin$n
    done
done
job bin25_1k_all $BENCH bin bin25_1k_all "$DATA/db25.tdb" "$DATA/frag25_1k.fa" \
    "$DATA/bin25_1k_all.txt" 100 $CORES
same_as bin25_1k_all bin25_1k
job refine25_all $BENCH refine refine25_all "$DATA/db25.tdb" "$DATA/frag25_150.fa" \
    "$DATA/refine25_all.txt" $CORES
same_as refine25_all refine25

# The binning peer, a yardstick of speed only (its results are never compared with
# ours): a database of the same 25-genome reference under a made-up taxonomy, one
# taxon per record under one root, built once (minutes), and its classification
# of the same fragments on one thread and on every core. Its own "processed in"
# time is kept, which leaves out its database load as ours does.
if have kraken2 && have kraken2-build; then
    KDB=$DATA/kraken25
    if [[ ! -f $KDB/hash.k2d ]]; then
        say "building the kraken2 database (once)"
        rm -rf "$KDB"
        mkdir -p "$KDB/taxonomy"
        awk '/^>/ { n++; printf ">ref%d|kraken:taxid|%d\n", n, n + 1; next } { print }' \
            "$DATA/ref25.fa" >"$KDB/ref25.fa"
        records=$(grep -c '^>' "$DATA/ref25.fa")
        {
            printf '1\t|\t1\t|\tno rank\t|\n'
            for ((i = 2; i <= records + 1; i++)); do printf '%d\t|\t1\t|\tspecies\t|\n' $i; done
        } >"$KDB/taxonomy/nodes.dmp"
        {
            printf '1\t|\troot\t|\t\t|\tscientific name\t|\n'
            for ((i = 2; i <= records + 1; i++)); do
                printf '%d\t|\treference %d\t|\t\t|\tscientific name\t|\n' $i $i
            done
        } >"$KDB/taxonomy/names.dmp"
        kraken2-build --no-masking --add-to-library "$KDB/ref25.fa" --db "$KDB" >/dev/null
        kraken2-build --build --db "$KDB" --threads "$CORES" >/dev/null
    fi
    say "binning peer: kraken2 on the 25-genome fragments"
    for t in 1 $CORES; do
        label=kraken2_t$t
        ((t == 1)) || label=kraken2_all
        job $label kraken2 --db "$KDB" --threads $t --output /dev/null "$DATA/frag25_150.fa"
        s=$(sed -n 's/.* processed in \([0-9.]*\)s .*/\1/p' "$DATA/$label.log")
        [[ -z $s ]] || echo "RESULT $label.frag_per_min $(echo "$FRAGMENTS / $s * 60" | bc -l)" >>"$RESULTS"
    done
fi

say "naive baseline ($NAIVE fragments, 25 items)"
job naive $BENCH naive naive "$DATA/db25.tdb" "$DATA/frag25_naive.fa" "$DATA/naive.txt"
job naive_engine $BENCH bin naive_engine "$DATA/db25.tdb" "$DATA/frag25_naive.fa" "$DATA/naive_engine.txt" 100 1
if cmp -s "$DATA/naive.txt" "$DATA/naive_engine.txt"; then
    echo "  naive and engine results files are identical"
else
    echo "  WARNING: naive and engine results files differ"
fi
fi

say "summary ($SCALE scale; results in $RESULTS)"
SCAN_MB=$(stat -c %s "$DATA/scan_150.fa")
REF_MB=$(stat -c %s "$DATA/ref25.fa")
awk -v scan_bytes="$SCAN_MB" -v ref_bytes="$REF_MB" -v series="${SERIES[*]}" -v full=$([[ $SCALE == full ]] && echo 1 || echo 0) '
$1 == "RESULT" { v[$2] = $3 }
function has(k) { return k in v }
function verdict(ok) { return ok ? "met" : "NOT met" }
function mem(l) { return sprintf("%7.1f MiB", v[l ".maxrss_kib"] / 1024) }
END {
    printf "%-50s %14s %s\n", "job", "throughput", "  peak memory"
    printf "%-50s %10.2f G/s\n", "multiply-add peak, scalar", v["peak.scalar"] / 1e9
    printf "%-50s %10.2f G/s\n", "multiply-add peak, avx2", v["peak.avx2"] / 1e9
    printf "%-50s %10.2f G/s\n", "multiply-add peak, avx512f", v["peak.avx512f"] / 1e9
    cat_gbps = scan_bytes / v["cat.wall_s"] / 1e9
    printf "%-50s %10.3f GB/s %s\n", "cat FILE > /dev/null", cat_gbps, mem("cat")
    printf "%-50s %10.3f GB/s %s  (%.2f M records/s)\n", "FASTA scan (read + count words)",
        v["scan.gbps"], mem("scan"), v["scan.records_per_s"] / 1e6
    if (has("scan_all.gbps"))
        printf "%-50s %10.3f GB/s %s  (%.2f M records/s)\n", "FASTA scan, " v["scan_all.threads"] " threads (as a bin job reads)",
            v["scan_all.gbps"], mem("scan_all"), v["scan_all.records_per_s"] / 1e6
    if (has("seqkit.wall_s")) {
        sk = scan_bytes / v["seqkit.wall_s"] / 1e9
        sk1 = scan_bytes / v["seqkit_j1.wall_s"] / 1e9
        printf "%-50s %10.3f GB/s %s\n", "seqkit stats", sk, mem("seqkit")
        printf "%-50s %10.3f GB/s %s\n", "seqkit stats -j 1", sk1, mem("seqkit_j1")
    }
    printf "%-50s %10.1f Mbp/s %s\n", "ProfileFastaFile, 25 genomes", v["profile25.profile_mbps"], mem("profile25")
    printf "%-50s %10.1f Mbp/s\n", "CreateDatabase, 25 genomes", v["profile25.create_mbps"]
    printf "%-50s %10.1f Mbp/s %s\n", "CreateDatabase, 250 genomes", v["profile250.create_mbps"], mem("profile250")
    if (has("jellyfish.wall_s")) {
        jf = v["profile25.bases"] / v["jellyfish.wall_s"] / 1e6
        printf "%-50s %10.1f Mbp/s %s\n", "jellyfish count -m 7 -C -t 1", jf, mem("jellyfish")
    }
    printf "%-50s %10.3f s    %s  (%.1f M values/s)\n", "SaveDatabase, 1000 items", v["dbsave.s"], mem("dbsave"), v["dbsave.values_per_s"] / 1e6
    printf "%-50s %10.3f s    %s  (%.1f M values/s)\n", "ReadDatabase, 1000 items", v["dbload.s"], mem("dbload"), v["dbload.values_per_s"] / 1e6
    for (n = 25; n <= 250; n *= 10) {
        l = "score" n
        printf "%-50s %10.0f frag/s %.2f G madd/s (%.0f%% of scalar peak)\n", "item-major gather, " n " items",
            v[l ".item_major_frag_per_s"], v[l ".item_major_madd_per_s"] / 1e9,
            100 * v[l ".item_major_madd_per_s"] / v["peak.scalar"]
        printf "%-50s %10.0f frag/s %.2f G madd/s (%.0f%% of vector peak)\n", "word-major rows, " n " items",
            v[l ".word_major_frag_per_s"], v[l ".word_major_madd_per_s"] / 1e9,
            100 * v[l ".word_major_madd_per_s"] / v["peak.vector"]
        if (has(l ".batched_frag_per_s"))
            printf "%-50s %10.0f frag/s %.2f G madd/s (%.0f%% of vector peak)\n", "batched (BestItems), " n " items",
                v[l ".batched_frag_per_s"], v[l ".batched_madd_per_s"] / 1e9,
                100 * v[l ".batched_madd_per_s"] / v["peak.vector"]
    }
    printf "%-50s %10.2f M/min %s\n", "BinFragments, 25 items, threshold 100, 1 thread", v["bin25.frag_per_min"] / 1e6, mem("bin25")
    printf "%-50s %10.2f M/min %s\n", "BinFragments, 25 items, threshold 50, 1 thread", v["bin25t50.frag_per_min"] / 1e6, mem("bin25t50")
    printf "%-50s %10.2f M/min %s\n", "BinFragments, 250 items, threshold 100, 1 thread", v["bin250.frag_per_min"] / 1e6, mem("bin250")
    printf "%-50s %10.2f M/min %s\n", "BinFragments, 1 kb fragments, 25 items, 1 thread", v["bin25_1k.frag_per_min"] / 1e6, mem("bin25_1k")
    printf "%-50s %10.2f M/min %s\n", "BinFragments, 1 kb, 25 items, " v["bin25_1k_all.threads"] " threads", v["bin25_1k_all.frag_per_min"] / 1e6, mem("bin25_1k_all")
    printf "%-50s %10.2f M/min %s\n", "BinAndRefine, 25 items, 1 thread", v["refine25.frag_per_min"] / 1e6, mem("refine25")
    printf "%-50s %10.2f M/min %s\n", "BinAndRefine, 25 items, " v["refine25_all.threads"] " threads", v["refine25_all.frag_per_min"] / 1e6, mem("refine25_all")
    printf "%-50s %10.3f M/min %s\n", "naive baseline, 25 items", v["naive.frag_per_min"] / 1e6, mem("naive")
    if (has("kraken2_t1.frag_per_min")) {
        printf "%-50s %10.2f M/min %s\n", "kraken2, 25 genomes, 1 thread", v["kraken2_t1.frag_per_min"] / 1e6, mem("kraken2_t1")
        printf "%-50s %10.2f M/min %s\n", "kraken2, 25 genomes, all cores", v["kraken2_all.frag_per_min"] / 1e6, mem("kraken2_all")
    }

    print ""
    print "scaling, 150 b fragments, threshold 100 (speedup and efficiency against 1 thread)"
    nt = split(series, ts, " ")
    for (n = 25; n <= 250; n *= 10) {
        for (i = 1; i <= nt; ++i) {
            t = ts[i]
            l = t == 1 ? "bin" n : "bin" n "_t" t
            if (!has(l ".s")) continue
            up = v["bin" n ".s"] / v[l ".s"]
            sp[n, t] = up
            printf "  %3d items, %d thread%s %10.2f M/min  speedup %5.2f  efficiency %4.2f  cpu %4.1f cores %s\n",
                n, t, t == 1 ? " " : "s", v[l ".frag_per_min"] / 1e6, up, up / t,
                v[l ".cpu_time_s"] / v[l ".wall_s"], mem(l)
        }
    }

    print ""
    print "ratios"
    printf "  FASTA scan / cat:                         %6.3f\n", v["scan.gbps"] / cat_gbps
    if (has("seqkit.wall_s")) {
        printf "  FASTA scan / seqkit stats:                %6.3f\n", v["scan.gbps"] / sk
        printf "  FASTA scan / seqkit stats -j 1:           %6.3f\n", v["scan.gbps"] / sk1
        if (has("scan_all.gbps"))
            printf "  FASTA scan, all cores / seqkit stats:     %6.3f\n", v["scan_all.gbps"] / sk
    }
    if (has("jellyfish.wall_s")) {
        printf "  ProfileFastaFile / jellyfish -t 1:        %6.3f\n", v["profile25.profile_mbps"] / jf
        printf "  CreateDatabase / jellyfish -t 1:          %6.3f\n", v["profile25.create_mbps"] / jf
    }
    printf "  word-major / item-major, 25 items:        %6.3f\n", v["score25.speedup"]
    printf "  word-major / item-major, 250 items:       %6.3f\n", v["score250.speedup"]
    if (has("score250.batched_speedup"))
        printf "  batched / item-major, 250 items:          %6.3f\n", v["score250.batched_speedup"]
    printf "  BinFragments / naive baseline, 25 items:  %6.1f (both one thread)\n", v["bin25.frag_per_min"] / v["naive.frag_per_min"]
    all = "bin25_t" ts[nt]
    if (has("kraken2_t1.frag_per_min")) {
        printf "  BinFragments / kraken2, 25 items:         %6.2f one thread, %.2f all cores\n",
            v["bin25.frag_per_min"] / v["kraken2_t1.frag_per_min"], v[all ".frag_per_min"] / v["kraken2_all.frag_per_min"]
    }

    print ""
    print "targets"
    if (has("seqkit.wall_s"))
        printf("  FASTA scan >= seqkit stats, all cores:    %s\n", verdict(v["scan_all.gbps"] >= sk))
    printf("  FASTA scan >= 0.5 GB/s, one thread:       %s\n", verdict(v["scan.gbps"] >= 0.5))
    if (has("jellyfish.wall_s"))
        printf("  create >= 3x jellyfish count -t 1:        %s\n", verdict(v["profile25.create_mbps"] >= 3 * jf))
    printf("  word-major >= 5x item-major, 250 items:   %s\n", verdict(v["score250.speedup"] >= 5))
    t = v["bin25.s"] * 1e6 / v["bin25.records"]
    printf "  1M fragments vs 25 items < 10 s:          %s (%.1f s per million)\n", verdict(t < 10), t
    printf("  >= 40 M/min vs 25 items, one core:        %s\n", verdict(v["bin25.frag_per_min"] >= 40e6))
    printf("  >= 8 M/min vs 250 items, one core:        %s\n", verdict(v["bin250.frag_per_min"] >= 8e6))
    for (n = 25; n <= 250; n *= 10) {
        line = ""
        ok = 1
        for (i = 1; i <= nt; ++i) {
            t = ts[i]
            if (t < 2 || t > 8 || !((n, t) in sp)) continue
            line = line sprintf(" %d: %.2f", t, sp[n, t] / t)
            if (sp[n, t] < 0.85 * t) ok = 0
        }
        if (line != "")
            printf "  scaling >= 0.85 x cores, %3d items:       %s (efficiency%s)\n", n, verdict(ok), line
        l = "bin" n "_t" ts[nt]
        if (has(l ".cpu_time_s")) {
            r = v[l ".cpu_time_s"] / v["bin" n ".cpu_time_s"]
            printf "  CPU per record, %d / 1 threads <= 1.15:    %s (%.2f, %3d items)\n", ts[nt], verdict(r <= 1.15), r, n
        }
    }
    if (has("kraken2_t1.frag_per_min"))
        printf "  bin >= 5x kraken2, 1 thread / all cores:  %s / %s\n",
            verdict(v["bin25.frag_per_min"] >= 5 * v["kraken2_t1.frag_per_min"]),
            verdict(v[all ".frag_per_min"] >= 5 * v["kraken2_all.frag_per_min"])
    printf "  1000 items save < 3 s:                    %s\n", verdict(v["dbsave.s"] < 3)
    printf "  1000 items load < 3 s:                    %s\n", verdict(v["dbload.s"] < 3)
    if (!full) print "  (quick scale: figures are indicative only)"
}' "$RESULTS"
