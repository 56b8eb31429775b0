#include "profiler.h"

#include <QByteArray>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "textfilereader.h"

namespace {

constexpr double kZeroValue = -20.0;      // value of a word never seen
constexpr double kLastBaseWeight = 11.0;  // weight of ln P(last base | prefix)

// Running total of counts, truncated to a whole number after every addition. Held in
// 64 bits so that totals of 2^32 and more (refined items of billions of bases) stay exact.
inline uint64_t AddTruncated(uint64_t total, double value) {
    return static_cast<uint64_t>(static_cast<double>(total) + value);
}

}  // namespace

Profiler::Profiler() : QObject(nullptr) {}

Profiler::~Profiler() = default;

uint64_t Profiler::CountBody(TextFileReader* reader, WordCounter* counter, int k) {
    counter->Begin(k);
    reader->ScanTo('>', [counter](const char* p, size_t n) { counter->Add(p, n); });
    return counter->Bases();
}

void Profiler::ProfileSequence(TextFileReader* reader, DatabaseItem* record, int k,
                               FragmentProfile* profile) {
    record->name.clear();
    record->vector.clear();
    record->length = 0;
    profile->indices.clear();
    profile->counts.clear();

    reader->ReadLine(&header);
    record->name = TextFileReader::Decode(header);
    const uint64_t bases = CountBody(reader, &counter, k);
    record->length = WordBases(bases, k);
    counter.FinishProfile(profile);
}

QString Profiler::ProfileFastaFile(const QString& filename, int k, QList<DatabaseItem>* items,
                                   bool* finished) {
    if (finished) *finished = true;
    if (k < 1 || k > kMaxWordLength) return QString();
    TextFileReader reader;
    if (!reader.Open(filename)) return QString();
    const qsizetype before = items->size();
    auto unfinished = [&](const QString& text) {
        items->resize(before);
        if (finished) *finished = false;
        return text;
    };
    const QString readFailed = TextFileReader::FailureMessage(filename);
    // Empty means no byte at all: a file of bytes that hold no text (a byte order
    // mark, a CR, a cut-short sequence) is a file without a record.
    if (reader.AtEnd() && !reader.ReadAnyByte())
        return reader.HasError() ? unfinished(readFailed) : QString();
    if (!reader.SkipPast('>') || reader.AtEnd()) {
        if (reader.HasError()) return unfinished(readFailed);
        return QStringLiteral("ERROR: Invalid Fasta file.");
    }

    const int n = 1 << (2 * k);
    do {
        if (stop && stop->load(std::memory_order_relaxed)) return unfinished(QString());
        DatabaseItem item;
        reader.ReadLine(&header);
        item.name = TextFileReader::Decode(header);
        item.length = WordBases(CountBody(&reader, &counter, k), k);
        item.vector.resize(n);
        counter.FinishCounts(item.vector.data());
        ComputeProfile(item.vector.data(), n, k);
        items->append(std::move(item));
    } while (!reader.AtEnd());
    if (reader.HasError()) return unfinished(readFailed);
    return QString();
}

void Profiler::ComputeProfile(double* values, int n, int k) {
    if (k < 2 || k > kMaxWordLength || n != (1 << (2 * k))) return;
    const int groups = n / 4;
    prefixScratch.resize(size_t(groups));
    double* prefix = prefixScratch.data();

    // Last-base probabilities: each word's share of its group of four.
    for (int g = 0; g < groups; ++g) {
        double* entry = values + 4 * g;
        uint64_t total = 0;
        for (int j = 0; j < 4; ++j) total = AddTruncated(total, entry[j]);
        prefix[g] = double(total);
        if (total != 0) {
            const double s = double(total);
            for (int j = 0; j < 4; ++j) entry[j] /= s;
        }
    }
    // Prefix probabilities: each group's share of its four sibling groups.
    for (int h = 0; h < groups / 4; ++h) {
        double* entry = prefix + 4 * h;
        uint64_t total = 0;
        for (int j = 0; j < 4; ++j) total = AddTruncated(total, entry[j]);
        if (total != 0) {
            const double t = double(total);
            for (int j = 0; j < 4; ++j) entry[j] /= t;
        }
    }
    for (int g = 0; g < groups; ++g) {
        double* entry = values + 4 * g;
        const double p = prefix[g];
        const double logPrefix = p == 0.0 ? 0.0 : std::log(p);
        for (int j = 0; j < 4; ++j) {
            entry[j] = (entry[j] == 0.0 || p == 0.0)
                           ? kZeroValue
                           : logPrefix + kLastBaseWeight * std::log(entry[j]);
        }
    }
}
