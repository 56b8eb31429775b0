#include <QAction>
#include <QElapsedTimer>
#include <QFile>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "appwiring.h"
#include "fastafixtures.h"
#include "fifofeeder.h"
#include "mainwindow.h"
#include "processingthread.h"
#include "testfiles.h"

namespace {

// Enough records that a bin job runs for a while on any machine.
constexpr int kManyReads = 250000;

}  // namespace

// Large bin jobs: the window keeps answering while they run, and quitting during one
// leaves no results or database file behind half written.
class TestAppScale : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void windowKeepsAnsweringDuringLargeJob();
    void quitDuringJob_data();
    void quitDuringJob();
    void quitDuringDatabaseJob_data();
    void quitDuringDatabaseJob();
    void quitAtProcessingCompleteKeepsResults_data();
    void quitAtProcessingCompleteKeepsResults();

private:
    QString Log() const { return window->findChild<QTextEdit*>("textEdit")->toPlainText(); }
    QStatusBar* StatusBar() const { return window->findChild<QStatusBar*>("statusBar"); }
    bool WaitForLogLine(const QString& line, int timeoutMs = 120000) {
        return QTest::qWaitFor([&] { return Log().split('\n').contains(line); }, timeoutMs);
    }
    // Creates the database and waits until the window holds the worker's ValidDB.
    bool CreateDatabase();
    // Writes `content` as the database file and has the worker load it.
    bool LoadDatabase(const QByteArray& content);
    // Waits until every job requested so far has ended.
    bool WaitForWorker();

    QTemporaryDir dir;
    QString references, manyReads, fewReads, database;
    MainWindow* window = nullptr;
    ProcessingThread* worker = nullptr;
};

void TestAppScale::initTestCase() {
    QVERIFY(dir.isValid());
    references = WriteFile(dir, "refs.fa", FastaFixtures::ReferenceFasta());
    manyReads = WriteFile(dir, "many.fa", FastaFixtures::Reads(0, kManyReads, 150, "r"));
    fewReads = WriteFile(dir, "few.fa", FastaFixtures::Reads(1, 3, 150, "f"));
    QVERIFY(!manyReads.isEmpty());
}

void TestAppScale::init() {
    window = new MainWindow(nullptr);
    worker = new ProcessingThread(window, nullptr);
    RegisterSignalArgumentTypes();
    ConnectWindowAndWorker(window, worker);
    database = dir.filePath("db.txt");
    QFile::remove(database);
    QVERIFY(CreateDatabase());
}

void TestAppScale::cleanup() {
    worker->Shutdown();
    delete worker;
    delete window;
}

bool TestAppScale::CreateDatabase() {
    emit window->CreateDatabaseFile({references}, database, 7);
    return WaitForLogLine("> Database successfully created (3 items).");
}

bool TestAppScale::LoadDatabase(const QByteArray& content) {
    const QString loaded = "> Database loaded successfully!  (3 items).";
    const qsizetype before = Log().count(loaded);
    WriteFile(dir, "db.txt", content);
    emit window->ReadDatabaseFile(database);
    return QTest::qWaitFor([&] { return Log().count(loaded) > before; }, 60000);
}

bool TestAppScale::WaitForWorker() {
    const auto reached = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        worker, [reached] { *reached = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return reached->load(); }, 120000);
}

void TestAppScale::windowKeepsAnsweringDuringLargeJob() {
    const QString results = dir.filePath("large-results.txt");
    int statusTexts = 0;
    connect(StatusBar(), &QStatusBar::messageChanged, this, [&] { ++statusTexts; });
    QElapsedTimer clock, job;
    qint64 longestGap = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this,
            [&] { longestGap = qMax(longestGap, clock.restart()); });
    emit window->ClassifyFiles({manyReads}, results, 100, 0);
    job.start();
    clock.start();
    ticker.start(10);
    QVERIFY(WaitForLogLine("> Processing complete!"));
    ticker.stop();
    qInfo("job %lld ms, %d status texts, longest gap %lld ms", job.elapsed(), statusTexts,
          longestGap);
    // Liveness, not speed: the GUI thread is never buried under progress events.
    QVERIFY2(longestGap < 100, qPrintable(QString("GUI thread stalled %1 ms").arg(longestGap)));
    QVERIFY(statusTexts > 0);
    QCOMPARE(StatusBar()->currentMessage(), QString());
    QCOMPARE(ReadFile(results).count('\n'), 1 + 2 * kManyReads);
}

void TestAppScale::quitDuringJob_data() {
    QTest::addColumn<int>("threshold");
    QTest::addColumn<int>("refine");
    QTest::addColumn<int>("pass");  // the pass during which the user quits, from 1
    QTest::newRow("bin at 100") << 100 << 0 << 1;
    QTest::newRow("bin at 50") << 50 << 0 << 1;
    QTest::newRow("refinement, first pass") << 100 << 1 << 1;
    QTest::newRow("refinement, final binning") << 50 << 1 << 3;
}

void TestAppScale::quitDuringJob() {
    QFETCH(int, threshold);
    QFETCH(int, refine);
    QFETCH(int, pass);
    const QByteArray databaseBefore = ReadFile(database);
    const QString results = dir.filePath("stopped-results.txt");
    const QString waiting = dir.filePath("waiting-results.txt");
    const QByteArray earlier = "from an earlier run\n";
    WriteFile(dir, "stopped-results.txt", earlier);
    emit window->ClassifyFiles({manyReads}, results, threshold, BOOLEAN(refine));
    emit window->ClassifyFiles({fewReads}, waiting, 100, 0);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return Log().count("> Binning DNA fragments...") == pass &&
                   StatusBar()->currentMessage().startsWith("Processing sequence");
        },
        60000));
    // As at the end of the application: the window closes, then the worker is shut down.
    window->findChild<QAction*>("actionQuit")->trigger();
    QVERIFY(!window->isVisible());
    worker->Shutdown();
    QVERIFY(worker->isFinished());
    QCOMPARE(Log().count("> Processing complete!"), pass - 1);
    if (refine) {
        QVERIFY(!QFile::exists(results));
    } else {
        // Removed, or never touched (below 100 the pass writes the temporary file first).
        QVERIFY(!QFile::exists(results) || ReadFile(results) == earlier);
    }
    QVERIFY(!QFile::exists(results + ".temp"));
    QVERIFY(!QFile::exists(waiting));
    // Also after both refinement passes: a stopped job does not save the database.
    QCOMPARE(ReadFile(database), databaseBefore);
}

void TestAppScale::quitDuringDatabaseJob_data() {
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("started");  // how the status text begins while the job reads
    QTest::newRow("load") << "load"
                          << "Loading item ";
    QTest::newRow("create") << "create"
                            << "Profiling sequences from file 1 of 1...";
    QTest::newRow("add") << "add"
                         << "Adding sequences from file 1 of 1...";
}

void TestAppScale::quitDuringDatabaseJob() {
    QFETCH(QString, job);
    QFETCH(QString, started);
    const QByteArray databaseBefore = ReadFile(database);
    const QByteArray earlier = "an earlier database\n";
    const QString created = WriteFile(dir, "created.txt", earlier);
    // Endless input through a pipe: the job ends only when it is stopped.
    const QByteArray unit = job == "load" ? "item" + QByteArray(":-20").repeated(16384) + "\n"
                                          : ">r\n" + FastaFixtures::Genome(0, 1 << 20) + "\n";
    QByteArray head = job == "load" ? "%WORD_LENGTH:7\n" : "";
    FifoFeeder feeder(dir.filePath(job + ".fifo"), [&](QByteArray* chunk) {
        chunk->append(head);
        head.clear();
        chunk->append(unit);
        return true;
    });
    QVERIFY(feeder.Created());
    const QString input = dir.filePath(job + ".fifo");
    if (job == "load") emit window->ReadDatabaseFile(input);
    if (job == "create") emit window->CreateDatabaseFile({input}, created, 7);
    if (job == "add") emit window->AddItemsToDatabase({input});
    const qsizetype logBefore = Log().size();
    QVERIFY(
        QTest::qWaitFor([&] { return StatusBar()->currentMessage().startsWith(started); }, 60000));

    window->findChild<QAction*>("actionQuit")->trigger();
    std::thread shutdown([&] { worker->Shutdown(); });
    const bool ended = QTest::qWaitFor([&] { return worker->isFinished(); }, 30000);
    feeder.Finish();  // ends the input if the job did not stop
    shutdown.join();
    QVERIFY2(ended, "the job ran on after the quit");
    QCOMPARE(ReadFile(database), databaseBefore);
    QCOMPARE(ReadFile(created), earlier);
    QCoreApplication::processEvents();
    const QString log = Log().mid(logBefore);
    QVERIFY2(!log.contains("successfully") && !log.contains("> Added") && !log.contains("ERROR: "),
             qPrintable(log));
}

void TestAppScale::quitAtProcessingCompleteKeepsResults_data() {
    QTest::addColumn<int>("refine");
    QTest::newRow("bin at 50") << 0;
    QTest::newRow("refinement at 50") << 1;
}

void TestAppScale::quitAtProcessingCompleteKeepsResults() {
    QFETCH(int, refine);
    const QByteArray databaseBefore = ReadFile(database);
    // What the job leaves when nobody quits; both runs start from the loaded file.
    QVERIFY(LoadDatabase(databaseBefore));
    const QString expected = dir.filePath("complete-expected.txt");
    emit window->ClassifyFiles({manyReads}, expected, 50, BOOLEAN(refine));
    QVERIFY(WaitForWorker());
    const QByteArray expectedResults = ReadFile(expected);
    QCOMPARE(expectedResults.count('\n'), 1 + 2 * kManyReads);
    const QByteArray expectedDatabase = ReadFile(database);
    QCOMPARE(expectedDatabase != databaseBefore, bool(refine));

    QVERIFY(LoadDatabase(databaseBefore));
    const QString results = dir.filePath("complete-results.txt");
    const QString complete = "> Processing complete!";
    // Two refinement passes come before the final binning.
    const qsizetype quitAt = Log().count(complete) + (refine ? 3 : 1);
    bool quit = false;
    QTextEdit* log = window->findChild<QTextEdit*>("textEdit");
    // The user quits the moment the window shows the line: the threshold pass has
    // just begun to write the results.
    const QMetaObject::Connection watch = connect(log, &QTextEdit::textChanged, this, [&] {
        if (quit || Log().count(complete) < quitAt) return;
        quit = true;
        window->findChild<QAction*>("actionQuit")->trigger();
        worker->Shutdown();
    });
    emit window->ClassifyFiles({manyReads}, results, 50, BOOLEAN(refine));
    const bool ended = QTest::qWaitFor([&] { return worker->isFinished(); }, 120000);
    disconnect(watch);
    QVERIFY(ended);
    QVERIFY(quit);
    QVERIFY(!QFile::exists(results + ".temp"));
    QCOMPARE(ReadFile(results), expectedResults);
    QCOMPARE(ReadFile(database), expectedDatabase);
}

QTEST_MAIN(TestAppScale)
#include "tst_appscale.moc"
