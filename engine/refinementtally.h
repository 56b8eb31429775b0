#ifndef REFINEMENTTALLY_H
#define REFINEMENTTALLY_H

#include <memory>
#include <mutex>

#include "binningpipeline.h"

class RefinementArrays;

// Adds the records of scored chunks to the per-item sums of a refinement pass, on
// the threads that score them: each chunk's records of one item under that item's
// lock, taken once per chunk.
class RefinementTally {
public:
    // `arrays` must be sized for the database the pass scores against.
    explicit RefinementTally(RefinementArrays* arrays);
    ~RefinementTally();

    void Add(const BinningPipeline::ScoredChunk& chunk);

private:
    // A line each: threads adding to neighbouring items do not share one.
    struct alignas(64) ItemLock {
        std::mutex mutex;
    };

    RefinementArrays* arrays;
    std::unique_ptr<ItemLock[]> locks;
};

#endif
