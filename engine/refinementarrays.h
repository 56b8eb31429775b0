#ifndef REFINEMENTARRAYS_H
#define REFINEMENTARRAYS_H

#include <QtGlobal>
#include <vector>

// Per-item sums of one refinement pass: the bases binned to each item and the
// word counts of those fragments (4^k doubles per item, in one block). Allocated
// once per bin job, cleared before each pass.
class RefinementArrays {
public:
    // False when items x 4^k doubles overflow the address space or cannot be
    // allocated; the arrays are then empty.
    bool Allocate(qsizetype items, int wordLength);
    void Clear();
    void Release();

    qsizetype ItemCount() const { return qsizetype(lengthTotals.size()); }
    qsizetype WordCount() const { return words; }
    qint64* LengthTotals() { return lengthTotals.data(); }
    double* ItemCounts(qsizetype item) { return counts.data() + item * words; }

private:
    std::vector<qint64> lengthTotals;
    std::vector<double> counts;
    qsizetype words = 0;
};

#endif
