#ifndef LONGPROFILEPOOL_H
#define LONGPROFILEPOOL_H

#include <condition_variable>
#include <mutex>
#include <vector>

#include "fragmentprofile.h"

// The profiles of long records, each of up to 4^k entries (128 MiB at k = 12):
// at most `limit` exist at a time, and they are reused record after record, so the
// memory that long records in flight take does not grow with the threads.
class LongProfilePool {
public:
    explicit LongProfilePool(int limit);
    LongProfilePool(const LongProfilePool&) = delete;
    LongProfilePool& operator=(const LongProfilePool&) = delete;

    // Waits until fewer than `limit` profiles are out, then hands one out in
    // *profile, which must be empty: its entries are an earlier record's, to be
    // overwritten.
    void Take(FragmentProfile* profile);
    // Takes the profile back; *profile is left empty.
    void Give(FragmentProfile* profile);

private:
    const int limit;
    std::mutex mutex;
    std::condition_variable given;
    std::vector<FragmentProfile> spares;
    int out = 0;
};

#endif
