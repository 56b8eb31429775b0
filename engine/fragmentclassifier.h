#ifndef FRAGMENTCLASSIFIER_H
#define FRAGMENTCLASSIFIER_H

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>

#include "classifierdatabase.h"
#include "fragmentprofile.h"
#include "profiler.h"

class RefinementArrays;

// Bins the records of FASTA files to the database item that scores them best.
//
// Results file: "%WORD_LENGTH:<k>", then per record ">header" and the item's name.
// Below threshold 100 the pass writes "<results>.temp" with four lines per record
// (header, item position, score margin, name), and the threshold pass rewrites it
// into the results file with "(unknown)" for weak margins.
class FragmentClassifier : public QObject {
    Q_OBJECT

public:
    FragmentClassifier();
    ~FragmentClassifier() override;

    // The position of the best-scoring item (ties keep the earlier item) and, in
    // *margin, the truncated gap to the score that item displaced as the leader.
    // The database must hold at least one item.
    int FindBestItem(const ClassifierDatabase& database, const FragmentProfile& profile,
                     double* margin) const;

    // The binning pass, followed below threshold 100 by the threshold pass. False
    // when it stopped with an "ERROR: " message (or was stopped).
    bool BinFragments(const ClassifierDatabase& database, const QStringList& inFilenames,
                      const QString& outFilename, int classificationThreshold);
    // The "ERROR: " text refusing a pass whose results file, or below threshold 100
    // its temporary file, is the same file on disk as one of its inputs; "" when
    // none is. Writing it would destroy that input, or read back its own output.
    static QString InputClash(const QStringList& inFilenames, const QString& outFilename,
                              int classificationThreshold);
    // InputClash, then the same refusal for the database's own file: the results
    // would take its place, or a refinement job's save would take theirs.
    static QString OutputClash(const ClassifierDatabase& database, const QStringList& inFilenames,
                               const QString& outFilename, int classificationThreshold);

    // The threshold pass over "<outFilename>.temp"; false when it failed.
    bool ReformatOutput(const QString& outFilename, QList<double>& maxMargin,
                        const ClassifierDatabase& database, int classificationThreshold);
    // One refinement pass: bins like BinFragments at threshold 100 while summing the
    // bases and word counts binned to each item into `arrays` (sized for the
    // database), then replaces the vector of every item with at least 250000 bases.
    // False when the pass did not finish: `arrays` may then hold sums of records it
    // never wrote, not to be refined from.
    bool BinAndRefine(ClassifierDatabase& database, const QStringList& inFilenames,
                      const QString& outFilename, RefinementArrays* arrays);

    // May be called from any thread: the running pass stops before its next record,
    // removes the files it had not finished, and every later pass refuses to start.
    // A threshold pass, which follows "Processing complete!", runs to its end.
    void RequestStop() { stopRequested.store(true, std::memory_order_relaxed); }
    bool StopRequested() const { return stopRequested.load(std::memory_order_relaxed); }

    // Least time between two progress texts; the last one before any other message
    // is always shown. 0 shows every one.
    void SetStatusInterval(int milliseconds) { statusIntervalMs = milliseconds; }
    // Threads that count and score records in a pass (the results do not depend on
    // it); by default one per core.
    void SetThreadCount(int threads) { threadCount = threads < 1 ? 1 : threads; }

    // Whether the memory a pass against `database` allocates (and, with
    // `refinementArrays`, the arrays of a refinement job) fits into what the system
    // can still give; if not, emits the "ERROR: Not enough memory..." message. The
    // passes check it before they create any file.
    bool EnoughMemory(const ClassifierDatabase& database, bool refinementArrays);
    // For tests: the figure EnoughMemory compares with instead of the system's
    // (negative: the system's again).
    void SetAvailableMemory(qint64 bytes) { availableMemoryOverride = bytes; }

signals:
    void AlertUser(QString message);
    void AlertStatus(QString status);

private:
    // What a pass checks before it creates any file: an output that is one of the
    // inputs or the database file, a job the machine cannot hold. False with the
    // refusal emitted.
    bool MayCreateOutput(const ClassifierDatabase& database, const QStringList& inFilenames,
                         const QString& outFilename, int classificationThreshold);

    Profiler profiler;
    std::atomic<bool> stopRequested{false};
    int statusIntervalMs = 50;
    int threadCount = DefaultThreadCount();
    qint64 availableMemoryOverride = -1;

    static int DefaultThreadCount();
};

#endif
