/*
 * Flush emits the pending text once and restarts the clock, so Post's next emit waits a full
 * interval.
 */
#include "statusthrottle.h"

#include <utility>

StatusThrottle::StatusThrottle(int intervalMs, Emit emitter)
    : intervalMs(intervalMs), emitter(std::move(emitter)) {}

void StatusThrottle::Flush() {
    if (!pending) return;
    pending = false;
    clock.start();
    emitter(pendingSequence, pendingFile);
}
