/*
 * Sets up the cross-thread signal paths between the window and the worker. Registering the INT and
 * BOOLEAN names lets queued, string-based connections copy those arguments, so
 * RegisterSignalArgumentTypes has to run before any such signal is emitted. Job requests flow from
 * the window to the worker; alerts and the database flag flow back.
 */
#include "appwiring.h"

#include <QMetaType>
#include <QObject>

#include "mainwindow.h"
#include "processingthread.h"
#include "tavlentypes.h"

void RegisterSignalArgumentTypes() {
    qRegisterMetaType<INT>("INT");
    qRegisterMetaType<BOOLEAN>("BOOLEAN");
}

void ConnectWindowAndWorker(MainWindow* window, ProcessingThread* worker) {
    // By name: the window's message slots are protected.
    QObject::connect(window, SIGNAL(CreateDatabaseFile(QStringList, QString, INT)), worker,
                     SLOT(CreateDatabaseFile(QStringList, QString, INT)), Qt::QueuedConnection);
    QObject::connect(window, SIGNAL(ReadDatabaseFile(QString)), worker,
                     SLOT(ReadDatabaseFile(QString)), Qt::QueuedConnection);
    QObject::connect(window, SIGNAL(ClassifyFiles(QStringList, QString, INT, BOOLEAN)), worker,
                     SLOT(ClassifyFiles(QStringList, QString, INT, BOOLEAN)), Qt::QueuedConnection);
    // AutoConnection still queues here, because the worker object lives on its own thread and the
    // window emits from the GUI thread.
    QObject::connect(window, SIGNAL(AddItemsToDatabase(QStringList)), worker,
                     SLOT(AddItemsToDatabase(QStringList)), Qt::AutoConnection);
    QObject::connect(worker, SIGNAL(AlertUser(QString)), window, SLOT(DisplayMessage(QString)),
                     Qt::QueuedConnection);
    QObject::connect(worker, SIGNAL(ValidDB(BOOLEAN)), window, SLOT(SetValidDB(BOOLEAN)),
                     Qt::QueuedConnection);
}
