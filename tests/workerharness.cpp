/*
 * Drives a ProcessingThread from a test the way the application does. Each job is posted to the
 * worker as a queued call by slot name, and the worker's AlertUser and ValidDB signals return as
 * queued calls on recorder. A test requests jobs, calls Settle, then reads recorder.
 */
#include "workerharness.h"

#include <QMetaObject>
#include <QTest>

#include "appwiring.h"

// Types are registered first, because queued connections and Q_ARG need their argument types known
// to Qt's meta-type system.
WorkerHarness::WorkerHarness() : worker(std::make_unique<ProcessingThread>(&recorder)) {
    RegisterSignalArgumentTypes();
    QObject::connect(worker.get(), &ProcessingThread::AlertUser, &recorder,
                     &MessageRecorder::DisplayMessage, Qt::QueuedConnection);
    QObject::connect(worker.get(), &ProcessingThread::ValidDB, &recorder,
                     &MessageRecorder::SetValidDB, Qt::QueuedConnection);
}

// Shutdown runs while the worker still exists; the unique_ptr deletes it afterwards.
WorkerHarness::~WorkerHarness() {
    worker->Shutdown();
}

void WorkerHarness::Load(const QString& database) {
    QMetaObject::invokeMethod(worker.get(), "ReadDatabaseFile", Qt::QueuedConnection,
                              Q_ARG(QString, database));
}

void WorkerHarness::Create(const QStringList& inputs, const QString& database, int wordLength) {
    QMetaObject::invokeMethod(worker.get(), "CreateDatabaseFile", Qt::QueuedConnection,
                              Q_ARG(QStringList, inputs), Q_ARG(QString, database),
                              Q_ARG(INT, wordLength));
}

void WorkerHarness::Add(const QStringList& inputs) {
    QMetaObject::invokeMethod(worker.get(), "AddItemsToDatabase", Qt::QueuedConnection,
                              Q_ARG(QStringList, inputs));
}

void WorkerHarness::Bin(const QStringList& inputs, const QString& results, int threshold,
                        bool refine) {
    QMetaObject::invokeMethod(worker.get(), "ClassifyFiles", Qt::QueuedConnection,
                              Q_ARG(QStringList, inputs), Q_ARG(QString, results),
                              Q_ARG(INT, threshold), Q_ARG(BOOLEAN, refine ? 1 : 0));
}

bool WorkerHarness::Settle(int timeoutMs) {
    // Queued behind the jobs on the worker thread, then behind their messages here.
    const int target = recorder.fences + 1;
    MessageRecorder* r = &recorder;
    QMetaObject::invokeMethod(
        worker.get(), [r] { QMetaObject::invokeMethod(r, "Fence", Qt::QueuedConnection); },
        Qt::QueuedConnection);
    // Counting fences instead of using a flag lets Settle be called repeatedly: with fences at 2,
    // this waits for 3.
    return QTest::qWaitFor([&] { return recorder.fences >= target; }, timeoutMs);
}
