#include "scoringmatrix.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "classifierdatabase.h"

namespace {

constexpr int kStrideUnit = 32;  // rows are padded to whole tiles of the widest kernel

typedef double Lanes __attribute__((vector_size(64)));  // 8 doubles
constexpr int kLanes = 8;

inline Lanes LoadLanes(const double* p) {
    Lanes v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Scores `Vectors` x 8 items over the whole fragment with their running sums held
// in registers, tile after tile. Every item's sum is a plain double sum in ascending
// word order: the same multiplies and adds as the item-by-item loop.
template <int Vectors>
__attribute__((always_inline)) inline void ScoreTiles(double* scores, int stride,
                                                      const double* rows, const int* indices,
                                                      const int* counts, qsizetype n) {
    constexpr int tile = Vectors * kLanes;
    for (int base = 0; base < stride; base += tile) {
        Lanes sum[Vectors] = {};
        const double* tileRows = rows + base;
        for (qsizetype j = 0; j < n; ++j) {
            const double count = double(counts[j]);
            const double* row = tileRows + qsizetype(indices[j]) * stride;
            for (int v = 0; v < Vectors; ++v) sum[v] += count * LoadLanes(row + v * kLanes);
        }
        __builtin_memcpy(scores + base, sum, sizeof sum);
    }
}

// One kernel per vector width, picked once at run time. Without fused multiply-add
// (-ffp-contract=off) every lane performs the same multiply and add as the plain
// loop, so all of them give identical scores.
using Kernel = void (*)(double*, int, const double*, const int*, const int*, qsizetype);

__attribute__((target("avx512f"))) void ScoreAvx512(double* scores, int stride, const double* rows,
                                                    const int* indices, const int* counts,
                                                    qsizetype n) {
    ScoreTiles<4>(scores, stride, rows, indices, counts, n);
}

__attribute__((target("avx2"))) void ScoreAvx2(double* scores, int stride, const double* rows,
                                               const int* indices, const int* counts, qsizetype n) {
    ScoreTiles<4>(scores, stride, rows, indices, counts, n);
}

void ScoreBaseline(double* scores, int stride, const double* rows, const int* indices,
                   const int* counts, qsizetype n) {
    ScoreTiles<2>(scores, stride, rows, indices, counts, n);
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

Kernel KernelOf(ScoringMatrix::KernelKind kind) {
    switch (kind) {
        case ScoringMatrix::KernelKind::Avx512:
            return ScoreAvx512;
        case ScoringMatrix::KernelKind::Avx2:
            return ScoreAvx2;
        case ScoringMatrix::KernelKind::Baseline:
            break;
    }
    return ScoreBaseline;
}

ScoringMatrix::KernelKind Widest() {
    for (auto kind : {ScoringMatrix::KernelKind::Avx512, ScoringMatrix::KernelKind::Avx2}) {
        if (Supported(kind)) return kind;
    }
    return ScoringMatrix::KernelKind::Baseline;
}

std::atomic<Kernel> kernel{KernelOf(Widest())};

}  // namespace

bool ScoringMatrix::Build(const ClassifierDatabase& database) {
    Release();
    const int k = database.GetWordLength();
    if (k < 1 || k > 15) return false;
    items = int(database.items.size());
    words = qsizetype(1) << (2 * k);
    stride = (items + kStrideUnit - 1) / kStrideUnit * kStrideUnit;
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

bool ScoringMatrix::UseKernel(KernelKind kind) {
    if (!Supported(kind)) return false;
    kernel.store(KernelOf(kind));
    return true;
}

void ScoringMatrix::Release() {
    std::vector<double>().swap(rows);
    items = stride = 0;
    words = 0;
}

int ScoringMatrix::BestItem(const FragmentProfile& profile, double* margin, double* scores) const {
    kernel.load(std::memory_order_relaxed)(scores, stride, rows.data(), profile.indices.constData(),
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
