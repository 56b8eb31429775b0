#ifndef SCORINGMATRIX_H
#define SCORINGMATRIX_H

#include <QtGlobal>
#include <cstdint>
#include <memory>
#include <vector>

#include "cachelineallocator.h"
#include "fragmentprofile.h"
#include "leader.h"

class ClassifierDatabase;
class QThreadPool;

// A word-major copy of a database's vectors, built once per pass: row w holds value
// w of every item side by side. Scoring a fragment then adds count x one contiguous
// row per word to all running scores at once instead of gathering one value per
// item from 128 KiB apart. Each item's sum is still a plain double sum in ascending
// word order, so the scores equal those of the item-by-item loop bit for bit.
class ScoringMatrix {
public:
    // False when the copy cannot be allocated. `parts` threads fill it, the pool's and
    // this one: a copy of megabytes takes most of its time touching fresh pages.
    bool Build(const ClassifierDatabase& database, QThreadPool* pool = nullptr, int parts = 1);
    void Release();

    int ItemCount() const { return items; }
    // Records BestItemsTogether takes at once. Where the registers hold the sums of
    // both (AVX-512), their adds form independent chains the processor overlaps.
    static constexpr int kReadsTogether = 2;
    // Room a caller provides for the running scores of BestItem and BestItemsTogether.
    int ScratchSize() const { return kReadsTogether * stride; }

    // Same result and margin as FragmentClassifier::FindBestItem.
    int BestItem(const FragmentProfile& profile, double* margin, double* scores) const;
    // BestItem of profiles[0 .. kReadsTogether), scored together; identical results.
    void BestItemsTogether(const FragmentProfile* profiles, int* best, double* margins,
                           double* scores) const;

    // Scratch of BestItems, reused call after call.
    struct BatchScratch {
        std::vector<uint32_t> wordEnd;  // end of each word's occurrences, after sorting
        std::vector<uint32_t> present;  // words that occur, ascending
        std::vector<uint32_t> occurrenceRecord;
        std::vector<double> occurrenceCount;
        CacheLineVector<double> sums;  // running sums of one tile of items, per record
        std::vector<Leader> leaders;
    };
    // Whether BestItems beats one BestItem per record: with many items the matrix
    // outgrows the caches, and a batch reads each row once for all its records.
    bool PrefersBatches() const { return stride > kTileItems && words <= (qsizetype(1) << 16); }
    // BestItem for `count` records at once; identical results.
    void BestItems(const FragmentProfile* profiles, int count, int* best, double* margins,
                   BatchScratch* scratch) const;

    // The scoring kernels; the widest the processor has is used. All give the same
    // scores. UseKernel (for tests and benchmarks) is false when the processor
    // lacks the kind.
    enum class KernelKind { Baseline, Avx2, Avx512 };
    static bool UseKernel(KernelKind kind);

    // Picks the best of `count` scores in database order (see Leader).
    static int SelectBest(const double* scores, int count, double* margin);

    static constexpr int kTileItems = 32;
    // Zeros past the last row, for the batched kernel's last tile.
    static constexpr int kSlackItems = 64;

    // Bytes of the copy for `items` items of word length k.
    static qint64 CopyBytes(int items, int wordLength);
    // False when the copy would be mostly padding, more than twice the database's
    // own vectors: a gather over so few items is as fast and needs no copy.
    static bool PaysOff(int items);

private:
    static int Stride(int items);
    qsizetype FillBlock() const;
    void FillRows(const ClassifierDatabase& database, qsizetype first, qsizetype end);

    struct FreeRows {
        void operator()(double* p) const;
    };
    // Row w at w x stride; stride keeps rows on cache lines. Not zero-filled first:
    // every value is written once, by the thread that fills its rows.
    std::unique_ptr<double[], FreeRows> rows;
    int items = 0;
    int stride = 0;  // items rounded up to whole vectors; the extra columns hold zeros
    qsizetype words = 0;
};

#endif
