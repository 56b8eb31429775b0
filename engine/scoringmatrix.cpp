#include "scoringmatrix.h"

#include <sys/mman.h>

#include <QRunnable>
#include <QSemaphore>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "classifierdatabase.h"

namespace {

// Rows are padded to whole vectors of the widest kernel only: few items then need
// little padding. The batched kernel reads whole tiles; the last tile of a row runs
// on into the next row (values it ignores), and past the last row into
// ScoringMatrix::kSlackItems of slack.
constexpr int kStrideUnit = 8;
constexpr qsizetype kPrefetchWords = 8;  // rows asked for ahead by the per-record kernel
constexpr int kReads = ScoringMatrix::kReadsTogether;
constexpr qint64 kHugePage = qint64(2) << 20;
constexpr qint64 kPartBytes = kHugePage;         // the least a thread fills of the copy
constexpr qsizetype kFillBlockBytes = 16 << 10;  // rows filled together, within L1

// Vector types of each kernel's native width: wider ones would be emulated, with
// every broadcast of a count going through memory.
typedef double Lanes8 __attribute__((vector_size(64)));
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes2 __attribute__((vector_size(16)));

template <typename V>
__attribute__((always_inline)) inline V LoadLanes(const double* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// One read's words as the per-record kernels take them.
struct Words {
    const int* indices;
    const int* counts;
    qsizetype n;
};

// Adds count x row of word j of `words` (one tile of items) to `sum`. Rows are
// scattered over a copy larger than the caches: the row kPrefetchWords ahead is
// asked for while this one is added.
template <typename V, int Vectors>
__attribute__((always_inline)) inline void AddWord(V* sum, int stride, const double* tileRows,
                                                   const Words& words, qsizetype j) {
    constexpr int kLanes = int(sizeof(V) / sizeof(double));
    constexpr int kLineDoubles = 64 / int(sizeof(double));
    const qsizetype ahead = std::min(j + kPrefetchWords, words.n - 1);
    const double* next = tileRows + qsizetype(words.indices[ahead]) * stride;
    for (int l = 0; l < Vectors * kLanes; l += kLineDoubles) __builtin_prefetch(next + l);
    const double count = double(words.counts[j]);
    const double* row = tileRows + qsizetype(words.indices[j]) * stride;
    for (int v = 0; v < Vectors; ++v) sum[v] += count * LoadLanes<V>(row + v * kLanes);
}

// Scores one tile of `Vectors` vectors of items over `Reads` reads at once, the
// running sums of all held in registers: while every read has words their adds
// form independent chains and `Reads` rows are in flight, then each read's rest
// goes on alone. Every item's sum of each read is still a plain double sum in
// ascending word order: the same multiplies and adds as the item-by-item loop.
// Read r's scores go to scores + r x stride.
template <typename V, int Vectors, int Reads>
__attribute__((always_inline)) inline void ScoreTile(double* scores, int stride,
                                                     const double* tileRows, const Words* reads) {
    V sum[Reads][Vectors] = {};
    qsizetype all = reads[0].n;
    for (int r = 1; r < Reads; ++r) all = std::min(all, reads[r].n);
    // Unrolled, so that every sum stays in registers.
    for (qsizetype j = 0; j < all; ++j) {
#pragma GCC unroll 8
        for (int r = 0; r < Reads; ++r) AddWord<V, Vectors>(sum[r], stride, tileRows, reads[r], j);
    }
#pragma GCC unroll 8
    for (int r = 0; r < Reads; ++r) {
        for (qsizetype j = all; j < reads[r].n; ++j)
            AddWord<V, Vectors>(sum[r], stride, tileRows, reads[r], j);
        __builtin_memcpy(scores + qsizetype(r) * stride, sum[r], sizeof sum[r]);
    }
}

// The last, narrower tile of a row: `rest` vectors, fewer than a whole tile.
template <typename V, int Vectors, int Reads>
__attribute__((always_inline)) inline void ScoreRest(int rest, double* scores, int stride,
                                                     const double* tileRows, const Words* reads) {
    if constexpr (Vectors > 0) {
        if (rest == Vectors) {
            ScoreTile<V, Vectors, Reads>(scores, stride, tileRows, reads);
        } else {
            ScoreRest<V, Vectors - 1, Reads>(rest, scores, stride, tileRows, reads);
        }
    }
}

// Whole tiles first, then the rest of the row (rows are padded to whole vectors only).
template <typename V, int Vectors, int Reads>
__attribute__((always_inline)) inline void ScoreTiles(double* scores, int stride,
                                                      const double* rows, const Words* reads) {
    constexpr int kLanes = int(sizeof(V) / sizeof(double));
    constexpr int tile = Vectors * kLanes;
    int base = 0;
    for (; base + tile <= stride; base += tile) {
        ScoreTile<V, Vectors, Reads>(scores + base, stride, rows + base, reads);
    }
    ScoreRest<V, Vectors - 1, Reads>((stride - base) / kLanes, scores + base, stride, rows + base,
                                     reads);
}

// Scores kReads reads, `Reads` of them at a time.
template <typename V, int Vectors, int Reads>
__attribute__((always_inline)) inline void ScoreReads(double* scores, int stride,
                                                      const double* rows, const Words* reads) {
    static_assert(kReads % Reads == 0, "whole groups of reads");
    for (int r = 0; r < kReads; r += Reads)
        ScoreTiles<V, Vectors, Reads>(scores + qsizetype(r) * stride, stride, rows, reads + r);
}

// One kernel per vector width, picked once at run time. Without fused multiply-add
// (-ffp-contract=off) every lane performs the same multiply and add as the plain
// loop, so all of them give identical scores. With 32 vector registers AVX-512
// holds the sums of two reads in tiles of 32 items; with 16, two reads would need
// tiles half as wide and twice the passes over their words, which measured slower
// than one read at a time.
using Kernel = void (*)(double*, int, const double*, const Words*);

__attribute__((target("avx512f"))) void ScoreAvx512(double* scores, int stride, const double* rows,
                                                    const Words* reads) {
    ScoreReads<Lanes8, 4, kReads>(scores, stride, rows, reads);
}

__attribute__((target("avx2"))) void ScoreAvx2(double* scores, int stride, const double* rows,
                                               const Words* reads) {
    ScoreReads<Lanes4, 8, 1>(scores, stride, rows, reads);
}

void ScoreBaseline(double* scores, int stride, const double* rows, const Words* reads) {
    ScoreReads<Lanes2, 8, 1>(scores, stride, rows, reads);
}

// Adds, word after word in ascending order, count x the word's row (one tile of
// items) to the running sums of every record holding the word. Per record and
// item this is the same ascending sum as ScoreTiles.
template <typename V, int Vectors>
__attribute__((always_inline)) inline void AddOccurrences(double* sums, const double* tileRows,
                                                          int stride, const uint32_t* present,
                                                          size_t words, const uint32_t* wordEnd,
                                                          const uint32_t* records,
                                                          const double* counts) {
    constexpr int kLanes = int(sizeof(V) / sizeof(double));
    constexpr int tile = Vectors * kLanes;
    for (size_t p = 0; p < words; ++p) {
        const uint32_t w = present[p];
        const double* row = tileRows + qsizetype(w) * stride;
        V r[Vectors];
        for (int v = 0; v < Vectors; ++v) r[v] = LoadLanes<V>(row + v * kLanes);
        const uint32_t first = w == 0 ? 0 : wordEnd[w - 1];
        for (uint32_t o = first; o < wordEnd[w]; ++o) {
            double* sum = sums + size_t(records[o]) * tile;
            const double count = counts[o];
            for (int v = 0; v < Vectors; ++v) {
                V s = LoadLanes<V>(sum + v * kLanes);
                s += count * r[v];
                __builtin_memcpy(sum + v * kLanes, &s, sizeof s);
            }
        }
    }
}

using AddFunction = void (*)(double*, const double*, int, const uint32_t*, size_t, const uint32_t*,
                             const uint32_t*, const double*);

// A batched kernel and the items it takes at once: 8 vectors, the row of one tile
// held in half the registers (wider tiles pass fewer times over the occurrences).
struct BatchKernel {
    AddFunction add;
    int tileItems;
};

__attribute__((target("avx512f"))) void AddAvx512(double* sums, const double* tileRows, int stride,
                                                  const uint32_t* present, size_t words,
                                                  const uint32_t* wordEnd, const uint32_t* records,
                                                  const double* counts) {
    AddOccurrences<Lanes8, 8>(sums, tileRows, stride, present, words, wordEnd, records, counts);
}

__attribute__((target("avx2"))) void AddAvx2(double* sums, const double* tileRows, int stride,
                                             const uint32_t* present, size_t words,
                                             const uint32_t* wordEnd, const uint32_t* records,
                                             const double* counts) {
    AddOccurrences<Lanes4, 8>(sums, tileRows, stride, present, words, wordEnd, records, counts);
}

void AddBaseline(double* sums, const double* tileRows, int stride, const uint32_t* present,
                 size_t words, const uint32_t* wordEnd, const uint32_t* records,
                 const double* counts) {
    AddOccurrences<Lanes2, 8>(sums, tileRows, stride, present, words, wordEnd, records, counts);
}

bool Supported(ScoringMatrix::KernelKind kind) {
    __builtin_cpu_init();
    switch (kind) {
        case ScoringMatrix::KernelKind::Avx512:
            return __builtin_cpu_supports("avx512f");
        case ScoringMatrix::KernelKind::Avx2:
            return __builtin_cpu_supports("avx2");
        case ScoringMatrix::KernelKind::Baseline:
            return true;
    }
    return false;
}

constexpr BatchKernel kBatchAvx512{AddAvx512, 64};
constexpr BatchKernel kBatchAvx2{AddAvx2, 32};
constexpr BatchKernel kBatchBaseline{AddBaseline, 16};
static_assert(kBatchAvx512.tileItems <= ScoringMatrix::kSlackItems, "tiles end within the slack");

// The per-record and the batched kernel of one kind.
struct Kernels {
    Kernel score;
    const BatchKernel* batch;
};

Kernels KernelsOf(ScoringMatrix::KernelKind kind) {
    switch (kind) {
        case ScoringMatrix::KernelKind::Avx512:
            return {ScoreAvx512, &kBatchAvx512};
        case ScoringMatrix::KernelKind::Avx2:
            return {ScoreAvx2, &kBatchAvx2};
        case ScoringMatrix::KernelKind::Baseline:
            break;
    }
    return {ScoreBaseline, &kBatchBaseline};
}

ScoringMatrix::KernelKind Widest() {
    for (auto kind : {ScoringMatrix::KernelKind::Avx512, ScoringMatrix::KernelKind::Avx2}) {
        if (Supported(kind)) return kind;
    }
    return ScoringMatrix::KernelKind::Baseline;
}

std::atomic<Kernel> kernel{KernelsOf(Widest()).score};
std::atomic<const BatchKernel*> batchKernel{KernelsOf(Widest()).batch};

}  // namespace

int ScoringMatrix::Stride(int items) {
    return (items + kStrideUnit - 1) / kStrideUnit * kStrideUnit;
}

bool ScoringMatrix::PaysOff(int items) {
    return Stride(items) <= 2 * items;
}

qint64 ScoringMatrix::CopyBytes(int items, int wordLength) {
    if (items < 1 || wordLength < 1 || wordLength > 15) return 0;
    const qint64 words = qint64(1) << (2 * wordLength);
    return (words * Stride(items) + kSlackItems) * qint64(sizeof(double));
}

void ScoringMatrix::FreeRows::operator()(double* p) const {
    std::free(p);
}

bool ScoringMatrix::Build(const ClassifierDatabase& database, QThreadPool* pool, int parts) {
    Release();
    const int k = database.GetWordLength();
    const int count = int(database.items.size());
    const qint64 bytes = CopyBytes(count, k);
    if (bytes == 0) return false;
    // A copy of megabytes on huge pages where the system allows: a fault per 2 MiB
    // instead of one per 4 KiB page.
    const bool huge = bytes >= kHugePage;
    void* block = nullptr;
    if (posix_memalign(&block, huge ? size_t(kHugePage) : 64, size_t(bytes)) != 0) {
        Release();
        return false;
    }
    if (huge) madvise(block, size_t(bytes / kHugePage * kHugePage), MADV_HUGEPAGE);
    rows.reset(static_cast<double*>(block));
    items = count;
    words = qsizetype(1) << (2 * k);
    stride = Stride(count);
    std::fill(rows.get() + words * stride, rows.get() + bytes / qint64(sizeof(double)), 0.0);
    // A huge page at the least to a part: threads faulting in the same one only
    // wait on each other.
    if (!pool) parts = 1;
    parts = int(std::min<qint64>({parts, bytes / kPartBytes, words / FillBlock() + 1}));
    parts = std::max(1, parts);
    QSemaphore filled;
    const qsizetype share = (words + parts - 1) / parts;
    std::vector<std::unique_ptr<QRunnable>> tasks;
    for (int p = 1; p < parts; ++p) {
        tasks.emplace_back(QRunnable::create([this, &database, &filled, p, share]() {
            FillRows(database, std::min(words, p * share), std::min(words, (p + 1) * share));
            filled.release();
        }));
        tasks.back()->setAutoDelete(false);
        pool->start(tasks.back().get());
    }
    FillRows(database, 0, std::min(words, share));
    // Parts no pool thread has taken yet (a busy pool) are filled here.
    for (const std::unique_ptr<QRunnable>& task : tasks) {
        if (pool->tryTake(task.get())) task->run();
    }
    filled.acquire(parts - 1);
    return true;
}

qsizetype ScoringMatrix::FillBlock() const {
    return std::max<qsizetype>(1,
                               kFillBlockBytes / (qsizetype(stride) * qsizetype(sizeof(double))));
}

void ScoringMatrix::FillRows(const ClassifierDatabase& database, qsizetype first, qsizetype end) {
    // A block of rows at a time, item after item: the block's lines stay in the
    // cache while each item's values are read in order.
    for (qsizetype block = first; block < end; block += FillBlock()) {
        const qsizetype last = std::min(end, block + FillBlock());
        for (qsizetype w = block; w < last; ++w)
            std::fill(rows.get() + w * stride + items, rows.get() + (w + 1) * stride, 0.0);
        for (int i = 0; i < items; ++i) {
            const QList<double>& vector = database.items[i].vector;
            const double* v = vector.constData();
            const qsizetype given = std::clamp(vector.size(), block, last);
            double* out = rows.get() + i;
            for (qsizetype w = block; w < given; ++w) out[w * stride] = v[w];
            for (qsizetype w = given; w < last; ++w) out[w * stride] = 0.0;
        }
    }
}

bool ScoringMatrix::UseKernel(KernelKind kind) {
    if (!Supported(kind)) return false;
    const Kernels chosen = KernelsOf(kind);
    kernel.store(chosen.score);
    batchKernel.store(chosen.batch);
    return true;
}

void ScoringMatrix::Release() {
    rows.reset();
    items = stride = 0;
    words = 0;
}

namespace {

Words WordsOf(const FragmentProfile& profile) {
    return {profile.indices.constData(), profile.counts.constData(), profile.counts.size()};
}

}  // namespace

int ScoringMatrix::BestItem(const FragmentProfile& profile, double* margin, double* scores) const {
    Words reads[kReads] = {};
    reads[0] = WordsOf(profile);
    kernel.load(std::memory_order_relaxed)(scores, stride, rows.get(), reads);
    return SelectBest(scores, items, margin);
}

void ScoringMatrix::BestItemsTogether(const FragmentProfile* profiles, int* best, double* margins,
                                      double* scores) const {
    Words reads[kReads];
    for (int r = 0; r < kReads; ++r) reads[r] = WordsOf(profiles[r]);
    kernel.load(std::memory_order_relaxed)(scores, stride, rows.get(), reads);
    for (int r = 0; r < kReads; ++r)
        best[r] = SelectBest(scores + qsizetype(r) * stride, items, &margins[r]);
}

void ScoringMatrix::BestItems(const FragmentProfile* profiles, int count, int* best,
                              double* margins, BatchScratch* scratch) const {
    // Sort the records' word occurrences by word (one counting-sort pass).
    std::vector<uint32_t>& wordEnd = scratch->wordEnd;
    wordEnd.assign(size_t(words), 0);
    size_t total = 0;
    for (int r = 0; r < count; ++r) {
        const FragmentProfile& profile = profiles[r];
        const int* indices = profile.indices.constData();
        for (qsizetype j = 0; j < profile.indices.size(); ++j) ++wordEnd[size_t(indices[j])];
        total += size_t(profile.indices.size());
    }
    scratch->present.clear();
    uint32_t start = 0;
    for (qsizetype w = 0; w < words; ++w) {
        const uint32_t n = wordEnd[size_t(w)];
        if (n) scratch->present.push_back(uint32_t(w));
        wordEnd[size_t(w)] = start;
        start += n;
    }
    scratch->occurrenceRecord.resize(total);
    scratch->occurrenceCount.resize(total);
    for (int r = 0; r < count; ++r) {
        const FragmentProfile& profile = profiles[r];
        const int* indices = profile.indices.constData();
        const int* counts = profile.counts.constData();
        for (qsizetype j = 0; j < profile.indices.size(); ++j) {
            const uint32_t at = wordEnd[size_t(indices[j])]++;
            scratch->occurrenceRecord[at] = uint32_t(r);
            scratch->occurrenceCount[at] = double(counts[j]);
        }
    }

    // Tile after tile of items; the choice of the best item goes on across tiles in
    // database order, exactly as SelectBest walks one record's scores.
    scratch->leaders.assign(size_t(count), Leader());
    const BatchKernel& batched = *batchKernel.load(std::memory_order_relaxed);
    const int tile = batched.tileItems;
    for (int base = 0; base < items; base += tile) {
        scratch->sums.assign(size_t(count) * size_t(tile), 0.0);
        batched.add(scratch->sums.data(), rows.get() + base, stride, scratch->present.data(),
                    scratch->present.size(), wordEnd.data(), scratch->occurrenceRecord.data(),
                    scratch->occurrenceCount.data());
        const int last = std::min(items, base + tile);
        for (int r = 0; r < count; ++r) {
            const double* sum = scratch->sums.data() + size_t(r) * size_t(tile);
            Leader& leader = scratch->leaders[size_t(r)];
            for (int i = base; i < last; ++i) leader.Offer(i, sum[i - base]);
        }
    }
    for (int r = 0; r < count; ++r) {
        best[r] = scratch->leaders[size_t(r)].best;
        margins[r] = scratch->leaders[size_t(r)].Margin();
    }
}

int ScoringMatrix::SelectBest(const double* scores, int count, double* margin) {
    Leader leader;
    for (int i = 0; i < count; ++i) leader.Offer(i, scores[i]);
    *margin = leader.Margin();
    return leader.best;
}
