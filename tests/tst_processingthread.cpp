/*
 * Runs a ProcessingThread worker's jobs end to end through a WorkerHarness. Each test queues load,
 * create, add or bin jobs, waits for them with Settle, and then compares the recorded log,
 * validity and status events and the files left on disk. initTestCase writes the shared FASTA
 * inputs once into one temporary folder. Most tests make their own database file through
 * LoadedDatabase, which builds it from the three reference genomes and clears the recorder. Two
 * tests stop the worker in the middle of a job: one through a receiver on the worker's thread, the
 * other by holding that thread with a blocking queued call.
 */
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>

#include "appwiring.h"
#include "fastafixtures.h"
#include "testfiles.h"
#include "unprivileged.h"
#include "workerharness.h"

namespace {

// A receiver that lives on the worker's thread, so that the database's and the
// classifier's messages reach it directly, while the job runs. At the n-th
// "Processing complete!" it has the application end, as a quit that lands at that
// moment would: the job goes on only once the worker is stopping.
class QuitAtCompletion : public QObject {
    Q_OBJECT

public:
    // n picks which "Processing complete!" triggers the quit.
    // quitJustAfterFinalBinningKeepsResults passes 1 for a bin job and 3 for a refinement job,
    // after its two passes.
    QuitAtCompletion(int n) : n(n) {}
    // The quitting thread is joined here so that a joinable std::thread is never destroyed, which
    // would terminate the program.
    ~QuitAtCompletion() override {
        if (quitter.joinable()) quitter.join();
    }
    // Set before the receiver moves to the worker's thread, and read in DisplayMessage to request
    // the shutdown.
    ProcessingThread* worker = nullptr;
    QStringList log;  // read once the worker has ended

public slots:
    // Runs on the worker's thread in the middle of the job. Shutdown returns only once the worker
    // has finished, as shutdownSkipsWaitingJobs checks, so it is called from a separate thread.
    // The slot then spins until Stopping is true, so the job goes on only after the stop was
    // requested.
    void DisplayMessage(QString msg) {
        log << msg;
        // Every message is logged, but only the n-th completion quits. With n = 3, the two
        // refinement passes' completions pass through and the final binning's completion triggers
        // the quit.
        if (msg != "Processing complete!" || ++seen != n) return;
        quitter = std::thread([w = worker] { w->Shutdown(); });
        while (!worker->Stopping()) QThread::yieldCurrentThread();
    }
    // Status updates must be accepted by name but are not needed here.
    void DisplayStatus(QString) {}

private:
    int n;
    int seen = 0;
    std::thread quitter;
};

// The log line a bin, refine or add job produces when no valid database is loaded.
const char kRefused[] = "log: ERROR: No valid database selected. Files not processed.";

// Splits a file into its lines and skips empty ones, so a trailing newline adds no entry.
QStringList Lines(const QString& path) {
    return QString::fromUtf8(ReadFile(path)).split('\n', Qt::SkipEmptyParts);
}

// Recorder events carry a kind prefix such as "log: ", "valid: " or "status: ". This keeps only
// the status events.
QStringList StatusEvents(const QStringList& events) {
    return events.filter(QRegularExpression("^status: "));
}

// The log of one refinement pass that updated `items` database items.
QStringList RefinementPassLog(int items) {
    // Each pass bins, updates the database, reports how many items changed and ends with a
    // completion line.
    return {"log: Binning DNA fragments...", "log: Updating the database...",
            QString("log: Updated %1 item(s) in the database.").arg(items),
            "log: Processing complete!"};
}

// The log of a refinement job's final binning and save, the binning ended by `ending`.
QStringList FinalBinningLog(const QString& ending = "Processing complete!") {
    // The save lines follow the binning's ending even when that binning ended in an error, as
    // refinementSavesAfterFinalBinningFails expects.
    return {"log: Binning DNA fragments...", "log: " + ending, "log: Saving updated database...",
            "log: Database successfully updated."};
}

}  // namespace

// The worker's jobs end to end on small FASTA files, its messages as they reach the
// receiver.
class TestProcessingThread : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void loadJob_data();
    void loadJob();
    void createJob();
    void createJobUnwritable_data();
    void createJobUnwritable();
    void addJob();
    void binJob_data();
    void binJob();
    void refinementJob();
    void refinementPassesStartFromZero_data();
    void refinementPassesStartFromZero();
    void refinementSavesAfterFinalBinningFails();
    void refinementFirstPassFails();
    void refinementRefusesTemporaryFileThatIsAnInput();
    void resultsOverTheDatabaseRefused_data();
    void resultsOverTheDatabaseRefused();
    void refinementRefusesUnsavableDatabase_data();
    void refinementRefusesUnsavableDatabase();
    void quitJustAfterFinalBinningKeepsResults_data();
    void quitJustAfterFinalBinningKeepsResults();
    void refusedJobs_data();
    void refusedJobs();
    void jobsRunInRequestOrder();
    void shutdownSkipsWaitingJobs();

private:
    // A fresh database file of the three genomes, loaded into `h`.
    QString LoadedDatabase(WorkerHarness* h, const QString& name);

    // One temporary folder holds every input, database and results file of the suite.
    QTemporaryDir dir;
    // Input paths written once by initTestCase and shared by all tests.
    QString references, extraReference, reads, notFasta;
    // 1300 reads of 200 bases of GenomeA, 20 of GenomeB: enough bases per pass for
    // GenomeA alone to be refined.
    QString manyReads;
};

void TestProcessingThread::initTestCase() {
    QVERIFY(dir.isValid());
    using namespace FastaFixtures;
    // The reference file holds the genomes GenomeA, GenomeB and GenomeC, which later become the
    // database's three items.
    references = WriteFile(dir, "refs.fa", ReferenceFasta());
    // A fourth genome, GenomeD, in a file of its own for the add and two-file create jobs.
    extraReference =
        WriteFile(dir, "extra.fa", Record("GenomeD", Genome(2, 3000) + Genome(0, 3000)));
    // Four reads named after the genome they come from. readA_short is only 60 bases long, and
    // binJob_data expects it in GenomeA only at thresholds 99 and 100.
    reads = WriteFile(dir, "reads.fa",
                      Record("readA_long", Genome(0, 20000).mid(1000, 400)) +
                          Record("readA_short", Genome(0, 20000).mid(7000, 60)) +
                          Record("readB", Genome(1, 20000).mid(500, 200)) +
                          Record("readC", Genome(2, 20000).mid(900, 200)));
    // A file with no FASTA records, used to make a binning fail.
    notFasta = WriteFile(dir, "plain.txt", "no records here\nACGT\n");
    // 1300 + 20 reads. With the four reads of reads.fa added, result files hold 1 + 2 * (1320 + 4)
    // lines.
    manyReads = WriteFile(dir, "many.fa", Reads(0, 1300, 200, "a") + Reads(1, 20, 200, "b"));
    QVERIFY(!references.isEmpty() && !extraReference.isEmpty() && !reads.isEmpty());
    QVERIFY(!manyReads.isEmpty());
}

// Removes any earlier file so that the create job starts fresh. It returns an empty path unless
// the job settled and ended valid, and it clears the recorder so that callers see only their own
// jobs' events.
QString TestProcessingThread::LoadedDatabase(WorkerHarness* h, const QString& name) {
    const QString path = dir.filePath(name);
    QFile::remove(path);
    h->Create({references}, path);
    if (!h->Settle() || h->recorder.events.last() != "valid: 1") return QString();
    h->recorder.Clear();
    return path;
}

void TestProcessingThread::loadJob_data() {
    QTest::addColumn<QByteArray>("content");  // empty: no such file
    QTest::addColumn<QStringList>("expected");
    // Sixteen ":0" counts per item line, 4^2 for word length 2, just as word length 7 gives the
    // 16384 fields createJob counts.
    const QByteArray zeros = QByteArray(":0").repeated(16);
    QTest::newRow("valid") << QByteArray("%WORD_LENGTH:2\nx" + zeros + "\ny" + zeros + "\n")
                           << QStringList{"log: Database loaded successfully!  (2 items).",
                                          "valid: 1"};
    // An empty content means no file is written, so the job reads a path that does not exist.
    QTest::newRow("missing") << QByteArray()
                             << QStringList{"log: ERROR: Could not open database file for reading.",
                                            "valid: 0"};
    // A lowercase key must be rejected as a missing word length field.
    QTest::newRow("no word length")
        << QByteArray("%word_length:2\n")
        << QStringList{"log: ERROR: Problem reading database. Database missing word length field.",
                       "valid: 0"};
}

void TestProcessingThread::loadJob() {
    QFETCH(QByteArray, content);
    QFETCH(QStringList, expected);
    const QString path =
        content.isEmpty() ? dir.filePath("absent.txt") : WriteFile(dir, "load.txt", content);
    WorkerHarness h;
    h.Load(path);
    QVERIFY(h.Settle());
    QCOMPARE(h.recorder.LogAndValid(), expected);
}

void TestProcessingThread::createJob() {
    WorkerHarness h;
    const QString path = dir.filePath("created.txt");
    QFile::remove(path);
    // Two input files give four items: three genomes plus GenomeD. The status names file 2 of 2,
    // and the last status is empty.
    h.Create({references, extraReference}, path);
    QVERIFY(h.Settle());
    QCOMPARE(h.recorder.LogAndValid(),
             QStringList({"log: Creating database...",
                          "log: Database successfully created (4 items).", "valid: 1"}));
    const QStringList statuses = StatusEvents(h.recorder.events);
    QVERIFY(statuses.contains("status: Profiling sequences from file 2 of 2..."));
    QCOMPARE(statuses.last(), "status: ");
    const QStringList lines = Lines(path);
    // One header line plus one line per item.
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines[0], "%WORD_LENGTH:7");
    QStringList names;
    for (const QString& line : lines.mid(1)) names << line.section(':', 0, 0);
    QCOMPARE(names, QStringList({"GenomeA", "GenomeB", "GenomeC", "GenomeD"}));
    // One item line holds a name followed by 16384 counts, 4^7 for the word length 7 in the
    // header.
    QCOMPARE(lines[1].count(':'), 16384);
}

void TestProcessingThread::createJobUnwritable_data() {
    QTest::addColumn<bool>("loadedBefore");
    QTest::newRow("nothing loaded") << false;
    QTest::newRow("database loaded") << true;
}

// A failed create must leave the earlier state alone. The reported validity is whatever was loaded
// before the create.
void TestProcessingThread::createJobUnwritable() {
    QFETCH(bool, loadedBefore);
    WorkerHarness h;
    if (loadedBefore) QVERIFY(!LoadedDatabase(&h, "before.txt").isEmpty());
    h.Create({references}, dir.filePath("no/such/folder/db.txt"));
    QVERIFY(h.Settle());
    QCOMPARE(h.recorder.LogAndValid(),
             QStringList({"log: Creating database...",
                          "log: ERROR: Could not open file to create database.",
                          loadedBefore ? "valid: 1" : "valid: 0"}));
    // The database loaded before still serves.
    h.recorder.Clear();
    const QString results = dir.filePath("after-failed-create.txt");
    // A bin job after the failure shows whether the loaded database still serves.
    h.Bin({reads}, results, 100, false);
    QVERIFY(h.Settle());
    QCOMPARE(h.recorder.Messages().last(),
             loadedBefore ? "Processing complete!"
                          : "ERROR: No valid database selected. Files not processed.");
}

// Add appends to the loaded database and saves it in place. The file grows from four to five
// lines, with GenomeD last.
void TestProcessingThread::addJob() {
    WorkerHarness h;
    const QString path = LoadedDatabase(&h, "add.txt");
    QVERIFY(!path.isEmpty());
    h.Add({extraReference});
    QVERIFY(h.Settle());
    QCOMPARE(h.recorder.LogAndValid(),
             QStringList({"log: Adding new items to the database...",
                          "log: Added 1 items to the database.", "log: Saving updated database...",
                          "log: Database successfully updated."}));
    QCOMPARE(Lines(path).size(), 5);
    QCOMPARE(Lines(path).last().section(':', 0, 0), "GenomeD");
}

void TestProcessingThread::binJob_data() {
    QTest::addColumn<int>("threshold");
    QTest::addColumn<QString>("shortRead");  // what the weak-margin read is binned to
    QTest::newRow("100") << 100 << "GenomeA";
    QTest::newRow("99") << 99 << "GenomeA";
    QTest::newRow("50") << 50 << "(unknown)";
    QTest::newRow("1") << 1 << "(unknown)";
}

void TestProcessingThread::binJob() {
    QFETCH(int, threshold);
    QFETCH(QString, shortRead);
    WorkerHarness h;
    QVERIFY(!LoadedDatabase(&h, "bin.txt").isEmpty());
    // Each threshold writes its own results file, so rows do not read each other's output.
    const QString results = dir.filePath(QString("results-%1.txt").arg(threshold));
    h.Bin({reads}, results, threshold, false);
    QVERIFY(h.Settle());
    QCOMPARE(h.recorder.LogAndValid(),
             QStringList({"log: Binning DNA fragments...", "log: Processing complete!"}));
    QCOMPARE(StatusEvents(h.recorder.events).first(), "status: Processing sequence 1 of file 1...");
    QCOMPARE(StatusEvents(h.recorder.events).last(), "status: ");
    // A results file has the database's word length header, then a name line and a bin line for
    // each read, in input order.
    QCOMPARE(Lines(results),
             QStringList({"%WORD_LENGTH:7", ">readA_long", "GenomeA", ">readA_short", shortRead,
                          ">readB", "GenomeB", ">readC", "GenomeC"}));
    // Below 100 the binning first writes results + ".temp". The temporary file must be gone once
    // the job ends.
    QVERIFY(!QFile::exists(results + ".temp"));
}

void TestProcessingThread::refinementJob() {
    WorkerHarness h;
    const QString database = LoadedDatabase(&h, "refine.txt");
    QVERIFY(!database.isEmpty());
    const QStringList before = Lines(database);
    const QString results = dir.filePath("refined-results.txt");
    // Threshold 50 with refinement: two passes, each updating one item, then the final binning and
    // the save.
    h.Bin({manyReads, reads}, results, 50, true);
    QVERIFY(h.Settle());
    QCOMPARE(h.recorder.LogAndValid(),
             RefinementPassLog(1) + RefinementPassLog(1) + FinalBinningLog());
    QVERIFY(h.recorder.events.contains("status: Updating database item 1..."));
    const QStringList after = Lines(database);
    QCOMPARE(after.size(), before.size());
    // Only GenomeA, the first item, has enough reads to change. The GenomeB and GenomeC lines must
    // stay byte for byte.
    QVERIFY(after[1] != before[1]);  // GenomeA refined
    QCOMPARE(after[1].section(':', 0, 0), "GenomeA");
    QCOMPARE(after[2], before[2]);
    QCOMPARE(after[3], before[3]);
    // The results are the final binning's, at the job's threshold.
    const QStringList lines = Lines(results);
    // One header line plus two lines for each of the 1320 + 4 reads.
    QCOMPARE(lines.size(), 1 + 2 * (1320 + 4));
    QVERIFY(!QFile::exists(results + ".temp"));
    const int shortRead = int(lines.indexOf(">readA_short"));
    QVERIFY(shortRead > 0);
    // At threshold 50 the short read stays unknown, as in binJob, so the results do come from the
    // final binning at the job's own threshold.
    QCOMPARE(lines[shortRead + 1], "(unknown)");
}

// Per pass, 625 * 200 = 125000 and 1497 * 167 = 249999 bases go to GenomeA. Both passes are
// expected to update 0 items, so the second pass must not count the bases of the first.
void TestProcessingThread::refinementPassesStartFromZero_data() {
    QTest::addColumn<int>("count");  // reads cut from GenomeA
    QTest::addColumn<int>("length");
    // Too few bases for one pass to refine GenomeA, enough for two passes together.
    QTest::newRow("125000 bases per pass") << 625 << 200;
    QTest::newRow("249999 bases per pass") << 1497 << 167;
}

void TestProcessingThread::refinementPassesStartFromZero() {
    QFETCH(int, count);
    QFETCH(int, length);
    WorkerHarness h;
    const QString database = LoadedDatabase(&h, "refine-zero.txt");
    QVERIFY(!database.isEmpty());
    const QByteArray before = ReadFile(database);
    const QString input =
        WriteFile(dir, "refine-zero.fa", FastaFixtures::Reads(0, count, length, "a"));
    const QString results = dir.filePath("refine-zero-results.txt");
    h.Bin({input}, results, 100, true);
    QVERIFY(h.Settle());
    QCOMPARE(h.recorder.LogAndValid(),
             RefinementPassLog(0) + RefinementPassLog(0) + FinalBinningLog());
    // Every read went to GenomeA, so each pass binned count * length bases to it.
    const QStringList lines = Lines(results);
    QCOMPARE(lines.size(), 1 + 2 * count);
    QCOMPARE(lines.count("GenomeA"), count);
    // With no item refined, the database file must be byte-identical.
    QCOMPARE(ReadFile(database), before);
}

// A first run with the same inputs and threshold records what the saved database looks like after
// both passes.
void TestProcessingThread::refinementSavesAfterFinalBinningFails() {
    // What the job saves when its final binning succeeds.
    QByteArray refined;
    {
        WorkerHarness h;
        const QString database = LoadedDatabase(&h, "refine-expected.txt");
        QVERIFY(!database.isEmpty());
        h.Bin({manyReads}, dir.filePath("refine-expected-results.txt"), 50, true);
        QVERIFY(h.Settle());
        refined = ReadFile(database);
    }
    WorkerHarness h;
    const QString database = LoadedDatabase(&h, "refine-final-fails.txt");
    QVERIFY(!database.isEmpty());
    const QByteArray before = ReadFile(database);
    QVERIFY(refined != before);
    // Below threshold 100 the final binning writes a temporary file first; a folder in
    // its place fails that binning after both refinement passes have run.
    const QString results = dir.filePath("refine-final-fails-results.txt");
    QVERIFY(QDir().mkdir(results + ".temp"));
    h.Bin({manyReads}, results, 50, true);
    QVERIFY(h.Settle());
    QCOMPARE(h.recorder.LogAndValid(),
             RefinementPassLog(1) + RefinementPassLog(1) +
                 FinalBinningLog("ERROR: Could not create results/output file!"));
    // The refinement passes' changes are saved even though the final binning failed, and they
    // match the successful run.
    QCOMPARE(ReadFile(database), refined);
}

// A file without records fails the first pass. The job ends there with no update and no save.
void TestProcessingThread::refinementFirstPassFails() {
    WorkerHarness h;
    const QString database = LoadedDatabase(&h, "refine-fail.txt");
    QVERIFY(!database.isEmpty());
    const QByteArray before = ReadFile(database);
    h.Bin({notFasta}, dir.filePath("refine-fail-results.txt"), 100, true);
    QVERIFY(h.Settle());
    QCOMPARE(h.recorder.LogAndValid(),
             QStringList({"log: Binning DNA fragments...",
                          "log: ERROR: No input sequences found in file! Program requires "
                          "FASTA format.",
                          "log: ERROR: Could not classify file(s)."}));
    QCOMPARE(ReadFile(database), before);
}

void TestProcessingThread::refinementRefusesTemporaryFileThatIsAnInput() {
    // Only the final binning writes the temporary file: the whole job is refused
    // before the refinement passes write the results file or change the database.
    WorkerHarness h;
    const QString database = LoadedDatabase(&h, "refine-clash.txt");
    QVERIFY(!database.isEmpty());
    const QByteArray before = ReadFile(database);
    const QString results = dir.filePath("clash-results.txt");
    // The second input is named exactly as the temporary file the final binning would write.
    const QString input = results + ".temp";
    QVERIFY(QFile::copy(manyReads, input));
    h.Bin({manyReads, input}, results, 50, true);
    // A second job queued behind the refused one shows that the worker goes on to the next
    // request.
    h.Bin({reads}, dir.filePath("clash-after.txt"), 100, false);
    QVERIFY(h.Settle());
    QCOMPARE(h.recorder.LogAndValid(),
             QStringList({"log: ERROR: The temporary file " + input + " is the input file " +
                              input + ". Files not processed.",
                          "log: Binning DNA fragments...", "log: Processing complete!"}));
    QVERIFY(!QFile::exists(results));
    // The input that collided with the temporary name must be left intact.
    QCOMPARE(ReadFile(input), ReadFile(manyReads));
    QCOMPARE(ReadFile(database), before);
}

// Every case runs once as a bin job and once as a refinement job. The database and results names
// are relative to a folder of the row's own.
void TestProcessingThread::resultsOverTheDatabaseRefused_data() {
    QTest::addColumn<QString>("database");  // both in a folder of the row's own
    QTest::addColumn<QString>("results");
    QTest::addColumn<QString>("link");  // how `results` is made to reach the database
    QTest::addColumn<int>("threshold");
    QTest::addColumn<bool>("refine");
    QTest::addColumn<QString>("clash");  // the file named first in the refusal; "" for none
    for (const bool refine : {false, true}) {
        const char* job = refine ? "refinement" : "bin";
        QTest::addRow("%s, same path", job) << "db.txt"
                                            << "db.txt"
                                            << "" << 100 << refine << "results file";
        QTest::addRow("%s, ./ path", job) << "db.txt"
                                          << "./db.txt"
                                          << "" << 50 << refine << "results file";
        QTest::addRow("%s, through a linked folder", job)
            << "db.txt"
            << "again/db.txt"
            << "folder" << 100 << refine << "results file";
        QTest::addRow("%s, symlink", job) << "db.txt"
                                          << "link.txt"
                                          << "sym" << 100 << refine << "results file";
        QTest::addRow("%s, hard link", job) << "db.txt"
                                            << "hard.txt"
                                            << "hard" << 100 << refine << "results file";
        // A refinement job's passes do not write it; its final binning would.
        QTest::addRow("%s, temporary file", job) << "out.txt.temp"
                                                 << "out.txt"
                                                 << "" << 50 << refine << "temporary file";
        // At threshold 100 no temporary file is written, so a database under that name does not
        // clash and the job runs normally.
        QTest::addRow("%s, temporary name at 100 is no clash", job) << "out.txt.temp"
                                                                    << "out.txt"
                                                                    << "" << 100 << refine << "";
    }
}

void TestProcessingThread::resultsOverTheDatabaseRefused() {
    QFETCH(QString, database);
    QFETCH(QString, results);
    QFETCH(QString, link);
    QFETCH(int, threshold);
    QFETCH(bool, refine);
    QFETCH(QString, clash);
    // The folder name comes from the data tag. "/" is replaced because the tag "./ path" contains
    // it.
    const QString folder = "dbclash " + QString(QTest::currentDataTag()).replace('/', '_');
    QVERIFY(QDir(dir.path()).mkdir(folder));
    WorkerHarness h;
    const QString db = LoadedDatabase(&h, folder + "/" + database);
    QVERIFY(!db.isEmpty());
    const QString out = dir.filePath(folder + "/" + results);
    if (link == "sym") QVERIFY(QFile::link(db, out));
    if (link == "hard") {
        // POSIX link makes a second name for the same file and returns 0 on success.
        QCOMPARE(::link(QFile::encodeName(db).constData(), QFile::encodeName(out).constData()), 0);
    }
    // A link named again inside the folder points back at the folder, so again/db.txt reaches
    // db.txt.
    if (link == "folder")
        QVERIFY(QFile::link(dir.filePath(folder), dir.filePath(folder + "/again")));
    // Records the folder's contents so that a refused job can be shown to have changed nothing.
    const QMap<QString, QByteArray> before = Snapshot(dir.filePath(folder));

    h.Bin({reads}, out, threshold, refine);
    QVERIFY(h.Settle());
    if (clash.isEmpty()) {
        QCOMPARE(h.recorder.LogAndValid(),
                 refine
                     ? RefinementPassLog(0) + RefinementPassLog(0) + FinalBinningLog()
                     : QStringList({"log: Binning DNA fragments...", "log: Processing complete!"}));
        // One header line plus two lines for each of the four reads.
        QCOMPARE(Lines(out).size(), 9);
        return;
    }
    // The refusal names the temporary file for the temporary-file clash and the results file
    // otherwise.
    const QString named = clash == "temporary file" ? out + ".temp" : out;
    QStringList expected = {"log: ERROR: The " + clash + " " + named + " is the database file " +
                            db + ". Files not processed."};
    // The refinement job refuses before its first pass, the bin job in its pass.
    if (!refine) expected.prepend("log: Binning DNA fragments...");
    QCOMPARE(h.recorder.LogAndValid(), expected);
    // The refusal comes before any status update.
    QVERIFY(StatusEvents(h.recorder.events).isEmpty());
    QCOMPARE(Snapshot(dir.filePath(folder)), before);
}

void TestProcessingThread::refinementRefusesUnsavableDatabase_data() {
    QTest::addColumn<QString>("locked");  // what the user may not write; "gone": no folder
    QTest::addColumn<bool>("refused");
    QTest::newRow("read-only file") << "file" << true;
    QTest::newRow("read-only file in a read-only folder") << "file folder" << true;
    QTest::newRow("folder gone") << "gone" << true;
    QTest::newRow("writable") << "" << false;
    // No temporary file beside it, but the file itself may be written in place.
    QTest::newRow("read-only folder") << "folder" << false;
}

// As root, in a copy of this suite under an unprivileged user: root writes any file.
void TestProcessingThread::refinementRefusesUnsavableDatabase() {
    // When running as root, the test is rerun as an unprivileged user, and that run's output is
    // shown if it fails.
    if (geteuid() == 0) {
        QByteArray output;
        QVERIFY2(PassesAsNobody(QProcessEnvironment(), &output), output.constData());
        return;
    }
    QFETCH(QString, locked);
    QFETCH(bool, refused);
    const QString folder = dir.filePath("unsavable " + QString(QTest::currentDataTag()));
    QVERIFY(QDir().mkdir(folder));
    WorkerHarness h;
    const QString database =
        LoadedDatabase(&h, QDir(dir.path()).relativeFilePath(folder) + "/db.txt");
    QVERIFY(!database.isEmpty());
    const QByteArray before = ReadFile(database);
    // Restored on the folder afterwards so that the temporary folder can be deleted.
    const QFile::Permissions writable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // "file folder" contains both words, so that row locks the file and the folder.
    if (locked.contains("file")) QVERIFY(QFile::setPermissions(database, QFile::ReadOwner));
    if (locked.contains("folder")) {
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    }
    // Removing the folder also removes the database file inside it.
    if (locked == "gone") QVERIFY(QDir(folder).removeRecursively());
    // The folder is listed before and after the job to show that no extra entry appears.
    const QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden);
    const QString results = dir.filePath("unsavable-results.txt");
    QFile::remove(results);

    h.Bin({manyReads}, results, 100, true);
    // The result is kept until permissions are restored. A failing QVERIFY returns at once, which
    // would leave the folder locked.
    const bool settled = h.Settle();
    const QByteArray after = ReadFile(database);
    const QStringList entriesAfter = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden);
    QFile::setPermissions(folder, writable);  // so that the folder can be removed
    QVERIFY(settled);
    QCOMPARE(entriesAfter, entries);  // the probe left nothing behind
    if (refused) {
        // Before the first pass: nothing written, the database file as it was.
        QCOMPARE(h.recorder.LogAndValid(),
                 QStringList("log: ERROR: Could not open database file for updating."));
        QVERIFY(!QFile::exists(results));
        // When the folder is gone, reading the database file is expected to give an empty array.
        QCOMPARE(after, locked == "gone" ? QByteArray() : before);
        return;
    }
    QCOMPARE(h.recorder.LogAndValid(),
             RefinementPassLog(1) + RefinementPassLog(1) + FinalBinningLog());
    // Only the 1320 reads of manyReads are binned here.
    QCOMPARE(Lines(results).size(), 1 + 2 * 1320);
    QVERIFY(after != before);  // GenomeA refined
}

void TestProcessingThread::quitJustAfterFinalBinningKeepsResults_data() {
    QTest::addColumn<int>("threshold");
    QTest::addColumn<bool>("refine");
    QTest::newRow("refinement at 100") << 100 << true;
    // "Processing complete!" comes before the threshold pass writes the results.
    QTest::newRow("refinement at 50") << 50 << true;
    QTest::newRow("bin at 50") << 50 << false;
}

// A first run without a quit gives the expected results and database. The same harness then
// creates a second database for the run that is quit.
void TestProcessingThread::quitJustAfterFinalBinningKeepsResults() {
    QFETCH(int, threshold);
    QFETCH(bool, refine);
    const QStringList inputs = {manyReads, reads};
    // What the job leaves when nobody quits.
    QByteArray expectedResults, expectedDatabase;
    QString database;
    {
        WorkerHarness h;
        const QString unstopped = LoadedDatabase(&h, "quit-late-expected.txt");
        QVERIFY(!unstopped.isEmpty());
        const QString results = dir.filePath("quit-late-expected-results.txt");
        h.Bin(inputs, results, threshold, refine);
        QVERIFY(h.Settle());
        expectedResults = ReadFile(results);
        expectedDatabase = ReadFile(unstopped);
        database = LoadedDatabase(&h, "quit-late.txt");
    }
    QVERIFY(!database.isEmpty());
    // Confirms that the run without a quit produced complete results for all 1324 reads.
    QCOMPARE(expectedResults.count('\n'), 1 + 2 * (1320 + 4));
    const QString results = dir.filePath("quit-late-results.txt");
    QFile::remove(results);
    // Two refinement passes come before the final binning.
    QuitAtCompletion receiver(refine ? 3 : 1);
    ProcessingThread* worker = new ProcessingThread(&receiver);
    // Set before moveToThread so that DisplayMessage always finds the worker.
    receiver.worker = worker;
    receiver.moveToThread(worker);
    // Queued invocations carry their arguments through the meta-type system, so the types are
    // registered before the first invokeMethod.
    RegisterSignalArgumentTypes();
    // Both requests are queued, so the load finishes before the classify job starts.
    QMetaObject::invokeMethod(worker, "ReadDatabaseFile", Qt::QueuedConnection,
                              Q_ARG(QString, database));
    QMetaObject::invokeMethod(worker, "ClassifyFiles", Qt::QueuedConnection,
                              Q_ARG(QStringList, inputs), Q_ARG(QString, results),
                              Q_ARG(INT, threshold), Q_ARG(BOOLEAN, refine ? 1 : 0));
    // Waits up to 120 seconds for the worker to end after the receiver's shutdown.
    QVERIFY(QTest::qWaitFor([&] { return worker->isFinished(); }, 120000));
    // The job's result is complete: its file stays and the refined database is saved.
    const QStringList tail =
        refine ? QStringList({"Processing complete!", "Saving updated database...",
                              "Database successfully updated."})
               : QStringList("Processing complete!");
    // The log must end with the job's last messages, and for refinement that includes the save
    // after the final completion.
    QCOMPARE(receiver.log.mid(receiver.log.size() - tail.size()), tail);
    QCOMPARE(ReadFile(results), expectedResults);
    QVERIFY(!QFile::exists(results + ".temp"));
    QCOMPARE(ReadFile(database), expectedDatabase);
    // Deleted only once finished. The receiver goes out of scope afterwards and joins its quitting
    // thread.
    delete worker;
}

void TestProcessingThread::refusedJobs_data() {
    QTest::addColumn<QString>("job");
    QTest::addColumn<bool>("behindFailedLoad");
    for (const char* job : {"bin", "refine", "add"}) {
        QTest::addRow("%s, never loaded", job) << job << false;
        QTest::addRow("%s, behind a failed load", job) << job << true;
    }
}

void TestProcessingThread::refusedJobs() {
    QFETCH(QString, job);
    QFETCH(bool, behindFailedLoad);
    WorkerHarness h;
    QString database;
    // A valid database is loaded first so that the failed load after it has something to
    // invalidate.
    if (behindFailedLoad) database = LoadedDatabase(&h, "refused.txt");
    const QByteArray databaseBefore = database.isEmpty() ? QByteArray() : ReadFile(database);
    const QString results = dir.filePath("refused-results.txt");
    QFile::remove(results);
    QStringList expected;
    if (behindFailedLoad) {
        h.Load(dir.filePath("absent.txt"));
        expected << "log: ERROR: Could not open database file for reading."
                 << "valid: 0";
    }
    if (job == "add") {
        h.Add({extraReference});
    } else {
        h.Bin({reads}, results, 100, job == "refine");
    }
    QVERIFY(h.Settle());
    // kRefused is appended to any lines from the failed load.
    QCOMPARE(h.recorder.LogAndValid(), expected << kRefused);
    QVERIFY(StatusEvents(h.recorder.events).isEmpty());
    QVERIFY(!QFile::exists(results));
    // A refused job must not touch the database that was loaded earlier.
    if (!database.isEmpty()) QCOMPARE(ReadFile(database), databaseBefore);
}

// All four requests are queued at once. A load failure in between makes the last bin job refused
// even though an earlier one succeeded.
void TestProcessingThread::jobsRunInRequestOrder() {
    WorkerHarness h;
    const QString database = dir.filePath("order.txt");
    const QString results = dir.filePath("order-results.txt");
    QFile::remove(database);
    // Requested at once: each waits for the one before it.
    h.Create({references}, database);
    h.Bin({reads}, results, 100, false);
    h.Load(dir.filePath("absent.txt"));
    h.Bin({reads}, dir.filePath("order-refused.txt"), 100, false);
    QVERIFY(h.Settle());
    QCOMPARE(h.recorder.LogAndValid(),
             QStringList(
                 {"log: Creating database...", "log: Database successfully created (3 items).",
                  "valid: 1", "log: Binning DNA fragments...", "log: Processing complete!",
                  "log: ERROR: Could not open database file for reading.", "valid: 0", kRefused}));
    // The successful bin job wrote its full results: one header line plus two lines for each of
    // four reads.
    QCOMPARE(Lines(results).size(), 9);
}

void TestProcessingThread::shutdownSkipsWaitingJobs() {
    WorkerHarness h;
    const QString database = dir.filePath("skipped.txt");
    QFile::remove(database);
    ProcessingThread* worker = h.Worker();
    // Holds the worker thread so that the create request is still waiting at Shutdown.
    QSemaphore started, release;
    // A blocking call queued onto the worker's thread holds it, so the later create request can
    // only wait.
    QMetaObject::invokeMethod(
        worker,
        [&] {
            started.release();
            release.acquire();
        },
        Qt::QueuedConnection);
    h.Create({references}, database);
    // Waits until the worker is inside the blocking call, so the create request is surely still
    // queued.
    started.acquire();
    // Lets the blocking call return only once Stopping is true, so the worker resumes only after
    // the shutdown has begun.
    std::thread releaser([&] {
        while (!worker->Stopping()) QThread::yieldCurrentThread();
        release.release();
    });
    worker->Shutdown();
    releaser.join();
    QVERIFY(worker->isFinished());
    // The skipped create never wrote the database file.
    QVERIFY(!QFile::exists(database));
    // Delivers any queued messages before checking that the skipped job sent none.
    QCoreApplication::processEvents();
    QVERIFY(h.recorder.events.isEmpty());
}

// Supplies main and runs every private slot as a test.
QTEST_MAIN(TestProcessingThread)
#include "tst_processingthread.moc"
