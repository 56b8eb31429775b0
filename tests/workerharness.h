#ifndef WORKERHARNESS_H
#define WORKERHARNESS_H

#include <QString>
#include <QStringList>
#include <memory>

#include "messagerecorder.h"
#include "processingthread.h"
#include "tavlentypes.h"

// A worker wired to a MessageRecorder the way the start-up wires it to the window,
// with its jobs requested as queued calls.
class WorkerHarness {
public:
    WorkerHarness();
    ~WorkerHarness();

    MessageRecorder recorder;
    ProcessingThread* Worker() { return worker.get(); }

    void Load(const QString& database);
    void Create(const QStringList& inputs, const QString& database, int wordLength = 7);
    void Add(const QStringList& inputs);
    void Bin(const QStringList& inputs, const QString& results, int threshold, bool refine);
    // True once every job requested so far has ended and its messages have arrived.
    bool Settle(int timeoutMs = 60000);

private:
    std::unique_ptr<ProcessingThread> worker;
};

#endif
