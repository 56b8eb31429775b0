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

Profiler::Profiler() : QObject(nullptr) {
    codes.fill(kSkip);
    const char* bases = "AGCT";
    for (uint8_t c = 0; c < 4; ++c) {
        codes[uint8_t(bases[c])] = c;
        codes[uint8_t(bases[c] - 'A' + 'a')] = c;
    }
}

Profiler::~Profiler() = default;

void Profiler::PrepareCounters(int k) {
    if (counterWordLength == k) return;
    const size_t n = size_t(1) << (2 * k);
    counters.assign(n, 0);
    touched.assign(std::max<size_t>(1, n / 64), 0);
    touchedWords.assign(std::max<size_t>(1, touched.size() / 64), 0);
    keys.resize(kKeyCapacity);
    sortScratch.resize(kKeyCapacity);
    counterWordLength = k;
}

void Profiler::SpillKeys(size_t n) {
    uint32_t* count = counters.data();
    uint64_t* bits = touched.data();
    uint64_t* words = touchedWords.data();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t key = keys[i];
        ++count[key];
        bits[key >> 6] |= uint64_t(1) << (key & 63);
        words[key >> 12] |= uint64_t(1) << ((key >> 6) & 63);
    }
    spilled = true;
}

uint64_t Profiler::CountRecord(TextFileReader* reader, int k) {
    const uint32_t mask = uint32_t((uint64_t(1) << (2 * k)) - 1);
    const int topShift = 2 * (k - 1);
    const uint8_t* table = codes.data();
    uint32_t* key = keys.data();
    size_t n = 0;
    uint32_t forward = 0;
    uint32_t reverse = 0;
    uint64_t bases = 0;
    const uint64_t firstWord = uint64_t(k);
    spilled = false;

    for (;;) {
        if (reader->Available() == 0 && !reader->Refill()) break;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(reader->Data());
        const size_t available = reader->Available();
        const uint8_t* gt = static_cast<const uint8_t*>(std::memchr(p, '>', available));
        const uint8_t* stop = gt ? gt : p + available;
        for (; p < stop; ++p) {
            const uint32_t c = table[*p];
            if (c >= 4) continue;
            forward = ((forward << 2) | c) & mask;
            reverse = (reverse >> 2) | ((3 - c) << topShift);
            if (++bases < firstWord) continue;
            key[n] = forward;
            key[n + 1] = reverse;
            n += 2;
            if (n == kKeyCapacity) {
                SpillKeys(n);
                n = 0;
            }
        }
        reader->Consume(size_t(stop - reinterpret_cast<const uint8_t*>(reader->Data())) +
                        (gt ? 1 : 0));
        if (gt) break;
    }
    keyCount = n;
    return bases;
}

void Profiler::SortedProfile(FragmentProfile* profile, int k) {
    // Two counting-sort passes over k-bit digits of the 2k-bit word indices (k <= 8):
    // for a short read far cheaper than touching all 4^k counters.
    const size_t n = keyCount;
    const uint32_t buckets = 1u << k;
    const uint32_t digit = buckets - 1;
    uint16_t low[256] = {};
    uint16_t high[256] = {};
    const uint32_t* in = keys.data();
    uint32_t* tmp = sortScratch.data();
    for (size_t i = 0; i < n; ++i) {
        ++low[in[i] & digit];
        ++high[in[i] >> k];
    }
    uint16_t lowSum = 0, highSum = 0;
    for (uint32_t d = 0; d < buckets; ++d) {
        const uint16_t l = low[d], h = high[d];
        low[d] = lowSum;
        high[d] = highSum;
        lowSum = uint16_t(lowSum + l);
        highSum = uint16_t(highSum + h);
    }
    for (size_t i = 0; i < n; ++i) tmp[low[in[i] & digit]++] = in[i];
    uint32_t* sorted = keys.data();
    for (size_t i = 0; i < n; ++i) sorted[high[tmp[i] >> k]++] = tmp[i];

    // Runs of equal indices become (index, count); written without branches, the
    // count first as the run's start position. One slot of slack takes the writes
    // that a repeated index makes past the last run.
    profile->indices.resize(qsizetype(n) + 1);
    profile->counts.resize(qsizetype(n) + 1);
    int* indexOut = profile->indices.data();
    int* countOut = profile->counts.data();
    qsizetype found = 0;
    int previous = -1;
    for (size_t i = 0; i < n; ++i) {
        const int index = int(sorted[i]);
        indexOut[found] = index;
        countOut[found] = int(i);
        found += index != previous;
        previous = index;
    }
    countOut[found] = int(n);
    for (qsizetype j = 0; j < found; ++j) countOut[j] = countOut[j + 1] - countOut[j];
    profile->indices.resize(found);
    profile->counts.resize(found);
}

void Profiler::CounterProfile(FragmentProfile* profile) {
    // Walk the set bits only: ascending word order, and each touched counter reset.
    qsizetype bound = 0;
    for (const uint64_t w : touched) bound += __builtin_popcountll(w);
    profile->indices.resize(bound);
    profile->counts.resize(bound);
    int* indexOut = profile->indices.data();
    int* countOut = profile->counts.data();
    qsizetype found = 0;
    for (size_t w2 = 0; w2 < touchedWords.size(); ++w2) {
        uint64_t x2 = touchedWords[w2];
        touchedWords[w2] = 0;
        while (x2) {
            const size_t w = w2 * 64 + size_t(__builtin_ctzll(x2));
            x2 &= x2 - 1;
            uint64_t x = touched[w];
            touched[w] = 0;
            while (x) {
                const size_t index = w * 64 + size_t(__builtin_ctzll(x));
                x &= x - 1;
                indexOut[found] = int(index);
                countOut[found] = int(counters[index]);
                counters[index] = 0;
                ++found;
            }
        }
    }
}

void Profiler::ProfileSequence(TextFileReader* reader, DatabaseItem* record, int k,
                               FragmentProfile* profile) {
    record->name.clear();
    record->vector.clear();
    record->length = 0;
    profile->indices.clear();
    profile->counts.clear();
    PrepareCounters(k);

    reader->ReadLine(&header);
    record->name = QString::fromUtf8(header);
    const uint64_t bases = CountRecord(reader, k);
    if (bases < uint64_t(k)) return;
    record->length = uint32_t(bases);
    // Short records (reads) sort their few word indices; long ones count into the
    // 4^k counters and walk the ones they touched.
    if (!spilled && k <= 8) {
        SortedProfile(profile, k);
    } else {
        SpillKeys(keyCount);
        CounterProfile(profile);
    }
}

QString Profiler::ProfileFastaFile(const QString& filename, int k, QList<DatabaseItem>* items) {
    if (k < 1 || k > kMaxWordLength) return QString();
    TextFileReader reader;
    if (!reader.Open(filename)) return QString();
    if (reader.AtEnd()) return QString();
    if (!reader.SkipPast('>') || reader.AtEnd())
        return QStringLiteral("ERROR: Invalid Fasta file.");

    PrepareCounters(k);
    const int n = 1 << (2 * k);
    do {
        DatabaseItem item;
        reader.ReadLine(&header);
        item.name = QString::fromUtf8(header);
        const uint64_t bases = CountRecord(&reader, k);
        SpillKeys(keyCount);
        item.length = bases >= uint64_t(k) ? uint32_t(bases) : 0;
        item.vector.resize(n);
        double* values = item.vector.data();
        for (int i = 0; i < n; ++i) values[i] = counters[size_t(i)];
        std::fill(counters.begin(), counters.end(), 0);
        std::fill(touched.begin(), touched.end(), 0);
        std::fill(touchedWords.begin(), touchedWords.end(), 0);
        ComputeProfile(values, n, k);
        items->append(std::move(item));
    } while (!reader.AtEnd());
    return QString();
}

void Profiler::ComputeProfile(double* values, int n, int k) {
    if (k < 2 || k > kMaxWordLength || n != (1 << (2 * k))) return;
    const int groups = n / 4;
    profileScratch.resize(size_t(groups));
    double* prefix = profileScratch.data();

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
