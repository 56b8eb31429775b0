#include "refinementtally.h"

#include "refinementarrays.h"

namespace {

// Words this far ahead are fetched while the adds go on: an item's sums (4^k doubles)
// miss the cache and were often last written by another core.
constexpr qsizetype kPrefetchAhead = 32;

void AddProfile(const FragmentProfile& profile, double* counts) {
    const int* indices = profile.indices.constData();
    const int* wordCounts = profile.counts.constData();
    const qsizetype n = profile.indices.size();
    qsizetype j = 0;
    for (; j + kPrefetchAhead < n; ++j) {
        __builtin_prefetch(&counts[indices[j + kPrefetchAhead]], 1);
        counts[indices[j]] += double(wordCounts[j]);
    }
    for (; j < n; ++j) counts[indices[j]] += double(wordCounts[j]);
}

}  // namespace

RefinementTally::RefinementTally(RefinementArrays* arrays)
    : arrays(arrays), locks(std::make_unique<ItemLock[]>(size_t(arrays->ItemCount()))) {}

RefinementTally::~RefinementTally() = default;

void RefinementTally::Add(const BinningPipeline::ScoredChunk& chunk) {
    // The sums do not depend on the order the threads add in, so the database a pass
    // updates is the same for any thread count: the counts are doubles holding
    // integer sums far below 2^53, every one of them exact, and the totals integers.
    const int* byItem = chunk.byItem;
    qint64* totals = arrays->LengthTotals();
    for (int i = 0; i < chunk.count;) {
        const int item = chunk.best[byItem[i]];
        int end = i + 1;
        while (end < chunk.count && chunk.best[byItem[end]] == item) ++end;
        double* counts = arrays->ItemCounts(item);
        std::lock_guard<std::mutex> lock(locks[size_t(item)].mutex);
        for (; i < end; ++i) {
            const int r = byItem[i];
            totals[item] += chunk.lengths[r];
            AddProfile(chunk.profiles[r], counts);
        }
    }
}
