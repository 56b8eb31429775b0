#include "wordcounter.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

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

constexpr size_t kEmitSlack = 64;  // entries past the last index that a walk may write

#define TAVLEN_AVX512_WALK \
    "avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512vbmi2,avx512vpopcntdq,gfni,popcnt,bmi"

// The rank of a set bit among all: where its word's indices begin (start[w]) plus
// the set bits of the word below it.
inline size_t RankInWord(uint32_t key, const uint64_t* bits, const uint16_t* start) {
    const uint64_t below = bits[key >> 6] & ((uint64_t(1) << (key & 63)) - 1);
    return start[key >> 6] + size_t(__builtin_popcountll(below));
}

// The rank of a set bit among all: where its 512-bit block's indices begin
// (start[b]) plus the set bits of the block below it.
__attribute__((target(TAVLEN_AVX512_WALK), always_inline)) inline size_t RankInBlock(
    uint32_t key, const uint64_t* bits, const uint16_t* start) {
    const __m512i laneFirst = _mm512_set_epi64(448, 384, 320, 256, 192, 128, 64, 0);
    const __m512i block = _mm512_loadu_si512(bits + (key >> 9) * 8);
    // Bits below the key in each word: none (shift 0), some, or all (shift >= 64).
    // The zero-masked forms: GCC takes the plain ones' undefined lanes for
    // uninitialised values.
    const __m512i shift = _mm512_maskz_max_epi64(
        0xff, _mm512_sub_epi64(_mm512_set1_epi64(key & 511), laneFirst), _mm512_setzero_si512());
    const __m512i below = _mm512_maskz_andnot_epi64(
        0xff, _mm512_maskz_sllv_epi64(0xff, _mm512_set1_epi64(-1), shift), block);
    const __m512i counted = _mm512_maskz_popcnt_epi64(0xff, below);
    const __m256i four = _mm256_add_epi64(_mm512_maskz_extracti64x4_epi64(0xf, counted, 0),
                                          _mm512_maskz_extracti64x4_epi64(0xf, counted, 1));
    const __m128i two = _mm_add_epi64(_mm256_maskz_extracti64x2_epi64(0x3, four, 0),
                                      _mm256_maskz_extracti64x2_epi64(0x3, four, 1));
    return start[key >> 9] + size_t(_mm_cvtsi128_si64(two) + _mm_extract_epi64(two, 1));
}

// Counts of one everywhere, then each repeat adds one to its key, found by the
// rank of its bit. Clears the bitmap for the next record.
template <size_t (*Rank)(uint32_t, const uint64_t*, const uint16_t*)>
__attribute__((target(TAVLEN_AVX512_WALK), always_inline)) inline void CountRepeats(
    const uint32_t* repeats, size_t n, uint64_t* bits, size_t words, const uint16_t* start,
    int* counts, size_t unique) {
    std::fill(counts, counts + unique, 1);
    for (size_t i = 0; i < n; ++i) ++counts[Rank(repeats[i], bits, start)];
    std::memset(bits, 0, words * sizeof(uint64_t));
}

// base + each of the 16 bytes of `bytes` from byte 16 * Part on.
template <int Part>
__attribute__((target(TAVLEN_AVX512_WALK), always_inline)) inline __m512i WidenBytes(__m512i bytes,
                                                                                     __m512i base) {
    typedef long long Pair __attribute__((vector_size(16)));
    const Pair part = __builtin_shufflevector(bytes, bytes, 2 * Part, 2 * Part + 1);
    return _mm512_add_epi32(_mm512_maskz_cvtepu8_epi32(0xffff, __m128i(part)), base);
}

// Stores the first n (at most 64) bytes of `at` widened and added to `base`, 16 per
// store; returns the end of them.
__attribute__((target(TAVLEN_AVX512_WALK), always_inline)) inline int* StoreWidened(__m512i at,
                                                                                    __m512i base,
                                                                                    int n, int* o) {
    _mm512_storeu_si512(o, WidenBytes<0>(at, base));
    if (n > 16) {
        _mm512_storeu_si512(o + 16, WidenBytes<1>(at, base));
        if (n > 32) {
            _mm512_storeu_si512(o + 32, WidenBytes<2>(at, base));
            _mm512_storeu_si512(o + 48, WidenBytes<3>(at, base));
        }
    }
    return o + n;
}

// The indices of word w's bits: one compress of their offsets.
__attribute__((target(TAVLEN_AVX512_WALK), always_inline)) inline int* EmitWord(uint64_t x,
                                                                                size_t w,
                                                                                __m512i offsets,
                                                                                int* o) {
    const __m512i at = _mm512_maskz_compress_epi8(x, offsets);
    return StoreWidened(at, _mm512_set1_epi32(int(w * 64)), int(_mm_popcnt_u64(x)), o);
}

__attribute__((target(TAVLEN_AVX512_WALK), always_inline)) inline __m512i ByteOffsets() {
    return _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46,
                           45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28,
                           27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10,
                           9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// Byte permute indices that interleave bytes 32 * Half .. 32 * Half + 31 of the
// first operand with the same bytes of the second: a0 b0 a1 b1 ...
template <int Half>
__attribute__((target(TAVLEN_AVX512_WALK), always_inline)) inline __m512i Interleave() {
    const __m512i first = _mm512_set_epi8(
        95, 31, 94, 30, 93, 29, 92, 28, 91, 27, 90, 26, 89, 25, 88, 24, 87, 23, 86, 22, 85, 21, 84,
        20, 83, 19, 82, 18, 81, 17, 80, 16, 79, 15, 78, 14, 77, 13, 76, 12, 75, 11, 74, 10, 73, 9,
        72, 8, 71, 7, 70, 6, 69, 5, 68, 4, 67, 3, 66, 2, 65, 1, 64, 0);
    return _mm512_add_epi8(first, _mm512_set1_epi8(char(32 * Half)));
}

// Dense bitmaps (k <= 6): empty words skipped eight at a time (`words` is a multiple
// of 8), each other word one compress, widened to 16 indices per store: no branch but
// for the rare word of more than 16 bits. start[w]: where word w's indices begin.
__attribute__((target(TAVLEN_AVX512_WALK), always_inline)) inline void EmitByWord(
    const uint64_t* bits, size_t words, uint16_t* start, int* out) {
    const __m512i offsets = ByteOffsets();
    int* o = out;
    for (size_t group = 0; group < words; group += 64) {
        uint64_t nonempty = 0;
        const size_t end = std::min<size_t>(64, words - group);
        for (size_t v = 0; v < end; v += 8) {
            const __m512i x = _mm512_loadu_si512(bits + group + v);
            nonempty |= uint64_t(_mm512_test_epi64_mask(x, x)) << v;
        }
        while (nonempty) {
            const size_t w = group + _tzcnt_u64(nonempty);
            nonempty = _blsr_u64(nonempty);
            start[w] = uint16_t(o - out);
            o = EmitWord(bits[w], w, offsets, o);
        }
    }
}

// Sparse bitmaps (k >= 7), 512 bits at a time: at this density nearly every byte
// holds at most two bits. Each byte's lowest and second bit go to two byte slots,
// the slots of 256 bits in one register; one affine transform turns each one-hot
// slot into its bit position, and the slots that hold a bit are compressed in order:
// no branch per word. A block with a byte of three bits or more is walked by word.
// start[b]: where block b's indices begin.
__attribute__((target(TAVLEN_AVX512_WALK), always_inline)) inline void EmitByBlock(
    const uint64_t* bits, size_t words, uint16_t* start, int* out) {
    const __m512i offsets = ByteOffsets();
    const __m512i minusOne = _mm512_set1_epi8(-1);
    // Slot 2j takes byte j's lowest bit, slot 2j + 1 its second (from the other operand).
    const __m512i slotSource[2] = {Interleave<0>(), Interleave<1>()};
    // A slot's bit offset within its 256 bits, less the bit position.
    const __m512i slotBase = _mm512_and_si512(_mm512_slli_epi16(offsets, 2), _mm512_set1_epi8(-8));
    // Rows of output bits 0, 1, 2: the input bits whose position has that bit set.
    const __m512i positionRows = _mm512_set1_epi64(int64_t(0xAACCF00000000000ull));
    int* o = out;
    for (size_t v = 0; v < words; v += 8) {
        start[v / 8] = uint16_t(o - out);
        const __m512i x = _mm512_loadu_si512(bits + v);
        const __m512i xLess = _mm512_add_epi8(x, minusOne);
        const __m512i lowest = _mm512_maskz_andnot_epi64(0xff, xLess, x);
        const __m512i rest = _mm512_and_si512(x, xLess);
        const __m512i restLess = _mm512_add_epi8(rest, minusOne);
        if (__builtin_expect(_mm512_test_epi8_mask(rest, restLess) != 0, 0)) {
            for (size_t w = v; w < v + 8; ++w) o = EmitWord(bits[w], w, offsets, o);
            continue;
        }
        const __m512i second = _mm512_maskz_andnot_epi64(0xff, restLess, rest);
        for (int half = 0; half < 2; ++half) {
            const __m512i paired = _mm512_permutex2var_epi8(lowest, slotSource[half], second);
            const __mmask64 filled = _mm512_test_epi8_mask(paired, paired);
            const __m512i at =
                _mm512_or_si512(_mm512_gf2p8affine_epi64_epi8(paired, positionRows, 0), slotBase);
            const __m512i base = _mm512_set1_epi32(int(v * 64 + size_t(half) * 256));
            o = StoreWidened(_mm512_maskz_compress_epi8(filled, at), base,
                             int(_mm_popcnt_u64(filled)), o);
        }
    }
}

// Profile of a record from the bitmap of its keys (`unique` bits set) and the keys
// met again: its set bits in ascending order into `indices` (with kEmitSlack entries
// of room), their counts into `counts`; clears the bitmap. `start` is scratch of
// one entry per word.
__attribute__((target(TAVLEN_AVX512_WALK))) void GroupAvx512(uint64_t* bits, size_t words,
                                                             size_t unique, const uint32_t* repeats,
                                                             size_t n, uint16_t* start,
                                                             int* indices, int* counts) {
    if (words >= 256) {
        EmitByBlock(bits, words, start, indices);
        CountRepeats<RankInBlock>(repeats, n, bits, words, start, counts, unique);
    } else {
        EmitByWord(bits, words, start, indices);
        CountRepeats<RankInWord>(repeats, n, bits, words, start, counts, unique);
    }
}

// The base-code table for a byte permute: the low 7 bits of a byte pick the entry,
// 0xff (sign bit set) for no base.
struct alignas(64) VectorCodes {
    uint8_t entries[128];
};

VectorCodes MakeVectorCodes() {
    VectorCodes table;
    for (int i = 0; i < 128; ++i) {
        const uint8_t c = WordCounter::Codes()[size_t(i)];
        table.entries[i] = c < 4 ? c : 0xff;
    }
    return table;
}

// The codes of the n bytes at p, the skipped bytes squeezed out, into `out`, and 128
// zero bytes after them (the words of a run read past its end, and a byte above 3
// would reach its neighbours' bits); returns how many codes. Bytes >= 0x80 and the
// bytes no base index alike carry the sign bit after the permute.
__attribute__((target(TAVLEN_AVX512_WALK))) size_t SqueezeCodes(const uint8_t* p, size_t n,
                                                                uint8_t* out) {
    static const VectorCodes table = MakeVectorCodes();
    const __m512i low = _mm512_load_si512(table.entries);
    const __m512i high = _mm512_load_si512(table.entries + 64);
    size_t found = 0;
    for (size_t i = 0; i < n; i += 64) {
        const __mmask64 inside = n - i >= 64 ? ~__mmask64(0) : (__mmask64(1) << (n - i)) - 1;
        const __m512i bytes = _mm512_maskz_loadu_epi8(inside, p + i);
        const __m512i codes = _mm512_permutex2var_epi8(low, bytes, high);
        const __mmask64 bases = ~_mm512_movepi8_mask(_mm512_or_si512(bytes, codes)) & inside;
        _mm512_storeu_si512(out + found, _mm512_maskz_compress_epi8(bases, codes));
        found += _mm_popcnt_u64(bases);
    }
    _mm512_storeu_si512(out + found, _mm512_setzero_si512());
    _mm512_storeu_si512(out + found + 64, _mm512_setzero_si512());
    return found;
}

// Bytes of the words of four codes from each of 64 positions on: in ascending code
// order (the forward index), or complemented in descending order (the reverse).
template <bool Reverse>
__attribute__((target(TAVLEN_AVX512_WALK), always_inline)) inline __m512i FourCodes(
    const uint8_t* codes) {
    const __m512i c0 = _mm512_loadu_si512(codes);
    const __m512i c1 = _mm512_loadu_si512(codes + 1);
    const __m512i c2 = _mm512_loadu_si512(codes + 2);
    const __m512i c3 = _mm512_loadu_si512(codes + 3);
    // Codes are below 4: shifts of 16-bit lanes keep each within its byte.
    if (Reverse) {
        const __m512i up = _mm512_or_si512(_mm512_slli_epi16(c1, 2), _mm512_slli_epi16(c2, 4));
        return _mm512_ternarylogic_epi32(c0, up, _mm512_slli_epi16(c3, 6), 0x01);  // ~(a|b|c)
    }
    const __m512i up = _mm512_or_si512(_mm512_slli_epi16(c0, 6), _mm512_slli_epi16(c1, 4));
    return _mm512_ternarylogic_epi32(up, _mm512_slli_epi16(c2, 2), c3, 0xfe);  // a|b|c
}

// The word indices (k <= 8) of `words` positions of a run of codes on both strands,
// 64 positions at a time; the run is read up to 70 bytes past its last code, and up
// to 63 entries past `words` are written. Each position's 8-code word is the bytes
// of four codes from it and from 4 on; its first k codes are the forward index, the
// complements of its first k the reverse index.
__attribute__((target(TAVLEN_AVX512_WALK))) void WordsAvx512(const uint8_t* run, size_t words,
                                                             int k, uint16_t* forward,
                                                             uint16_t* reverse) {
    const __m512i lowHalf = Interleave<0>();
    const __m512i highHalf = Interleave<1>();
    const __m128i drop = _mm_cvtsi32_si128(2 * (8 - k));
    const __m512i keep = _mm512_set1_epi16(short((1 << (2 * k)) - 1));
    for (size_t i = 0; i < words; i += 64) {
        const __m512i first = FourCodes<false>(run + i);
        const __m512i second = FourCodes<false>(run + i + 4);
        const __m512i firstBack = FourCodes<true>(run + i);
        const __m512i secondBack = FourCodes<true>(run + i + 4);
        // Forward: the first four codes in the high byte; reverse: in the low byte.
        _mm512_storeu_si512(
            forward + i, _mm512_srl_epi16(_mm512_permutex2var_epi8(second, lowHalf, first), drop));
        _mm512_storeu_si512(
            forward + i + 32,
            _mm512_srl_epi16(_mm512_permutex2var_epi8(second, highHalf, first), drop));
        _mm512_storeu_si512(
            reverse + i,
            _mm512_and_si512(_mm512_permutex2var_epi8(firstBack, lowHalf, secondBack), keep));
        _mm512_storeu_si512(
            reverse + i + 32,
            _mm512_and_si512(_mm512_permutex2var_epi8(firstBack, highHalf, secondBack), keep));
    }
}

// Appends to `repeats` the n keys whose flag is set, 32 at a time.
__attribute__((target(TAVLEN_AVX512_WALK))) size_t CollectRepeats(const uint16_t* keys,
                                                                  const uint8_t* flags, size_t n,
                                                                  uint32_t* repeats, size_t found) {
    for (size_t i = 0; i < n; i += 32) {
        const __mmask64 inside = n - i >= 32 ? 0xffffffff : (__mmask64(1) << (n - i)) - 1;
        const __m512i set = _mm512_maskz_loadu_epi8(inside, flags + i);
        const __mmask32 again = __mmask32(_mm512_test_epi8_mask(set, set));
        const __m512i picked = _mm512_maskz_compress_epi16(again, _mm512_loadu_si512(keys + i));
        // The zero-masked forms: GCC takes the plain ones' undefined lanes for
        // uninitialised values.
        _mm512_storeu_si512(
            repeats + found,
            _mm512_maskz_cvtepu16_epi32(0xffff, _mm512_maskz_extracti64x4_epi64(0xf, picked, 0)));
        _mm512_storeu_si512(
            repeats + found + 16,
            _mm512_maskz_cvtepu16_epi32(0xffff, _mm512_maskz_extracti64x4_epi64(0xf, picked, 1)));
        found += _mm_popcnt_u32(again);
    }
    return found;
}

bool Supported(WordCounter::GroupingKind kind) {
    __builtin_cpu_init();
    switch (kind) {
        case WordCounter::GroupingKind::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                   __builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("gfni") &&
                   __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
        case WordCounter::GroupingKind::Sort:
            return true;
    }
    return false;
}

// Without the compress a walk of the bitmap mispredicts about once per word, and is
// slower than the sort.
std::atomic<bool> bitmapGrouping{Supported(WordCounter::GroupingKind::Avx512)};

bool GroupsByBitmap(int k) {
    return k <= WordCounter::kMarkedWordLength && bitmapGrouping.load(std::memory_order_relaxed);
}

// Sets the key's bit and returns whether it was set. The bit is read and set in its
// 32-bit word, not its 64-bit one: a load then waits on an earlier store only for
// keys of the same 32. (Bit tests take the index modulo 32: no masking.)
inline uint8_t SetBit(uint32_t key, uint64_t* bits) {
    uint32_t* word = reinterpret_cast<uint32_t*>(bits) + (key >> 5);
    uint32_t value = *word;
    bool was;
    asm("btsl %2, %0" : "+r"(value), "=@ccc"(was) : "r"(key));
    *word = value;
    return was;
}

// Sets the key's bit; a key whose bit was set already goes to `repeats` (a read
// holds a few), without a branch.
inline void MarkKey(uint32_t key, uint64_t* bits, uint32_t* repeats, size_t* found) {
    repeats[*found] = key;
    *found += SetBit(key, bits);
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
    sortScratch.resize(kKeyCapacity + 32);  // repeats are appended 32 at a time
    // Up to k = 8 a bitmap of the keys (at most 8 KiB, at least 8 words) groups them
    // faster than the sort.
    marked = GroupsByBitmap(k);
    const size_t words = marked ? std::max<size_t>(8, (size_t(1) << (2 * k)) / 64) : 0;
    present.assign(words, 0);
    wordStart.assign(words, 0);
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

bool WordCounter::UseGrouping(GroupingKind kind) {
    if (!Supported(kind)) return false;
    bitmapGrouping.store(kind == GroupingKind::Avx512);
    return true;
}

void WordCounter::Begin(int k) {
    if (k != wordLength || marked != GroupsByBitmap(k)) {
        Prepare(k);
    } else if (markedKeys != 0) {
        std::fill(present.begin(), present.end(), 0);  // a record left unfinished
    }
    forward = reverse = 0;
    bases = 0;
    keyCount = 0;
    markedKeys = 0;
    repeatCount = 0;
    spilled = false;
}

void WordCounter::Add(const char* bytes, size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
    // Bits are set as keys are made only while the record is sure to stay short: one
    // that spills into counters would waste them. Keys stored without their bits get
    // them when the record ends.
    if (marked && markedKeys == keyCount && keyCount + 2 * n < kKeyCapacity) {
        AddMarked(p, n);
        markedKeys = keyCount;
    } else {
        AddBases(p, p + n);
    }
}

// Everything the loop reads stays in locals: stores through the key buffers could
// otherwise alias the members, reloaded after each.
void WordCounter::AddBases(const uint8_t* p, const uint8_t* end) {
    const uint8_t* table = Codes().data();
    const uint32_t m = mask;
    // The reverse index takes each base's complement at its top.
    const uint32_t complement[4] = {3u << topShift, 2u << topShift, 1u << topShift, 0};
    uint64_t f = forward;  // masked when used: the shift and add are one instruction
    uint32_t r = reverse;
    uint64_t b = bases;
    // Until the first word is whole only the indices roll.
    for (const uint64_t first = uint64_t(wordLength) - 1; p < end && b < first; ++p) {
        const uint32_t c = table[*p];
        if (c >= 4) continue;
        f = f * 4 + c;
        r = (r >> 2) | complement[c];
        ++b;
    }
    uint32_t* key = keys.data();
    size_t count = keyCount;
    for (; p < end; ++p) {
        const uint32_t c = table[*p];
        if (c >= 4) continue;
        f = f * 4 + c;
        r = (r >> 2) | complement[c];
        ++b;
        key[count] = uint32_t(f) & m;
        key[count + 1] = r;
        count += 2;
        if (count == kKeyCapacity) {
            keyCount = count;
            SpillKeys();
            count = 0;
        }
    }
    keyCount = count;
    forward = uint32_t(f) & m;
    reverse = r;
    bases = b;
}

// Marked, the keys only set their bits (the bitmap and the repeats hold them; a
// spill takes them from there) and must not reach kKeyCapacity. The bases of a block
// of the piece become a run of codes after the last k - 1 of the record so far, and
// the words of the run are made 64 at a time before their bits are set.
void WordCounter::AddMarked(const uint8_t* p, size_t n) {
    constexpr size_t kBlock = 512;
    uint8_t run[kMarkedWordLength + kBlock + 128];  // codes, then the zeros
    uint16_t words[2][kBlock + 64];
    uint8_t again[2][kBlock + 64];
    const int k = wordLength;
    size_t carried = size_t(std::min<uint64_t>(bases, uint64_t(k - 1)));
    for (size_t j = 0; j < carried; ++j) run[j] = (forward >> (2 * (carried - 1 - j))) & 3;
    uint64_t* bits = present.data();
    uint32_t* repeats = sortScratch.data();
    size_t found = repeatCount;
    for (size_t done = 0; done < n; done += kBlock) {
        const size_t added = SqueezeCodes(p + done, std::min(kBlock, n - done), run + carried);
        if (added == 0) continue;
        const size_t codes = carried + added;
        bases += added;
        if (codes >= size_t(k)) {
            const size_t made = codes - size_t(k) + 1;
            WordsAvx512(run, made, k, words[0], words[1]);
            // Flags, not MarkKey: the place of a repeat's store would hang on the bit
            // loads, and each load on the store before it.
            for (size_t i = 0; i < made; ++i) {
                again[0][i] = SetBit(words[0][i], bits);
                again[1][i] = SetBit(words[1][i], bits);
            }
            found = CollectRepeats(words[0], again[0], made, repeats, found);
            found = CollectRepeats(words[1], again[1], made, repeats, found);
            keyCount += 2 * made;
        }
        // The indices of the last min(bases, k) codes, as the scalar loop leaves them.
        const size_t last = std::min<size_t>(codes, size_t(k));
        uint32_t f = 0, r = 0;
        for (size_t j = codes - last; j < codes; ++j) {
            f = f * 4 + run[j];
            r = (r >> 2) | ((3u - run[j]) << topShift);
        }
        forward = f;
        reverse = r;
        carried = std::min<size_t>(codes, size_t(k - 1));
        std::memmove(run, run + codes - carried, carried);
    }
    repeatCount = found;
}

void WordCounter::SpillKeys() {
    PrepareCounters();
    uint32_t* count = counters.data();
    uint64_t* bits = touched.data();
    uint64_t* words = touchedWords.data();
    auto take = [&](uint32_t key) {
        ++count[key];
        bits[key >> 6] |= uint64_t(1) << (key & 63);
        words[key >> 12] |= uint64_t(1) << ((key >> 6) & 63);
    };
    // The first markedKeys keys were never stored: each set bit is one, and each
    // repeat one more.
    for (size_t w = 0; markedKeys != 0 && w < present.size(); ++w) {
        for (uint64_t x = present[w]; x != 0; x &= x - 1)
            take(uint32_t(w * 64 + __builtin_ctzll(x)));
    }
    for (size_t i = 0; i < repeatCount; ++i) take(sortScratch[i]);
    for (size_t i = markedKeys; i < keyCount; ++i) take(keys[i]);
    keyCount = 0;
    spilled = true;
    // The counters hold these keys now.
    if (markedKeys != 0) std::fill(present.begin(), present.end(), 0);
    markedKeys = 0;
    repeatCount = 0;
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
    if (marked) {
        MarkedProfile(profile);
        return;
    }
    uint32_t* keyBuffer = keys.data();
    uint32_t* scratchBuffer = sortScratch.data();
    const uint32_t* sorted;
    SortKeys<1>(&keyBuffer, &scratchBuffer, &keyCount, wordLength, &sorted);
    RunsToProfile(sorted, keyCount, profile);
}

void WordCounter::MarkedProfile(FragmentProfile* profile) {
    uint64_t* bits = present.data();
    uint32_t* repeats = sortScratch.data();
    size_t found = repeatCount;
    for (size_t i = markedKeys; i < keyCount; ++i) MarkKey(keys[i], bits, repeats, &found);
    const size_t unique = keyCount - found;
    // Both with room, as the sort leaves them: an empty profile's lists then hold
    // storage too (QList's == hands a list without any to memcmp as a null pointer).
    profile->indices.resize(qsizetype(unique + kEmitSlack));
    profile->counts.resize(qsizetype(unique + kEmitSlack));
    GroupAvx512(bits, present.size(), unique, repeats, found, wordStart.data(),
                profile->indices.data(), profile->counts.data());
    profile->indices.resize(qsizetype(unique));
    profile->counts.resize(qsizetype(unique));
    markedKeys = 0;
    repeatCount = 0;
}

void WordCounter::FinishProfiles(WordCounter* counters, FragmentProfile* const* profiles) {
    WordCounter& a = counters[0];
    WordCounter& b = counters[1];
    if (a.spilled || b.spilled || a.wordLength != b.wordLength || a.marked) {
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
