#ifndef PROCESSINGTHREAD_H
#define PROCESSINGTHREAD_H

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>

#include "classifierdatabase.h"
#include "fragmentclassifier.h"
#include "tavlentypes.h"

// The worker: owns the process's database and classifier and runs the jobs that
// arrive as queued slot calls, one after another, on a thread of its own.
class ProcessingThread : public QThread {
    Q_OBJECT

public:
    // `receiver` needs the slots DisplayMessage(QString) and DisplayStatus(QString);
    // it is given the messages of the classifier and the database.
    ProcessingThread(QObject* receiver, QObject* parent = nullptr);
    ~ProcessingThread() override;

    // For the end of the application, from any other thread: the running job stops
    // before its next record or line. A bin pass removes the files it had not
    // finished; once it has reported "Processing complete!", its threshold pass (and
    // a refinement job's save) still runs to its end. A load leaves no half-loaded
    // database; a create or add leaves the database file as it was. Jobs not yet
    // started are skipped, and the thread has ended on return.
    void Shutdown();
    bool Stopping() const { return stopping.load(); }

signals:
    void AlertUser(QString message);
    void ValidDB(BOOLEAN valid);

public slots:
    void ClassifyFiles(QStringList inFilenames, QString outFilename, INT classificationThreshold,
                       BOOLEAN updateDatabase);
    void ReadDatabaseFile(QString filename);
    void CreateDatabaseFile(QStringList inFilenames, QString outFilename, INT wordLength);
    void AddItemsToDatabase(QStringList inFilenames);

protected:
    void run() override;

private:
    void ConnectMessages(QObject* receiver);
    // The two refinement passes; false when the job has to end.
    bool Refine(const QStringList& inFilenames, const QString& outFilename);
    void ReportValid() { emit ValidDB(database.IsValid() ? 1 : 0); }

    FragmentClassifier classifier;
    ClassifierDatabase database;
    std::atomic<bool> stopping{false};
};

#endif
