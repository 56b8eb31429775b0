/*
 * Allocates, zeroes and frees the per-item sums; every failure leaves both arrays empty and the
 * word count at 0.
 */
#include "refinementarrays.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

bool RefinementArrays::Allocate(qsizetype items, int wordLength) {
    Release();
    if (items < 0 || wordLength < 1 || wordLength > 15) return false;
    const qsizetype perItem = qsizetype(1) << (2 * wordLength);
    const size_t limit = std::numeric_limits<size_t>::max() / sizeof(double);
    // Checks items x 4^k doubles against the address space before multiplying: at k = 15 each item
    // alone takes 2^30 doubles.
    if (items > 0 && size_t(perItem) > limit / size_t(items)) return false;
    try {
        counts.assign(size_t(items) * size_t(perItem), 0.0);
        lengthTotals.assign(size_t(items), 0);
    } catch (const std::bad_alloc&) {
        Release();
        return false;
    } catch (const std::length_error&) {
        Release();
        return false;
    }
    words = perItem;
    return true;
}

void RefinementArrays::Clear() {
    std::fill(lengthTotals.begin(), lengthTotals.end(), 0);
    std::fill(counts.begin(), counts.end(), 0.0);
}

void RefinementArrays::Release() {
    // Swapping with empty vectors gives the memory back, which clear() would keep.
    std::vector<qint64>().swap(lengthTotals);
    std::vector<double>().swap(counts);
    words = 0;
}
