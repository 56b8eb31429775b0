#ifndef WORDCOUNTER_H
#define WORDCOUNTER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fragmentprofile.h"

// Counts the words (k-mers) of one record on both strands, fed its body bytes in
// pieces. Both word indices roll with a shift and a mask; a 256-entry table gives
// the base codes (A=0, G=1, C=2, T=3 in either case), and every other byte is
// skipped without breaking a word. One counter serves record after record: its
// key buffers are allocated once per word length, its 4^k counters only once a
// record needs them.
class WordCounter {
public:
    static constexpr int kMaxWordLength = 12;
    static constexpr uint8_t kSkip = 4;

    // The base-code table: kSkip for every byte that is no base.
    static const std::array<uint8_t, 256>& Codes();

    // Starts a record of word length k (1 <= k <= kMaxWordLength).
    void Begin(int k);
    // Adds body bytes; a '>' is no base and must not be passed (it ends the record).
    void Add(const char* bytes, size_t n);
    // Bases read so far in the record.
    uint64_t Bases() const { return bases; }

    // Ends the record: its word indices above zero in ascending order with their
    // counts. Leaves the counter empty for the next record.
    void FinishProfile(FragmentProfile* profile);
    // FinishProfile of counters[0] and counters[1] into profiles[0] and profiles[1]:
    // two short records that are sorted go together, their passes interleaved.
    static void FinishProfiles(WordCounter* counters, FragmentProfile* const* profiles);
    // Ends the record: all 4^k counts, in word-index order, into `values`.
    void FinishCounts(double* values);

    // Records of at most kSortedBases bases are grouped without the counters: sorted,
    // or, up to k = 8 on processors with AVX-512 VBMI, VBMI2 and VPOPCNTDQ and GFNI, through
    // a bitmap of their words.
    static constexpr size_t kKeyCapacity = 1 << 14;
    static constexpr size_t kSortedBases = kKeyCapacity / 2;
    // Memory of the counters at word length k, allocated the first time a record
    // outgrows kSortedBases (or FinishCounts is called).
    static size_t CounterBytes(int k);

    // How short records are grouped: the fastest the processor has is used, and all
    // give the same profiles. UseGrouping (for tests and benchmarks) is false when
    // the processor lacks the kind; records begun after it use it.
    enum class GroupingKind { Sort, Avx512 };
    static bool UseGrouping(GroupingKind kind);
    // The longest words grouped through a bitmap.
    static constexpr int kMarkedWordLength = 8;

private:
    void Prepare(int k);
    void AddBases(const uint8_t* p, const uint8_t* end);
    void AddMarked(const uint8_t* p, size_t n);
    void PrepareCounters();
    void SpillKeys();
    void SortedProfile(FragmentProfile* profile);
    void MarkedProfile(FragmentProfile* profile);
    static void RunsToProfile(const uint32_t* sorted, size_t n, FragmentProfile* profile);
    void CounterProfile(FragmentProfile* profile);

    int wordLength = 0;
    uint32_t mask = 0;
    int topShift = 0;
    uint32_t forward = 0;
    uint32_t reverse = 0;
    uint64_t bases = 0;

    // Word indices of the record (both strands), kept until kKeyCapacity of them
    // have gathered: short reads are sorted, far cheaper than touching all 4^k
    // counters. Beyond that they are counted into `counters`, and `touched` (one bit
    // per counter) with `touchedWords` (one bit per word of `touched`) tells which
    // counters to read and reset.
    std::vector<uint32_t> keys;
    std::vector<uint32_t> sortScratch;
    // Grouped through a bitmap (marked), the keys are not sorted: each sets its bit in
    // `present` (4^k bits, clear between records), and the set bits are walked in
    // order. The first markedKeys keys have set theirs and are not stored in `keys`;
    // `sortScratch` holds the repeatCount of them met again, `wordStart` where each
    // word's (or 512 bits') indices begin.
    bool marked = false;
    std::vector<uint64_t> present;
    std::vector<uint16_t> wordStart;
    size_t markedKeys = 0;
    size_t repeatCount = 0;
    size_t keyCount = 0;
    bool spilled = false;
    std::vector<uint32_t> counters;
    std::vector<uint64_t> touched;
    std::vector<uint64_t> touchedWords;
};

#endif
