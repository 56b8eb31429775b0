// The scoring kernels side by side, and the machine's multiply-add peak.
#include <QFile>
#include <algorithm>
#include <vector>

#include "bench_util.h"
#include "classifierdatabase.h"
#include "fragmentclassifier.h"
#include "jobs.h"
#include "profiler.h"
#include "scoringmatrix.h"
#include "textfilereader.h"

namespace bench {

// peak LABEL: single-core double multiply-add peak, scalar and vectorised.
int PeakJob(const std::string& label, const QStringList&) {
    const double scalar = ScalarPeak();
    const double avx2 = Avx2Peak();
    const double avx512 = Avx512Peak();
    std::printf("Multiply-add peak, one core: scalar %.2f G/s, avx2 %.2f G/s, avx512f %.2f G/s\n",
                scalar / 1e9, avx2 / 1e9, avx512 / 1e9);
    Result(label, "scalar", scalar);
    Result(label, "avx2", avx2);
    Result(label, "avx512f", avx512);
    // The larger of the two vector peaks; each is 0 when unsupported.
    Result(label, "vector", avx512 > avx2 ? avx512 : avx2);
    FinishJob(label);
    return 0;
}

namespace {

// The chosen item and its margin; results from different kernels are compared on both, exactly.
struct Outcome {
    int best;
    double margin;
};

// Runs `score` over all profiles, again and again until at least `minSeconds` have
// passed; returns seconds per pass.
template <class F>
double TimePasses(const std::vector<FragmentProfile>& profiles, std::vector<Outcome>* out,
                  double minSeconds, F score) {
    // The do-while runs at least one pass; out is rewritten on every pass, keeps the last pass's
    // results, and must be as long as profiles.
    int passes = 0;
    Stopwatch watch;
    do {
        for (size_t i = 0; i < profiles.size(); ++i) {
            double margin = 0.0;
            const int best = score(profiles[i], &margin);
            (*out)[i] = {best, margin};
        }
        ++passes;
    } while (watch.Seconds() < minSeconds);
    return watch.Seconds() / passes;
}

// BestItemsTogether over all profiles a few at a time (the last ones alone), as a
// binning thread scores them, until at least `minSeconds` have passed; seconds per pass.
double TimeTogether(const ScoringMatrix& matrix, const std::vector<FragmentProfile>& profiles,
                    std::vector<Outcome>* out, double minSeconds) {
    // Groups of kReadsTogether; the profiles.size() % kReadsTogether left over at the end go
    // through BestItem one at a time.
    constexpr size_t together = ScoringMatrix::kReadsTogether;
    // One scratch buffer of ScratchSize doubles is shared by both calls and every pass.
    std::vector<double> scratch(size_t(matrix.ScratchSize()));
    int passes = 0;
    Stopwatch watch;
    do {
        size_t i = 0;
        for (; i + together <= profiles.size(); i += together) {
            int best[together];
            double margins[together];
            matrix.BestItemsTogether(&profiles[i], best, margins, scratch.data());
            for (size_t r = 0; r < together; ++r) (*out)[i + r] = {best[r], margins[r]};
        }
        for (; i < profiles.size(); ++i) {
            double margin = 0.0;
            const int best = matrix.BestItem(profiles[i], &margin, scratch.data());
            (*out)[i] = {best, margin};
        }
        ++passes;
    } while (watch.Seconds() < minSeconds);
    return watch.Seconds() / passes;
}

// BestItems over all profiles in batches the size a binning thread scores at a
// time, until at least `minSeconds` have passed; returns seconds per pass.
double TimeBatches(const ScoringMatrix& matrix, const std::vector<FragmentProfile>& profiles,
                   std::vector<Outcome>* out, double minSeconds) {
    // 512 profiles per BestItems call, with the last batch smaller; e.g. 1,200 profiles give
    // batches of 512, 512 and 176.
    constexpr int kBatch = 512;
    ScoringMatrix::BatchScratch scratch;
    std::vector<int> best(kBatch);
    std::vector<double> margins(kBatch);
    int passes = 0;
    Stopwatch watch;
    do {
        for (size_t first = 0; first < profiles.size(); first += kBatch) {
            const int count = int(std::min(profiles.size() - first, size_t(kBatch)));
            matrix.BestItems(&profiles[first], count, best.data(), margins.data(), &scratch);
            for (int r = 0; r < count; ++r) (*out)[first + size_t(r)] = {best[r], margins[r]};
        }
        ++passes;
    } while (watch.Seconds() < minSeconds);
    return watch.Seconds() / passes;
}

// Counts positions where best or margin differ; margins are compared with !=, so any rounding
// difference counts, and b must be at least as long as a.
long long Differing(const std::vector<Outcome>& a, const std::vector<Outcome>& b) {
    long long n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].best != b[i].best || a[i].margin != b[i].margin) ++n;
    }
    return n;
}

}  // namespace

// scoring LABEL DB FRAGMENTS MAX_FRAGMENTS: item-major gather (FindBestItem) against
// the word-major copy (ScoringMatrix::BestItem) on the same profiles in memory, and,
// where binning uses it (more than one tile of items), the batched BestItems with
// each kernel the processor has. One thread throughout.
int ScoringJob(const std::string& label, const QStringList& args) {
    if (args.size() < 3) return Usage("scoring LABEL DB FRAGMENTS MAX_FRAGMENTS");
    ClassifierDatabase database;
    ErrorWatch errors;
    errors.Watch(&database);
    database.ReadDatabase(args[0]);
    if (!database.IsValid() || database.items.isEmpty()) return 1;
    const int k = database.GetWordLength();
    const long long wanted = args[2].toLongLong();

    std::vector<FragmentProfile> profiles;
    {
        Profiler profiler;
        TextFileReader reader;
        DatabaseItem record;
        if (!reader.Open(args[1]) || !reader.SkipPast('>')) return 1;
        // Stops at MAX_FRAGMENTS or at the end of the file, whichever comes first.
        while (!reader.AtEnd() && (long long)profiles.size() < wanted) {
            profiles.emplace_back();
            // The profile is added first so ProfileSequence fills it in place.
            profiler.ProfileSequence(&reader, &record, k, &profiles.back());
        }
    }
    const double items = double(database.items.size());
    double entries = 0.0;
    for (const FragmentProfile& p : profiles) entries += double(p.indices.size());
    // Each distinct word of a fragment meets every item once, so a pass does entries × items
    // multiply-adds; e.g. 1,000 fragments of 100 words against 500 items give 5e7.
    const double madds = entries * items;  // per pass
    const double n = double(profiles.size());

    FragmentClassifier classifier;
    std::vector<Outcome> gathered(profiles.size()), rowed(profiles.size());
    // Each timing keeps repeating passes for at least one second.
    const double itemSeconds = TimePasses(profiles, &gathered, 1.0, [&](auto& p, double* m) {
        return classifier.FindBestItem(database, p, m);
    });

    ScoringMatrix matrix;
    // The build is timed apart from scoring.
    Stopwatch build;
    if (!matrix.Build(database)) return 1;
    const double buildSeconds = build.Seconds();
    std::vector<double> scratch(size_t(matrix.ScratchSize()));
    const double wordSeconds = TimePasses(profiles, &rowed, 1.0, [&](auto& p, double* m) {
        return matrix.BestItem(p, m, scratch.data());
    });

    std::vector<Outcome> together(profiles.size());
    const double pairSeconds = TimeTogether(matrix, profiles, &together, 1.0);

    // Both word-major results are checked against the item-major ones.
    long long differing = Differing(gathered, rowed) + Differing(gathered, together);
    std::printf("Scoring %.0f fragments (%.1f distinct words each) against %.0f items:\n", n,
                entries / n, items);
    std::printf("  item-major gather (FindBestItem):  %10.0f fragments/s  %6.2f G madd/s\n",
                n / itemSeconds, madds / itemSeconds / 1e9);
    std::printf(
        "  word-major rows (ScoringMatrix):   %10.0f fragments/s  %6.2f G madd/s  "
        "(build %.3f s)\n",
        n / wordSeconds, madds / wordSeconds / 1e9, buildSeconds);
    std::printf("  word-major rows, records together: %10.0f fragments/s  %6.2f G madd/s\n",
                n / pairSeconds, madds / pairSeconds / 1e9);
    std::printf("  word-major / item-major: %.2fx\n", itemSeconds / wordSeconds);
    Result(label, "item_major_frag_per_s", n / itemSeconds);
    Result(label, "item_major_madd_per_s", madds / itemSeconds);
    Result(label, "word_major_frag_per_s", n / wordSeconds);
    Result(label, "word_major_madd_per_s", madds / wordSeconds);
    Result(label, "word_major_build_s", buildSeconds);
    Result(label, "together_frag_per_s", n / pairSeconds);
    Result(label, "speedup", itemSeconds / wordSeconds);

    if (matrix.PrefersBatches()) {
        // Widest kernel last, so it stays the one in use.
        const struct {
            ScoringMatrix::KernelKind kind;
            const char* name;
        } kernels[] = {{ScoringMatrix::KernelKind::Baseline, "baseline"},
                       {ScoringMatrix::KernelKind::Avx2, "avx2"},
                       {ScoringMatrix::KernelKind::Avx512, "avx512f"}};
        double batchSeconds = 0.0;
        // UseKernel selects the kernel for the BestItems calls that follow, and false skips it;
        // batchSeconds ends up holding the last supported kernel's time, which the summary below
        // reports.
        for (const auto& kernel : kernels) {
            if (!ScoringMatrix::UseKernel(kernel.kind)) continue;
            std::vector<Outcome> batched(profiles.size());
            batchSeconds = TimeBatches(matrix, profiles, &batched, 1.0);
            // Batched results also count toward differing.
            differing += Differing(gathered, batched);
            std::printf("  batched (BestItems), %-8s     %10.0f fragments/s  %6.2f G madd/s\n",
                        kernel.name, n / batchSeconds, madds / batchSeconds / 1e9);
            const std::string prefix = std::string("batched_") + kernel.name;
            Result(label, (prefix + "_frag_per_s").c_str(), n / batchSeconds);
            Result(label, (prefix + "_madd_per_s").c_str(), madds / batchSeconds);
        }
        std::printf("  batched (widest) / item-major: %.2fx, / word-major: %.2fx\n",
                    itemSeconds / batchSeconds, wordSeconds / batchSeconds);
        Result(label, "batched_frag_per_s", n / batchSeconds);
        Result(label, "batched_madd_per_s", madds / batchSeconds);
        Result(label, "batched_speedup", itemSeconds / batchSeconds);
    }
    std::printf("  results differing from item-major: %lld\n", differing);
    Result(label, "differing", double(differing));
    FinishJob(label);
    // The exit code is 1 when any kernel disagreed with item-major on any fragment.
    return differing == 0 ? 0 : 1;
}

}  // namespace bench
