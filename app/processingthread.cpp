#include "processingthread.h"

#include <QFile>

#include "refinementarrays.h"

namespace {

const char kNoValidDatabase[] = "ERROR: No valid database selected. Files not processed.";
constexpr int kRefinementPasses = 2;

}  // namespace

ProcessingThread::ProcessingThread(QObject* receiver, QObject* parent) : QThread(parent) {
    start(QThread::InheritPriority);
    moveToThread(this);
    ConnectMessages(receiver);
}

ProcessingThread::~ProcessingThread() {
    Shutdown();
}

void ProcessingThread::ConnectMessages(QObject* receiver) {
    // By name: the receiver's message slots need not be public.
    connect(&classifier, SIGNAL(AlertUser(QString)), receiver, SLOT(DisplayMessage(QString)));
    connect(&classifier, SIGNAL(AlertStatus(QString)), receiver, SLOT(DisplayStatus(QString)));
    connect(&database, SIGNAL(AlertUser(QString)), receiver, SLOT(DisplayMessage(QString)));
    connect(&database, SIGNAL(AlertStatus(QString)), receiver, SLOT(DisplayStatus(QString)));
}

void ProcessingThread::Shutdown() {
    stopping.store(true);
    classifier.RequestStop();
    database.RequestStop();
    quit();
    wait();
}

void ProcessingThread::run() {
    exec();
}

void ProcessingThread::ClassifyFiles(QStringList inFilenames, QString outFilename,
                                     INT classificationThreshold, BOOLEAN updateDatabase) {
    if (stopping) return;
    if (!database.IsValid()) {
        emit AlertUser(kNoValidDatabase);
        return;
    }
    if (updateDatabase) {
        // Refused before the refinement passes write anything or change the database.
        const QString clash = FragmentClassifier::OutputClash(database, inFilenames, outFilename,
                                                              classificationThreshold);
        if (!clash.isEmpty()) {
            emit AlertUser(clash);
            return;
        }
        // The refined database can go nowhere but its file: found out now, not after
        // the passes.
        if (!database.CanSave()) {
            emit AlertUser(ClassifierDatabase::CannotUpdateMessage());
            return;
        }
        if (!Refine(inFilenames, outFilename)) return;
    }
    const bool binned =
        classifier.BinFragments(database, inFilenames, outFilename, classificationThreshold);
    if (!updateDatabase) return;
    if (stopping && !binned) {
        // Stopped at the end of the application during the final binning: what the
        // refinement passes wrote is not this job's result, and the database file
        // stays as it was. A final binning that finished keeps its file and the save.
        QFile::remove(outFilename);
        return;
    }
    database.SaveDatabase();
}

bool ProcessingThread::Refine(const QStringList& inFilenames, const QString& outFilename) {
    if (!classifier.EnoughMemory(database, true)) return false;
    RefinementArrays arrays;
    if (!arrays.Allocate(database.items.size(), database.GetWordLength())) {
        emit AlertUser("ERROR: Not enough memory to refine the database.");
        return false;
    }
    for (int pass = 0; pass < kRefinementPasses; ++pass) {
        arrays.Clear();
        if (!classifier.BinAndRefine(database, inFilenames, outFilename, &arrays)) {
            arrays.Release();
            emit AlertUser("ERROR: Could not classify file(s).");
            return false;
        }
    }
    arrays.Release();
    return true;
}

void ProcessingThread::ReadDatabaseFile(QString filename) {
    if (stopping) return;
    database.ReadDatabase(filename);
    ReportValid();
}

void ProcessingThread::CreateDatabaseFile(QStringList inFilenames, QString outFilename,
                                          INT wordLength) {
    if (stopping) return;
    emit AlertUser("Creating database...");
    database.CreateDatabase(inFilenames, outFilename, wordLength);
    ReportValid();
}

void ProcessingThread::AddItemsToDatabase(QStringList inFilenames) {
    if (stopping) return;
    if (!database.IsValid()) {
        emit AlertUser(kNoValidDatabase);
        return;
    }
    database.AddItems(inFilenames);
}
