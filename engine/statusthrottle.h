#ifndef STATUSTHROTTLE_H
#define STATUSTHROTTLE_H

#include <QElapsedTimer>
#include <functional>

// Coalesces the per-record progress text "Processing sequence %d of file %d...":
// a million records would otherwise queue a million events on the GUI thread. The
// newest text is shown at most once per interval; Flush shows the one still pending
// so that the last text always arrives before the pass's next message.
class StatusThrottle {
public:
    using Emit = std::function<void(int sequence, int file)>;

    StatusThrottle(int intervalMs, Emit emitter);

    // `lookAtClock` false only notes the text: reading the clock for every one of
    // millions of records costs more than the rest of the bookkeeping.
    void Post(int sequence, int file, bool lookAtClock = true) {
        pendingSequence = sequence;
        pendingFile = file;
        pending = true;
        if (intervalMs <= 0 || !clock.isValid() || (lookAtClock && clock.elapsed() >= intervalMs))
            Flush();
    }
    void Flush();

private:
    int intervalMs;
    Emit emitter;
    QElapsedTimer clock;
    bool pending = false;
    int pendingSequence = 0;
    int pendingFile = 0;
};

#endif
