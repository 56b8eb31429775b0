#include "scoringmatrix.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "classifierdatabase.h"

namespace {

// The kernel is built for a baseline and for wider vector units and picked at run
// time. Without fused multiply-add (-ffp-contract=off) every lane performs the same
// multiply and add as the plain loop, so all variants give identical scores.
__attribute__((target_clones("avx512f", "avx2", "default"))) void AccumulateRows(
    double* scores, int stride, const double* rows, const int* indices, const int* counts,
    qsizetype n) {
    for (int i = 0; i < stride; ++i) scores[i] = 0.0;
    for (qsizetype j = 0; j < n; ++j) {
        const double count = double(counts[j]);
        const double* row = rows + qsizetype(indices[j]) * stride;
        for (int i = 0; i < stride; ++i) scores[i] += count * row[i];
    }
}

}  // namespace

bool ScoringMatrix::Build(const ClassifierDatabase& database) {
    Release();
    const int k = database.GetWordLength();
    if (k < 1 || k > 15) return false;
    items = int(database.items.size());
    words = qsizetype(1) << (2 * k);
    stride = (items + 7) & ~7;
    try {
        rows.assign(size_t(words) * size_t(stride), 0.0);
    } catch (const std::bad_alloc&) {
        Release();
        return false;
    }
    for (int i = 0; i < items; ++i) {
        const QList<double>& vector = database.items[i].vector;
        const double* v = vector.constData();
        const qsizetype n = std::min(words, vector.size());
        double* out = rows.data() + i;
        for (qsizetype w = 0; w < n; ++w) out[w * stride] = v[w];
    }
    return true;
}

void ScoringMatrix::Release() {
    std::vector<double>().swap(rows);
    items = stride = 0;
    words = 0;
}

int ScoringMatrix::BestItem(const FragmentProfile& profile, double* margin, double* scores) const {
    AccumulateRows(scores, stride, rows.data(), profile.indices.constData(),
                   profile.counts.constData(), profile.counts.size());
    return SelectBest(scores, items, margin);
}

int ScoringMatrix::SelectBest(const double* scores, int count, double* margin) {
    int best = 0;
    double top = scores[0];
    double previous = 0.0;
    for (int i = 1; i < count; ++i) {
        if (scores[i] > top) {
            previous = top;
            top = scores[i];
            best = i;
        }
    }
    // Truncated and taken as a magnitude; kept in a double, so gaps of 2^31 and more
    // (long contigs) do not overflow.
    *margin = std::fabs(std::trunc(top - previous));
    return best;
}
