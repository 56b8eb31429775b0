/*
 * Caps the long-record profiles in use: Take blocks until a slot frees and hands over a spare's
 * storage, Give returns it and wakes one waiter.
 */
#include "longprofilepool.h"

#include <algorithm>
#include <utility>

LongProfilePool::LongProfilePool(int limit) : limit(std::max(1, limit)) {}

void LongProfilePool::Take(FragmentProfile* profile) {
    std::unique_lock<std::mutex> lock(mutex);
    given.wait(lock, [this]() { return out < limit; });
    ++out;
    // With no spare yet, *profile stays empty for the caller to fill.
    if (spares.empty()) return;
    std::swap(*profile, spares.back());
    spares.pop_back();
}

void LongProfilePool::Give(FragmentProfile* profile) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        --out;
        spares.push_back(std::move(*profile));
    }
    *profile = FragmentProfile();
    given.notify_one();
}
