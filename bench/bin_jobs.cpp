// End-to-end binning passes: read, score, write.
#include <QFile>
#include <QThread>
#include <cstring>
#include <vector>

#include "bench_util.h"
#include "classifierdatabase.h"
#include "fragmentclassifier.h"
#include "jobs.h"
#include "refinementarrays.h"

namespace bench {

namespace {

// Records of a results file: its lines after the word length line, two per record.
long long ResultRecords(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    std::vector<char> block(1 << 20);
    long long lines = 0;
    for (qint64 n; (n = file.read(block.data(), qint64(block.size()))) > 0;) {
        for (const char* p = block.data();
             (p = static_cast<const char*>(std::memchr(p, '\n', size_t(block.data() + n - p))));) {
            ++lines;
            ++p;
        }
    }
    return (lines - 1) / 2;
}

bool LoadTimed(const std::string& label, ClassifierDatabase* database, ErrorWatch* errors,
               const QString& name) {
    errors->Watch(database);
    Stopwatch watch;
    database->ReadDatabase(name);
    Result(label, "db_load_s", watch.Seconds());
    return database->IsValid() && !database->items.isEmpty();
}

void ReportPass(const std::string& label, const char* what, double seconds, long long records,
                double bytes, int items, int threads) {
    const double perMinute = double(records) / seconds * 60.0;
    std::printf(
        "%s: %lld fragments (%.1f MB) against %d items on %d thread%s in %.3f s: %.2f M "
        "fragments/min, %.0f MB/s\n",
        what, records, bytes / 1e6, items, threads, threads == 1 ? "" : "s", seconds,
        perMinute / 1e6, bytes / seconds / 1e6);
    Result(label, "s", seconds);
    Result(label, "frag_per_min", perMinute);
    Result(label, "records", double(records));
}

// Threads of the pass: the argument at `at`, 1 when absent (the targets are one-core
// figures), one per core when 0.
int Threads(const std::string& label, const QStringList& args, int at,
            FragmentClassifier* classifier) {
    int threads = args.size() > at ? args[at].toInt() : 1;
    if (threads < 1) threads = QThread::idealThreadCount();
    classifier->SetThreadCount(threads);
    Result(label, "threads", threads);
    return threads;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM); -1 when unreadable.
long long StatusKib(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ')[0].toLongLong();
    return -1;
}

// Resets the peak to the resident size (clear_refs 5): the pass's own peak then
// excludes the database load.
void ResetPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

}  // namespace

// Removes the results (and temporary) file an earlier run left, before the clock
// starts: truncating tens of megabytes costs the filesystem tens of milliseconds,
// which are no part of the pass and would weigh on the short many-thread runs.
void RemoveEarlierOutput(const QString& name) {
    QFile::remove(name);
    QFile::remove(name + QStringLiteral(".temp"));
}

// bin LABEL DB FRAGMENTS OUT THRESHOLD [THREADS]: BinFragments (below 100 with its
// threshold pass).
int BinJob(const std::string& label, const QStringList& args) {
    if (args.size() < 4) return Usage("bin LABEL DB FRAGMENTS OUT THRESHOLD [THREADS]");
    ClassifierDatabase database;
    ErrorWatch errors;
    if (!LoadTimed(label, &database, &errors, args[0])) return 1;
    FragmentClassifier classifier;
    errors.Watch(&classifier);
    const int threads = Threads(label, args, 4, &classifier);
    RemoveEarlierOutput(args[2]);
    ResetPeak();
    Result(label, "loaded_rss_kib", double(StatusKib("VmRSS:")));
    Stopwatch watch;
    const bool ok = classifier.BinFragments(database, {args[1]}, args[2], args[3].toInt());
    const double seconds = watch.Seconds();
    Result(label, "pass_peak_kib", double(StatusKib("VmHWM:")));
    if (!ok || errors.errors) return 1;
    ReportPass(label, "BinFragments", seconds, ResultRecords(args[2]), double(FileSize(args[1])),
               int(database.items.size()), threads);
    FinishJob(label);
    return 0;
}

// refine LABEL DB FRAGMENTS OUT [THREADS]: one BinAndRefine pass; the database is not
// saved.
int RefineJob(const std::string& label, const QStringList& args) {
    if (args.size() < 3) return Usage("refine LABEL DB FRAGMENTS OUT [THREADS]");
    ClassifierDatabase database;
    ErrorWatch errors;
    if (!LoadTimed(label, &database, &errors, args[0])) return 1;
    RefinementArrays arrays;
    if (!arrays.Allocate(database.items.size(), database.GetWordLength())) return 1;
    FragmentClassifier classifier;
    errors.Watch(&classifier);
    const int threads = Threads(label, args, 3, &classifier);
    QString updated;
    QObject::connect(&classifier, &FragmentClassifier::AlertUser, [&](const QString& m) {
        if (m.startsWith(QLatin1String("Updated"))) updated = m;
    });
    RemoveEarlierOutput(args[2]);
    Stopwatch watch;
    const bool ok = classifier.BinAndRefine(database, {args[1]}, args[2], &arrays);
    const double seconds = watch.Seconds();
    if (!ok || errors.errors) return 1;
    ReportPass(label, "BinAndRefine", seconds, ResultRecords(args[2]), double(FileSize(args[1])),
               int(database.items.size()), threads);
    std::printf("  %s\n", qPrintable(updated));
    FinishJob(label);
    return 0;
}

}  // namespace bench
