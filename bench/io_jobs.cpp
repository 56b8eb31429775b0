// Jobs on reading and writing: profiling references, scanning fragments, saving and
// loading a database.
#include <QFile>
#include <QList>
#include <QString>
#include <QThreadPool>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

#include "bench_util.h"
#include "classifierdatabase.h"
#include "jobs.h"
#include "profiler.h"
#include "recordchunker.h"
#include "textfilereader.h"
#include "wordcounter.h"

namespace bench {

// profile LABEL REF.fa DB_OUT K: ProfileFastaFile alone, then CreateDatabase
// (profiling plus writing the file).
int ProfileJob(const std::string& label, const QStringList& args) {
    // Needs REF, DB_OUT and K; K comes from args[2], and toInt yields 0 when that argument is not
    // a number.
    if (args.size() < 3) return Usage("profile LABEL REF DB_OUT K");
    const QString reference = args[0];
    const int k = args[2].toInt();
    // The megabyte figure is only printed; both rates are computed from bases summed over the
    // profiled items.
    const double megabytes = double(FileSize(reference)) / 1e6;

    // Bases summed from ProfileFastaFile's items are also the work measure for CreateDatabase, so
    // both rates divide the same base count by their own time.
    double bases = 0.0;
    {
        // The profiler and its items are destroyed at the end of this block, before CreateDatabase
        // runs.
        Profiler profiler;
        QList<DatabaseItem> items;
        Stopwatch watch;
        const QString text = profiler.ProfileFastaFile(reference, k, &items);
        const double seconds = watch.Seconds();
        // Failure is a non-empty returned text or an empty item list; in the second case the
        // printed text may be empty.
        if (!text.isEmpty() || items.isEmpty()) {
            std::fprintf(stderr, "profile: %s\n", qPrintable(text));
            return 1;
        }
        // item.length adds up as bases; for example, references of 2.5 and 1.5 Mbp give 4.0 Mbp.
        for (const DatabaseItem& item : items) bases += item.length;
        std::printf("ProfileFastaFile: %lld items, %.1f Mbp (%.1f MB) in %.3f s: %.1f Mbp/s\n",
                    (long long)items.size(), bases / 1e6, megabytes, seconds,
                    bases / seconds / 1e6);
        Result(label, "profile_s", seconds);
        Result(label, "profile_mbps", bases / seconds / 1e6);
    }
    ClassifierDatabase database;
    ErrorWatch errors;
    errors.Watch(&database);
    Stopwatch watch;
    // CreateDatabase profiles the reference again and writes DB_OUT, so its time covers both
    // steps; failure shows only through the watched errors or IsValid.
    database.CreateDatabase({reference}, args[1], k);
    const double seconds = watch.Seconds();
    if (errors.errors || !database.IsValid()) return 1;
    // The file size is read after writing, so it reports the database just created.
    std::printf("CreateDatabase: %lld items in %.3f s: %.1f Mbp/s (file %.1f MB)\n",
                (long long)database.items.size(), seconds, bases / seconds / 1e6,
                double(FileSize(args[1])) / 1e6);
    Result(label, "create_s", seconds);
    Result(label, "create_mbps", bases / seconds / 1e6);
    Result(label, "bases", bases);
    FinishJob(label);
    return 0;
}

namespace {

// Sums kept by a scan: records, bases, and profile entries (distinct words per record, added up).
struct ScanTotals {
    long long records = 0, bases = 0, words = 0;
};

// One thread: the reader and ProfileSequence, record after record.
ScanTotals ScanOneThread(const QString& name, int k) {
    Profiler profiler;
    TextFileReader reader;
    DatabaseItem record;
    FragmentProfile profile;
    ScanTotals totals;
    // Zero totals are returned when the file cannot be opened or holds no '>', and ScanJob treats
    // that as failure; after SkipPast the loop calls ProfileSequence once per record until the
    // reader is at end.
    if (!reader.Open(name) || !reader.SkipPast('>')) return totals;
    while (!reader.AtEnd()) {
        // Each call consumes one record and overwrites record and profile.
        profiler.ProfileSequence(&reader, &record, k, &profile);
        ++totals.records;
        totals.bases += record.length;
        totals.words += profile.indices.size();
    }
    return totals;
}

// What a bin job does before scoring: this thread reads chunks cut where records
// begin, a pool of threads splits them into records and counts their words (a
// WordCounter each), chunks in a ring.
struct ScanChunk {
    // The chunker fills the text; the pool thread that counts the chunk writes the three sums.
    std::vector<char> text;
    long long records = 0, bases = 0, words = 0;
    // Starts true so an unused slot never blocks a retire; it is cleared under the mutex before
    // the chunk goes to the pool and set again when counting finishes.
    bool done = true;
};

ScanTotals ScanThreads(const QString& name, int k, int threads) {
    // 96 << 10 = 98,304 bytes per chunk; the reader reads in blocks of 256 << 10 = 262,144 bytes.
    constexpr size_t kChunkBytes = size_t(96) << 10;
    constexpr size_t kReadBlock = size_t(256) << 10;
    ScanTotals totals;
    TextFileReader reader(kReadBlock);
    if (!reader.Open(name) || !reader.SkipPast('>')) return totals;
    RecordChunker chunker(&reader, kChunkBytes, size_t(1) << 20);
    QThreadPool pool;
    pool.setMaxThreadCount(threads);
    std::mutex mutex;
    std::condition_variable signal;
    // Up to 2 * threads + 2 chunks are in flight, e.g. 10 for 4 threads, so the reader can keep
    // filling slots while every pool thread is busy.
    const size_t ringSize = size_t(2 * threads + 2);
    std::vector<ScanChunk> ring(ringSize);
    // oldest is the ring index of the earliest unretired chunk; the slots from oldest through
    // oldest + inFlight - 1 (mod ringSize) are in flight.
    size_t oldest = 0, inFlight = 0;
    auto count = [&](ScanChunk* chunk) {
        // thread_local gives each pool thread one counter and one profile, reused for every chunk
        // it counts without locking.
        thread_local WordCounter counter;
        thread_local FragmentProfile profile;
        long long records = 0, bases = 0, words = 0;
        const char* text = chunk->text.data();
        // Sums stay in locals for the whole chunk and are published under the mutex once, so the
        // lock is taken once per chunk, not once per record.
        RecordChunker::ForEachRecord(text, chunk->text.size(),
                                     [&](size_t, size_t, size_t body, size_t bodyEnd) {
                                         // body and bodyEnd bound the record's sequence text
                                         // inside the chunk; Begin(k) resets the counter for each
                                         // record.
                                         counter.Begin(k);
                                         counter.Add(text + body, bodyEnd - body);
                                         bases += (long long)counter.Bases();
                                         counter.FinishProfile(&profile);
                                         words += profile.indices.size();
                                         ++records;
                                     });
        std::lock_guard<std::mutex> lock(mutex);
        chunk->records = records;
        chunk->bases = bases;
        chunk->words = words;
        chunk->done = true;
        // Only the reading thread waits on signal, so waking one waiter is enough.
        signal.notify_one();
    };
    // Blocks until the oldest chunk is done, then adds its counts; retiring strictly in ring order
    // keeps a slot from being refilled while a pool thread still reads it.
    auto retire = [&]() {
        ScanChunk& chunk = ring[oldest];
        std::unique_lock<std::mutex> lock(mutex);
        signal.wait(lock, [&]() { return chunk.done; });
        totals.records += chunk.records;
        totals.bases += chunk.bases;
        totals.words += chunk.words;
        oldest = (oldest + 1) % ringSize;
        --inFlight;
    };
    for (;;) {
        // When every slot is in flight, the oldest must finish before its slot is reused.
        if (inFlight == ringSize) retire();
        ScanChunk& chunk = ring[(oldest + inFlight) % ringSize];
        // Next overwrites the slot's text with the following chunk; None means the file is
        // exhausted.
        const RecordChunker::Chunk kind = chunker.Next(&chunk.text);
        if (kind == RecordChunker::Chunk::None) break;
        if (kind == RecordChunker::Chunk::LongRecord) {
            // Fragment files hold none; its body is skipped, not counted.
            chunker.ReadLongBody(&chunk.text, [](const char*, size_t) {});
        }
        {
            // done is cleared before the task starts, so a retire that reaches this slot waits for
            // the new counts instead of reading the previous ones.
            std::lock_guard<std::mutex> lock(mutex);
            chunk.done = false;
        }
        ++inFlight;
        // The task holds the slot by reference; the ring vector is never resized and the slot is
        // not refilled until it is retired, so the reference stays valid.
        pool.start([&count, &chunk]() { count(&chunk); });
    }
    while (inFlight > 0) retire();
    // The drain loop above has retired every chunk, so the totals include all of them.
    return totals;
}

}  // namespace

// scan LABEL FRAGMENTS.fa K [THREADS]: reads every record and counts its words, no
// scoring; on one thread through ProfileSequence, on more as a bin job reads.
int ScanJob(const std::string& label, const QStringList& args) {
    // Needs FRAGMENTS and K; THREADS defaults to 1, and values below 1 become 1.
    if (args.size() < 2) return Usage("scan LABEL FRAGMENTS K [THREADS]");
    const QString name = args[0];
    const int k = args[1].toInt();
    const int threads = args.size() > 2 ? std::max(1, args[2].toInt()) : 1;
    // GB/s counts file bytes, header lines included, over wall time that includes opening the
    // file.
    const double bytes = double(FileSize(name));
    Stopwatch watch;
    // For example, "scan L f.fa 4 1" takes the ProfileSequence path, while a THREADS of 4 takes
    // the chunked pool.
    const ScanTotals t = threads == 1 ? ScanOneThread(name, k) : ScanThreads(name, k, threads);
    const double seconds = watch.Seconds();
    // Zero records covers an unreadable file, which both paths report as empty totals, and it
    // keeps the per-record average from dividing by zero.
    if (t.records == 0) return 1;
    std::printf(
        "FASTA scan on %d thread(s): %lld records, %.1f Mbp, %.2f GB in %.3f s: %.3f GB/s, "
        "%.2f M records/s (%.1f distinct words per record)\n",
        threads, t.records, double(t.bases) / 1e6, bytes / 1e9, seconds, bytes / seconds / 1e9,
        double(t.records) / seconds / 1e6, double(t.words) / double(t.records));
    Result(label, "s", seconds);
    Result(label, "threads", threads);
    Result(label, "gbps", bytes / seconds / 1e9);
    Result(label, "records_per_s", double(t.records) / seconds);
    Result(label, "bases", double(t.bases));
    Result(label, "words", double(t.words));
    FinishJob(label);
    return 0;
}

namespace {

// Seconds per read of one pass over `reads`, each read counted by
// `count(counters, body, bases)`.
template <class Count>
double PassSeconds(const std::vector<char>& reads, size_t bases, Count count) {
    // Two counters let each call count two reads side by side; the same pair is reused for every
    // call of a pass.
    WordCounter counters[2];
    // The read count is rounded down to even because each call takes two adjacent reads; e.g. 5
    // reads of 150 bases give n = 4, two calls, at offsets 0 and 300.
    const size_t n = reads.size() / bases / 2 * 2;
    Stopwatch watch;
    for (size_t i = 0; i < n; i += 2) count(counters, reads.data() + i * bases, bases);
    // Dividing by reads rather than calls makes the result a time per read.
    return watch.Seconds() / double(n);
}

struct GroupingTimes {
    // 1e30 lets the first std::min take the measured time; a kind that is never measured keeps
    // 1e30, and the report skips it.
    double counting = 1e30, alone = 1e30, together = 1e30;
};

}  // namespace

// grouping LABEL K BASES READS: per read of BASES random bases, the time of counting
// its words alone, and of counting and grouping them into a profile, one read at a
// time and two together as a bin job does; the difference is the grouping. Every
// grouping the processor has, in turns, the fastest of 7 passes each.
int GroupingJob(const std::string& label, const QStringList& args) {
    if (args.size() < 3) return Usage("grouping LABEL K BASES READS");
    const int k = args[0].toInt();
    // BASES is at least 1 and READS at least 2, so a pass always has one pair.
    const size_t bases = size_t(std::max(1, args[1].toInt()));
    const size_t count = size_t(std::max(2, args[2].toInt()));
    std::vector<char> reads(bases * count);
    // The seed depends on the arguments, e.g. 150 bases and k = 4 give 150004, so the same
    // arguments always give the same reads.
    std::mt19937_64 random(bases * 1000 + size_t(k));
    // The low two bits of each draw pick one of the four bases.
    for (char& c : reads) c = "ACGT"[random() & 3];
    FragmentProfile profiles[2];
    long long words = 0;
    // Counting only: no profile is built, and Bases() is added so the work has a use.
    auto counting = [&](WordCounter* c, const char* p, size_t n) {
        for (int r = 0; r < 2; ++r) {
            c[r].Begin(k);
            c[r].Add(p + r * n, n);
            words += (long long)c[r].Bases();
        }
    };
    // Each read is finished into its own profile separately.
    auto alone = [&](WordCounter* c, const char* p, size_t n) {
        for (int r = 0; r < 2; ++r) {
            c[r].Begin(k);
            c[r].Add(p + r * n, n);
            c[r].FinishProfile(&profiles[r]);
            words += profiles[r].indices.size();
        }
    };
    // Both reads are counted first, then FinishProfiles groups the two counters in a single call.
    auto together = [&](WordCounter* c, const char* p, size_t n) {
        FragmentProfile* out[2] = {&profiles[0], &profiles[1]};
        for (int r = 0; r < 2; ++r) {
            c[r].Begin(k);
            c[r].Add(p + r * n, n);
        }
        WordCounter::FinishProfiles(c, out);
        words += profiles[0].indices.size() + profiles[1].indices.size();
    };
    using Kind = WordCounter::GroupingKind;
    // UseGrouping selects a kind for the calls that follow; when it returns false, that kind is
    // skipped in every round.
    const Kind kinds[] = {Kind::Sort, Kind::Avx512};
    const char* names[] = {"sort", "avx512"};
    GroupingTimes times[2];
    // Rounds interleave kinds and modes, and each keeps its fastest of the seven passes.
    for (int round = 0; round < 7; ++round) {
        for (int i = 0; i < 2; ++i) {
            if (!WordCounter::UseGrouping(kinds[i])) continue;
            GroupingTimes& t = times[i];
            t.counting = std::min(t.counting, PassSeconds(reads, bases, counting));
            t.alone = std::min(t.alone, PassSeconds(reads, bases, alone));
            t.together = std::min(t.together, PassSeconds(reads, bases, together));
        }
    }
    if (words < 0) return 1;  // keeps the profiles live
    for (int i = 0; i < 2; ++i) {
        const GroupingTimes& t = times[i];
        // Above 1e29 means the kind was never measured.
        if (t.alone > 1e29) continue;
        std::printf(
            "grouping by %s, k=%d, %zu-base reads, per read: counting %.3f us; counting and "
            "grouping %.3f us alone, %.3f us two together (grouping %.3f / %.3f us)\n",
            names[i], k, bases, t.counting * 1e6, t.alone * 1e6, t.together * 1e6,
            (t.alone - t.counting) * 1e6, (t.together - t.counting) * 1e6);
        // Results are stored per kind, under the label followed by _sort or _avx512.
        const std::string of = label + "_" + names[i];
        Result(of, "count_us", t.counting * 1e6);
        Result(of, "total_us", t.alone * 1e6);
        Result(of, "total_together_us", t.together * 1e6);
    }
    FinishJob(label);
    return 0;
}

// dbsave LABEL SOURCE_DB OUT_DB ITEMS: loads a copy of SOURCE_DB under the name
// OUT_DB (a database saves under the name it was read from), repeats its items under
// new names up to ITEMS and times SaveDatabase.
int DatabaseSaveJob(const std::string& label, const QStringList& args) {
    if (args.size() < 3) return Usage("dbsave LABEL SOURCE_DB OUT_DB ITEMS");
    // QFile::copy does not overwrite, so any old OUT_DB is removed first.
    QFile::remove(args[1]);
    if (!QFile::copy(args[0], args[1])) return 1;
    ClassifierDatabase database;
    ErrorWatch errors;
    errors.Watch(&database);
    database.ReadDatabase(args[1]);
    // An empty source would make i % source below divide by zero.
    if (!database.IsValid() || database.items.isEmpty()) return 1;
    const qsizetype wanted = args[2].toLongLong();
    const qsizetype source = database.items.size();
    // Items past the source count cycle through the originals; with 3 source items and ITEMS 7,
    // items 3 to 6 copy items 0, 1, 2, 0 and are named copy_3_of_ … copy_6_of_ plus the original
    // name.
    for (qsizetype i = source; i < wanted; ++i) {
        DatabaseItem copy = database.items[i % source];
        copy.name = QStringLiteral("copy_%1_of_").arg(i) + copy.name;
        database.items.append(std::move(copy));
    }
    // resize also truncates when ITEMS is below the source count, so the saved database can be
    // smaller than the source.
    database.items.resize(wanted);
    // Each item has 4^k values, e.g. k = 4 gives 256 per item, or 2.56 M for 10,000 items.
    const double values = double(wanted) * double(qsizetype(1) << (2 * database.GetWordLength()));
    Stopwatch watch;
    const bool saved = database.SaveDatabase();
    const double seconds = watch.Seconds();
    if (!saved || errors.errors) return 1;
    // The size is read after saving, so it is that of the file just written.
    const double bytes = double(FileSize(args[1]));
    std::printf(
        "SaveDatabase: %lld items, k=%d, %.1f M values, %.1f MB in %.3f s: %.1f M "
        "values/s, %.0f MB/s\n",
        (long long)wanted, database.GetWordLength(), values / 1e6, bytes / 1e6, seconds,
        values / seconds / 1e6, bytes / seconds / 1e6);
    Result(label, "s", seconds);
    Result(label, "values_per_s", values / seconds);
    Result(label, "mbyte_per_s", bytes / seconds / 1e6);
    FinishJob(label);
    return 0;
}

// dbload LABEL DB: times ReadDatabase.
int DatabaseLoadJob(const std::string& label, const QStringList& args) {
    if (args.size() < 1) return Usage("dbload LABEL DB");
    ClassifierDatabase database;
    ErrorWatch errors;
    errors.Watch(&database);
    Stopwatch watch;
    database.ReadDatabase(args[0]);
    const double seconds = watch.Seconds();
    // Failure shows through IsValid or the watched errors, since ReadDatabase returns nothing.
    if (!database.IsValid() || errors.errors) return 1;
    // Counts values the same way as dbsave: 4^k per item.
    const double values =
        double(database.items.size()) * double(qsizetype(1) << (2 * database.GetWordLength()));
    const double bytes = double(FileSize(args[0]));
    std::printf(
        "ReadDatabase: %lld items, %.1f M values, %.1f MB in %.3f s: %.1f M values/s, "
        "%.0f MB/s\n",
        (long long)database.items.size(), values / 1e6, bytes / 1e6, seconds,
        values / seconds / 1e6, bytes / seconds / 1e6);
    Result(label, "s", seconds);
    Result(label, "values_per_s", values / seconds);
    Result(label, "mbyte_per_s", bytes / seconds / 1e6);
    FinishJob(label);
    return 0;
}

}  // namespace bench
