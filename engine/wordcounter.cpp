#include "wordcounter.h"

#include <algorithm>

namespace {

std::array<uint8_t, 256> MakeCodes() {
    std::array<uint8_t, 256> codes;
    codes.fill(WordCounter::kSkip);
    const char* bases = "AGCT";
    for (uint8_t c = 0; c < 4; ++c) {
        codes[uint8_t(bases[c])] = c;
        codes[uint8_t(bases[c] - 'A' + 'a')] = c;
    }
    return codes;
}

// Least significant digit first: `Passes` counting-sort passes of `bits`-bit digits
// (at most 8), the histograms of all passes in one read, for `Reads` records at once:
// each has its own buckets, so the increments of one record's pass do not wait on
// the other's. Puts in sorted[r] the buffer that holds record r's sorted keys.
// Fewer than 2^16 keys per record.
template <int Passes, int Reads>
void RadixSort(uint32_t* const* keys, uint32_t* const* scratch, const size_t* n, int bits,
               const uint32_t** sorted) {
    const uint32_t digit = (1u << bits) - 1;
    uint16_t histogram[Reads][Passes][256] = {};
    size_t all = n[0];
    for (int r = 1; r < Reads; ++r) all = std::min(all, n[r]);
    for (size_t i = 0; i < all; ++i) {
        for (int r = 0; r < Reads; ++r) {
            for (int p = 0; p < Passes; ++p) ++histogram[r][p][(keys[r][i] >> (p * bits)) & digit];
        }
    }
    for (int r = 0; r < Reads; ++r) {
        for (size_t i = all; i < n[r]; ++i) {
            for (int p = 0; p < Passes; ++p) ++histogram[r][p][(keys[r][i] >> (p * bits)) & digit];
        }
    }
    uint32_t* from[Reads];
    uint32_t* to[Reads];
    for (int r = 0; r < Reads; ++r) {
        from[r] = keys[r];
        to[r] = scratch[r];
    }
    for (int p = 0; p < Passes; ++p) {
        uint16_t sum[Reads] = {};
        for (uint32_t d = 0; d <= digit; ++d) {
            for (int r = 0; r < Reads; ++r) {
                const uint16_t c = histogram[r][p][d];
                histogram[r][p][d] = sum[r];
                sum[r] = uint16_t(sum[r] + c);
            }
        }
        const int shift = p * bits;
        for (size_t i = 0; i < all; ++i) {
            for (int r = 0; r < Reads; ++r)
                to[r][histogram[r][p][(from[r][i] >> shift) & digit]++] = from[r][i];
        }
        for (int r = 0; r < Reads; ++r) {
            for (size_t i = all; i < n[r]; ++i)
                to[r][histogram[r][p][(from[r][i] >> shift) & digit]++] = from[r][i];
            std::swap(from[r], to[r]);
        }
    }
    for (int r = 0; r < Reads; ++r) sorted[r] = from[r];
}

// Sorts the keys of `Reads` counters that have not spilled, all of word length k:
// two passes of k bits up to k = 8, three of at most 8 bits up to k = 12.
template <int Reads>
void SortKeys(uint32_t* const* keys, uint32_t* const* scratch, const size_t* n, int k,
              const uint32_t** sorted) {
    if (k <= 8) {
        RadixSort<2, Reads>(keys, scratch, n, k, sorted);
    } else {
        RadixSort<3, Reads>(keys, scratch, n, (2 * k + 2) / 3, sorted);
    }
}

}  // namespace

const std::array<uint8_t, 256>& WordCounter::Codes() {
    static const std::array<uint8_t, 256> codes = MakeCodes();
    return codes;
}

void WordCounter::Prepare(int k) {
    wordLength = k;
    mask = uint32_t((uint64_t(1) << (2 * k)) - 1);
    topShift = 2 * (k - 1);
    // The 4^k counters only once a record outgrows the keys: at k = 12 they take
    // 64 MiB, and short reads never need them.
    std::vector<uint32_t>().swap(counters);
    std::vector<uint64_t>().swap(touched);
    std::vector<uint64_t>().swap(touchedWords);
    keys.resize(kKeyCapacity);
    sortScratch.resize(kKeyCapacity);
}

void WordCounter::PrepareCounters() {
    if (!counters.empty()) return;
    const size_t n = size_t(1) << (2 * wordLength);
    counters.assign(n, 0);
    touched.assign(std::max<size_t>(1, n / 64), 0);
    touchedWords.assign(std::max<size_t>(1, touched.size() / 64), 0);
}

size_t WordCounter::CounterBytes(int k) {
    const size_t n = size_t(1) << (2 * k);
    return n * sizeof(uint32_t) + n / 8 + n / 512;
}

void WordCounter::Begin(int k) {
    if (k != wordLength) Prepare(k);
    forward = reverse = 0;
    bases = 0;
    keyCount = 0;
    spilled = false;
}

void WordCounter::Add(const char* bytes, size_t n) {
    const uint8_t* table = Codes().data();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
    const uint8_t* end = p + n;
    uint32_t* key = keys.data();
    size_t count = keyCount;
    uint32_t f = forward;
    uint32_t r = reverse;
    uint64_t b = bases;
    const uint64_t firstWord = uint64_t(wordLength);
    for (; p < end; ++p) {
        const uint32_t c = table[*p];
        if (c >= 4) continue;
        f = ((f << 2) | c) & mask;
        r = (r >> 2) | ((3 - c) << topShift);
        if (++b < firstWord) continue;
        key[count] = f;
        key[count + 1] = r;
        count += 2;
        if (count == kKeyCapacity) {
            keyCount = count;
            SpillKeys();
            count = 0;
        }
    }
    keyCount = count;
    forward = f;
    reverse = r;
    bases = b;
}

void WordCounter::SpillKeys() {
    PrepareCounters();
    uint32_t* count = counters.data();
    uint64_t* bits = touched.data();
    uint64_t* words = touchedWords.data();
    for (size_t i = 0; i < keyCount; ++i) {
        const uint32_t key = keys[i];
        ++count[key];
        bits[key >> 6] |= uint64_t(1) << (key & 63);
        words[key >> 12] |= uint64_t(1) << ((key >> 6) & 63);
    }
    keyCount = 0;
    spilled = true;
}

void WordCounter::FinishProfile(FragmentProfile* profile) {
    if (!spilled) {
        SortedProfile(profile);
    } else {
        SpillKeys();
        CounterProfile(profile);
    }
    keyCount = 0;
    spilled = false;
}

void WordCounter::FinishCounts(double* values) {
    SpillKeys();  // allocates the counters: all 4^k are read
    const size_t n = counters.size();
    for (size_t i = 0; i < n; ++i) values[i] = counters[i];
    std::fill(counters.begin(), counters.end(), 0);
    std::fill(touched.begin(), touched.end(), 0);
    std::fill(touchedWords.begin(), touchedWords.end(), 0);
    spilled = false;
}

void WordCounter::SortedProfile(FragmentProfile* profile) {
    uint32_t* keyBuffer = keys.data();
    uint32_t* scratchBuffer = sortScratch.data();
    const uint32_t* sorted;
    SortKeys<1>(&keyBuffer, &scratchBuffer, &keyCount, wordLength, &sorted);
    RunsToProfile(sorted, keyCount, profile);
}

void WordCounter::FinishProfiles(WordCounter* counters, FragmentProfile* const* profiles) {
    WordCounter& a = counters[0];
    WordCounter& b = counters[1];
    if (a.spilled || b.spilled || a.wordLength != b.wordLength) {
        a.FinishProfile(profiles[0]);
        b.FinishProfile(profiles[1]);
        return;
    }
    uint32_t* keyBuffers[2] = {a.keys.data(), b.keys.data()};
    uint32_t* scratchBuffers[2] = {a.sortScratch.data(), b.sortScratch.data()};
    const size_t n[2] = {a.keyCount, b.keyCount};
    const uint32_t* sorted[2];
    SortKeys<2>(keyBuffers, scratchBuffers, n, a.wordLength, sorted);
    RunsToProfile(sorted[0], n[0], profiles[0]);
    RunsToProfile(sorted[1], n[1], profiles[1]);
    a.keyCount = b.keyCount = 0;
}

void WordCounter::RunsToProfile(const uint32_t* sorted, size_t n, FragmentProfile* profile) {
    // Runs of equal indices become (index, count), written without branches: the
    // count first as the run's start. One slot of slack takes the writes that a
    // repeated index makes past the last run.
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

void WordCounter::CounterProfile(FragmentProfile* profile) {
    qsizetype bound = 0;
    for (const uint64_t w : touched) bound += __builtin_popcountll(w);
    profile->indices.resize(bound);
    profile->counts.resize(bound);
    int* indexOut = profile->indices.data();
    int* countOut = profile->counts.data();
    qsizetype found = 0;
    // Walk the set bits only: ascending word order, and each touched counter reset.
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
