// The deliberately naive baseline: the binning pass done the straightforward way,
// one text-stream call per body character, a full 4^k counter scan per record, the
// item-major gather, and a flush after every results line. It writes the same
// results file as BinFragments at threshold 100, which run.sh checks.
#include <QFile>
#include <QTextStream>
#include <cmath>
#include <vector>

#include "bench_util.h"
#include "classifierdatabase.h"
#include "jobs.h"

namespace bench {

namespace {

// Scores each item as the dot product of the record's word counts with the item's vector at those
// words; item 0 seeds top even when its sum is negative, and a later item replaces it only when
// strictly greater, so ties keep the lowest index.
int NaiveBest(const ClassifierDatabase& database, const std::vector<int>& indices,
              const std::vector<int>& counts) {
    int best = 0;
    double top = 0.0;
    for (int i = 0; i < database.items.size(); ++i) {
        double sum = 0.0;
        for (size_t j = 0; j < indices.size(); ++j) {
            sum += double(counts[j]) * database.items[i].vector[indices[j]];
        }
        if (i == 0 || sum > top) {
            top = sum;
            best = i;
        }
    }
    return best;
}

}  // namespace

// naive LABEL DB FRAGMENTS OUT
int NaiveJob(const std::string& label, const QStringList& args) {
    if (args.size() < 3) return Usage("naive LABEL DB FRAGMENTS OUT");
    ClassifierDatabase database;
    ErrorWatch errors;
    errors.Watch(&database);
    database.ReadDatabase(args[0]);
    if (!database.IsValid() || database.items.isEmpty()) return 1;
    const int k = database.GetWordLength();
    // n = 4^k words, e.g. k = 4 gives 256 counters and a mask of 255.
    const int n = 1 << (2 * k);
    const uint32_t mask = uint32_t(n - 1);

    Stopwatch watch;
    QFile input(args[1]);
    QFile output(args[2]);
    if (!input.open(QIODevice::ReadOnly | QIODevice::Text) ||
        !output.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return 1;
    }
    QTextStream in(&input);
    QTextStream out(&output);
    out << "%WORD_LENGTH:" << k << "\n";
    out.flush();
    // Discards everything up to and including the first '>'.
    while (!in.atEnd() && in.read(1) != QLatin1String(">")) {
    }
    std::vector<int> counters(size_t(n), 0);
    std::vector<int> indices, counts;
    long long records = 0;
    while (!in.atEnd()) {
        // The rest of the header line after '>' is the record name.
        const QString name = in.readLine();
        uint32_t forward = 0, reverse = 0;
        int bases = 0;
        while (!in.atEnd()) {
            const QString c = in.read(1);
            // The '>' that ends a body is consumed here, so the next readLine starts at the next
            // record's name.
            if (c == QLatin1String(">")) break;
            int code;
            // A, G, C and T map to 0 to 3, so 3 - code is the complement; any other character,
            // line breaks included, is skipped without resetting the window.
            const QChar ch = c[0].toUpper();
            if (ch == QLatin1Char('A'))
                code = 0;
            else if (ch == QLatin1Char('G'))
                code = 1;
            else if (ch == QLatin1Char('C'))
                code = 2;
            else if (ch == QLatin1Char('T'))
                code = 3;
            else
                continue;
            // forward holds the last k bases, and reverse holds their reverse complement, with
            // each new complement entering at the top; for k = 2 and "AG", forward = 1 and reverse
            // = 11, the code of "CT".
            forward = ((forward << 2) | uint32_t(code)) & mask;
            reverse = (reverse >> 2) | (uint32_t(3 - code) << (2 * (k - 1)));
            // The first k - 1 bases only fill the window.
            if (++bases < k) continue;
            // Both strands are counted, so a word equal to its own reverse complement is counted
            // twice.
            ++counters[forward];
            ++counters[reverse];
        }
        indices.clear();
        counts.clear();
        // Scans all n counters and zeroes each one it reads, so every counter starts at zero for
        // the next record.
        for (int w = 0; w < n; ++w) {
            if (counters[size_t(w)] > 0) {
                indices.push_back(w);
                counts.push_back(counters[size_t(w)]);
                counters[size_t(w)] = 0;
            }
        }
        const int best = NaiveBest(database, indices, counts);
        out << ">" << name << "\n";
        out.flush();
        out << database.items[best].name << "\n";
        out.flush();
        ++records;
    }
    output.close();
    const double seconds = watch.Seconds();
    const double bytes = double(FileSize(args[1]));
    const double perMinute = double(records) / seconds * 60.0;
    std::printf(
        "Naive baseline: %lld fragments (%.1f MB) against %lld items in %.3f s: %.3f M "
        "fragments/min, %.1f MB/s\n",
        records, bytes / 1e6, (long long)database.items.size(), seconds, perMinute / 1e6,
        bytes / seconds / 1e6);
    Result(label, "s", seconds);
    Result(label, "frag_per_min", perMinute);
    Result(label, "mbyte_per_s", bytes / seconds / 1e6);
    FinishJob(label);
    return 0;
}

}  // namespace bench
