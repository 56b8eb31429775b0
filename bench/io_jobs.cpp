// Jobs on reading and writing: profiling references, scanning fragments, saving and
// loading a database.
#include <QFile>
#include <QList>
#include <QString>

#include "bench_util.h"
#include "classifierdatabase.h"
#include "jobs.h"
#include "profiler.h"
#include "textfilereader.h"

namespace bench {

// profile LABEL REF.fa DB_OUT K: ProfileFastaFile alone, then CreateDatabase
// (profiling plus writing the file).
int ProfileJob(const std::string& label, const QStringList& args) {
    if (args.size() < 3) return Usage("profile LABEL REF DB_OUT K");
    const QString reference = args[0];
    const int k = args[2].toInt();
    const double megabytes = double(FileSize(reference)) / 1e6;

    double bases = 0.0;
    {
        Profiler profiler;
        QList<DatabaseItem> items;
        Stopwatch watch;
        const QString text = profiler.ProfileFastaFile(reference, k, &items);
        const double seconds = watch.Seconds();
        if (!text.isEmpty() || items.isEmpty()) {
            std::fprintf(stderr, "profile: %s\n", qPrintable(text));
            return 1;
        }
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
    database.CreateDatabase({reference}, args[1], k);
    const double seconds = watch.Seconds();
    if (errors.errors || !database.IsValid()) return 1;
    std::printf("CreateDatabase: %lld items in %.3f s: %.1f Mbp/s (file %.1f MB)\n",
                (long long)database.items.size(), seconds, bases / seconds / 1e6,
                double(FileSize(args[1])) / 1e6);
    Result(label, "create_s", seconds);
    Result(label, "create_mbps", bases / seconds / 1e6);
    Result(label, "bases", bases);
    FinishJob(label);
    return 0;
}

// scan LABEL FRAGMENTS.fa K: reads every record and counts its words, no scoring.
int ScanJob(const std::string& label, const QStringList& args) {
    if (args.size() < 2) return Usage("scan LABEL FRAGMENTS K");
    const QString name = args[0];
    const int k = args[1].toInt();
    const double bytes = double(FileSize(name));
    Profiler profiler;
    TextFileReader reader;
    DatabaseItem record;
    FragmentProfile profile;
    long long records = 0, bases = 0, words = 0;
    Stopwatch watch;
    if (!reader.Open(name) || !reader.SkipPast('>')) return 1;
    while (!reader.AtEnd()) {
        profiler.ProfileSequence(&reader, &record, k, &profile);
        ++records;
        bases += record.length;
        words += profile.indices.size();
    }
    const double seconds = watch.Seconds();
    std::printf(
        "FASTA scan: %lld records, %.1f Mbp, %.2f GB in %.3f s: %.3f GB/s, %.2f M "
        "records/s (%.1f distinct words per record)\n",
        records, double(bases) / 1e6, bytes / 1e9, seconds, bytes / seconds / 1e9,
        double(records) / seconds / 1e6, double(words) / double(records));
    Result(label, "s", seconds);
    Result(label, "gbps", bytes / seconds / 1e9);
    Result(label, "records_per_s", double(records) / seconds);
    FinishJob(label);
    return 0;
}

// dbsave LABEL SOURCE_DB OUT_DB ITEMS: loads a copy of SOURCE_DB under the name
// OUT_DB (a database saves under the name it was read from), repeats its items under
// new names up to ITEMS and times SaveDatabase.
int DatabaseSaveJob(const std::string& label, const QStringList& args) {
    if (args.size() < 3) return Usage("dbsave LABEL SOURCE_DB OUT_DB ITEMS");
    QFile::remove(args[1]);
    if (!QFile::copy(args[0], args[1])) return 1;
    ClassifierDatabase database;
    ErrorWatch errors;
    errors.Watch(&database);
    database.ReadDatabase(args[1]);
    if (!database.IsValid() || database.items.isEmpty()) return 1;
    const qsizetype wanted = args[2].toLongLong();
    const qsizetype source = database.items.size();
    for (qsizetype i = source; i < wanted; ++i) {
        DatabaseItem copy = database.items[i % source];
        copy.name = QStringLiteral("copy_%1_of_").arg(i) + copy.name;
        database.items.append(std::move(copy));
    }
    database.items.resize(wanted);
    const double values = double(wanted) * double(qsizetype(1) << (2 * database.GetWordLength()));
    Stopwatch watch;
    const bool saved = database.SaveDatabase();
    const double seconds = watch.Seconds();
    if (!saved || errors.errors) return 1;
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
    if (!database.IsValid() || errors.errors) return 1;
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
