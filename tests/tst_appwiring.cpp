/*
 * Tests that a fresh MainWindow and ProcessingThread, connected by ConnectWindowAndWorker, act as
 * the running application. Menu actions are triggered by object name, and DialogAnswerer answers
 * the file dialogs they open, in the order the answers were queued. Results are read from the log
 * text edit, the status bar and the written files. Each test gets its own window and worker, and
 * the worker is shut down before either is deleted.
 */
#include <QAction>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>
#include <QtTest>

#include "appwiring.h"
#include "dialoganswerer.h"
#include "fastafixtures.h"
#include "mainwindow.h"
#include "processingthread.h"
#include "testfiles.h"

// The window and the worker wired as at start-up, driven through the window's menu.
class TestAppWiring : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void createAndBinThroughTheMenu();
    void addRequestRunsOnWorkerThread();
    void quitEndsTheEventLoop();

private:
    QString Log() const { return window->findChild<QTextEdit*>("textEdit")->toPlainText(); }
    bool WaitForLogLine(const QString& line) {
        return QTest::qWaitFor([&] { return Log().split('\n').contains(line); }, 60000);
    }
    void Trigger(const char* action) { window->findChild<QAction*>(action)->trigger(); }

    QTemporaryDir dir;
    QString references, reads;
    MainWindow* window = nullptr;
    ProcessingThread* worker = nullptr;
};

void TestAppWiring::initTestCase() {
    // Qt's own dialogs are widgets in this process, where the answerer can reach them; native
    // dialogs are not.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QVERIFY(dir.isValid());
    references = WriteFile(dir, "refs.fa", FastaFixtures::ReferenceFasta());
    // Records b1 and b2 come from genome 1 and then a1 from genome 0, so the expected results
    // below follow input order, not item order.
    reads = WriteFile(dir, "reads.fa",
                      FastaFixtures::Reads(1, 2, 200, "b") + FastaFixtures::Reads(0, 1, 200, "a"));
}

void TestAppWiring::init() {
    window = new MainWindow(nullptr);
    worker = new ProcessingThread(window, nullptr);
    RegisterSignalArgumentTypes();
    ConnectWindowAndWorker(window, worker);
}

void TestAppWiring::cleanup() {
    // The thread must have ended before its object and the window it was given are destroyed.
    worker->Shutdown();
    delete worker;
    delete window;
}

void TestAppWiring::createAndBinThroughTheMenu() {
    const QString database = dir.filePath("menu-db.txt");
    const QString results = dir.filePath("menu-results.txt");
    DialogAnswerer answerer;
    // The first dialog receives the reference file and the second the database path.
    answerer.ChooseFiles({references}).ChooseFiles({database});
    Trigger("actionCreate_Database_File");
    QVERIFY(WaitForLogLine("> Database successfully created (3 items)."));
    // The bin command refuses until the worker's ValidDB has arrived; the log it
    // clears then holds those refusals.
    answerer.ChooseFiles({reads}).ChooseFiles({results});
    // The action is triggered again on each poll until both queued answers are used; refused
    // attempts leave them queued.
    QVERIFY(QTest::qWaitFor(
        [&] {
            Trigger("actionClassify_File");
            return answerer.Remaining() == 0;
        },
        10000));
    QVERIFY(WaitForLogLine("> Processing complete!"));
    QCOMPARE(Log(), "> Binning DNA fragments...\n> Processing complete!");
    QCOMPARE(window->findChild<QStatusBar*>("statusBar")->currentMessage(), QString());
    QCOMPARE(QString::fromUtf8(ReadFile(results)),
             "%WORD_LENGTH:7\n>b1\nGenomeB\n>b2\nGenomeB\n>a1\nGenomeA\n");
}

void TestAppWiring::addRequestRunsOnWorkerThread() {
    QThread* emittedOn = nullptr;
    connect(
        worker, &ProcessingThread::AlertUser, worker, [&] { emittedOn = QThread::currentThread(); },
        Qt::DirectConnection);
    emit window->AddItemsToDatabase({reads});
    QVERIFY(WaitForLogLine("> ERROR: No valid database selected. Files not processed."));
    // A direct connection runs the lambda on the emitting thread, so this shows the error came
    // from the worker thread.
    QCOMPARE(emittedOn, worker);
}

void TestAppWiring::quitEndsTheEventLoop() {
    // A zero-delay timer fires only once exec has started the event loop, so the quit action is
    // what ends it.
    QTimer::singleShot(0, this, [&] { Trigger("actionQuit"); });
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!window->isVisible());
}

QTEST_MAIN(TestAppWiring)
#include "tst_appwiring.moc"
