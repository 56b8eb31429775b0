/*
 * Drives the real main window through its named actions and checks what it logs, which dialogs it
 * opens and which of its four job signals it sends. Each test builds a fresh window with
 * NewWindow, queues answers on a DialogAnswerer before triggering, because the modal dialogs open
 * inside the trigger call, then checks the answers used, the dialog titles, the spy counts and the
 * text of "textEdit". A database counts as valid only through the SetValidDB slot, which the tests
 * call by name just as the worker would. initTestCase builds one shared tree of read files, with a
 * symlink, that the tests reuse.
 */
#include <QAction>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>
#include <memory>

#include "dialoganswerer.h"
#include "mainwindow.h"
#include "tavlentypes.h"
#include "testfiles.h"

namespace {

// The exact log line for a refused job, compared whole, so its text and its double space must
// match the window's output character for character.
const char kRefusal[] = "> ERROR: No database loaded.  Please select database file.";

// All four job signals of one window, to tell that none or exactly one was sent.
struct JobSpies {
    // Each spy records only signals sent after it is built, so tests create JobSpies after any
    // setup messages and validity changes.
    explicit JobSpies(MainWindow* w)
        : read(w, &MainWindow::ReadDatabaseFile),
          create(w, &MainWindow::CreateDatabaseFile),
          add(w, &MainWindow::AddItemsToDatabase),
          classify(w, &MainWindow::ClassifyFiles) {}
    // Zero means no job was started; one, with a single named spy also at one, means exactly that
    // job and nothing else.
    int Total() const { return read.size() + create.size() + add.size() + classify.size(); }
    QSignalSpy read, create, add, classify;
};

}  // namespace

// The real window, its actions triggered and its dialogs answered from the test.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void initialState();
    // QtTest runs each _data slot first and then the matching test once per row, reading the row
    // with QFETCH.
    void refusalsWithoutDatabase_data();
    void refusalsWithoutDatabase();
    void cancelledDialogs_data();
    void cancelledDialogs();
    void openDialogsStartAtHome();
    void loadLogsAndEmits();
    void flagComesOnlyFromSetValidDB();
    void proposals_data();
    void proposals();
    void createSendsFilesInOrder();
    void addSendsFiles();
    void binSignal_data();
    void binSignal();
    void binClearsLogJustBeforeEmitting();
    void thresholdDialog();
    void thresholdLimits_data();
    void thresholdLimits();
    void logLinesArePrefixed();
    void statusBarShowsAndClears_data();
    void statusBarShowsAndClears();
    void aboutBox();
    void languageChangeRetranslates();
    void quitClosesWindow();

private:
    // The window has no parent and the unique_ptr owns it, so every test gets a fresh window that
    // is destroyed when the test returns.
    std::unique_ptr<MainWindow> NewWindow(bool validDatabase = false);
    // Finds the log widget by object name; if the widget is renamed, findChild returns null and
    // this call crashes instead of failing cleanly.
    QString Log(MainWindow* w) const { return w->findChild<QTextEdit*>("textEdit")->toPlainText(); }
    // With a one-line log, split gives a single item, so this returns the whole log.
    QString LastLogLine(MainWindow* w) const { return Log(w).split('\n').last(); }
    // The trigger runs synchronously; any dialog it opens is answered during this call from the
    // answers already queued.
    static void Trigger(MainWindow* w, const char* action) {
        w->findChild<QAction*>(action)->trigger();
    }
    // A QVERIFY inside a void helper only returns from the helper, so a failed invoke here does
    // not stop the calling test at this point.
    static void SetValid(MainWindow* w, BOOLEAN valid) {
        QVERIFY(QMetaObject::invokeMethod(w, "SetValidDB", Q_ARG(BOOLEAN, valid)));
    }
    // Each call adds one log line, which the window prefixes with "> " (see logLinesArePrefixed).
    static void Message(MainWindow* w, const QString& text) {
        QVERIFY(QMetaObject::invokeMethod(w, "DisplayMessage", Q_ARG(QString, text)));
    }
    // Runs a bin command answered by `answerer` and returns the threshold sent.
    int ThresholdSent(MainWindow* w, DialogAnswerer* answerer);

    // Shared by every test and removed when the test object is destroyed.
    QTemporaryDir dir;
    // Set once by initTestCase: readsA and readsB in real/run1, elsewhere in other, so a second
    // file can point to a different folder.
    QString readsA, readsB, elsewhere;
};

void TestMainWindow::initTestCase() {
    // Makes file dialogs Qt widgets rather than platform dialogs, so the answerer can find them
    // and drive them.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath("real/run1"));
    // "link" is a symlink to "real", so link/run1/a.fa names the same file by another path;
    // proposals relies on this.
    QVERIFY(QFile::link(dir.filePath("real"), dir.filePath("link")));
    readsA = WriteFile(dir, "real/run1/a.fa", ">r1\nACGTACGT\n");
    readsB = WriteFile(dir, "real/run1/b.fa", ">r2\nTTGGCCAA\n");
    QVERIFY(QDir(dir.path()).mkpath("other"));
    elsewhere = WriteFile(dir, "other/c.fa", ">r3\nACGTTTTT\n");
    QVERIFY(!readsA.isEmpty() && !readsB.isEmpty() && !elsewhere.isEmpty());
}

std::unique_ptr<MainWindow> TestMainWindow::NewWindow(bool validDatabase) {
    auto w = std::make_unique<MainWindow>(nullptr);
    // Stands in for the worker's acceptance of a database, which is the only thing that makes jobs
    // past the refusal check possible.
    if (validDatabase) SetValid(w.get(), 1);
    return w;
}

void TestMainWindow::initialState() {
    auto w = NewWindow();
    QCOMPARE(w->windowTitle(), "Tavlen");
    // Checked without calling show(), so the window must be visible as soon as it is built.
    QVERIFY(w->isVisible());
    QCOMPARE(Log(w.get()), "> Select/create database to begin processing.");
    QCOMPARE(w->findChild<QStatusBar*>("statusBar")->currentMessage(), QString());
    QCOMPARE(w->parent(), nullptr);
}

void TestMainWindow::refusalsWithoutDatabase_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("bin") << "actionClassify_File";
    QTest::newRow("bin with refinement") << "actionClassify_Files_and_Update_Database";
    QTest::newRow("add") << "actionAdd_Items_to_Database";
}

void TestMainWindow::refusalsWithoutDatabase() {
    QFETCH(QString, action);
    auto w = NewWindow();
    JobSpies spies(w.get());
    DialogAnswerer answerer;
    Trigger(w.get(), qPrintable(action));
    // The refusal is added below the greeting, with no dialog and no signal.
    QCOMPARE(Log(w.get()), QString("> Select/create database to begin processing.\n") + kRefusal);
    QVERIFY(answerer.SeenDialogs().isEmpty());
    QCOMPARE(spies.Total(), 0);
    // Cleared again by the worker's answer: refused as before.
    SetValid(w.get(), 1);
    // Setting the flag and then clearing it checks that a cleared flag refuses jobs again, not
    // just a flag that was never set.
    SetValid(w.get(), 0);
    Trigger(w.get(), qPrintable(action));
    QCOMPARE(LastLogLine(w.get()), kRefusal);
    QVERIFY(answerer.SeenDialogs().isEmpty());
}

void TestMainWindow::cancelledDialogs_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("accepted");  // dialogs answered before the one cancelled
    QTest::addColumn<QStringList>("titles");
    const QStringList openSave = {"Select Sequence Files", "Save Output As"};
    // titles lists the dialogs seen in order, with the cancelled one last; for "bin, save",
    // accepted is 1, so the open dialog takes readsA and the save dialog is cancelled.
    QTest::newRow("load") << "actionOpen_Database_File" << 0 << QStringList{"Select Database File"};
    QTest::newRow("create, open") << "actionCreate_Database_File" << 0
                                  << QStringList{"Select Sequence Files"};
    QTest::newRow("create, save") << "actionCreate_Database_File" << 1
                                  << QStringList{"Select Sequence Files", "Save Database As"};
    QTest::newRow("add, open") << "actionAdd_Items_to_Database" << 0
                               << QStringList{"Select Sequence Files"};
    QTest::newRow("bin, open") << "actionClassify_File" << 0 << openSave.mid(0, 1);
    QTest::newRow("bin, save") << "actionClassify_File" << 1 << openSave;
    QTest::newRow("refine, open") << "actionClassify_Files_and_Update_Database" << 0
                                  << openSave.mid(0, 1);
    QTest::newRow("refine, save") << "actionClassify_Files_and_Update_Database" << 1 << openSave;
}

void TestMainWindow::cancelledDialogs() {
    QFETCH(QString, action);
    QFETCH(int, accepted);
    QFETCH(QStringList, titles);
    // Marked valid so that bin, refine and add reach their dialogs instead of being refused.
    auto w = NewWindow(true);
    // Puts a line in the log so that the final check would catch the log being cleared by a
    // cancelled job.
    Message(w.get(), "earlier line");
    const QString logBefore = Log(w.get());
    JobSpies spies(w.get());
    DialogAnswerer answerer;
    if (accepted) answerer.ChooseFiles({readsA});
    answerer.Cancel();
    Trigger(w.get(), qPrintable(action));
    // Zero left means the cancel was used, so the dialog that was expected to be cancelled really
    // opened.
    QCOMPARE(answerer.Remaining(), 0);
    QStringList seenTitles;
    for (const auto& s : answerer.SeenDialogs()) seenTitles << s.title;
    QCOMPARE(seenTitles, titles);
    QCOMPARE(spies.Total(), 0);
    QCOMPARE(Log(w.get()), logBefore);
}

void TestMainWindow::openDialogsStartAtHome() {
    {
        // This window's open dialog accepts a file in real/run1, away from home.
        auto first = NewWindow();
        DialogAnswerer answerer;
        answerer.ChooseFiles({readsA});
        Trigger(first.get(), "actionOpen_Database_File");
        QCOMPARE(answerer.Remaining(), 0);
    }
    // The last dialog chose a file elsewhere; a new window starts at home again.
    auto w = NewWindow();
    DialogAnswerer answerer;
    answerer.Cancel();
    Trigger(w.get(), "actionOpen_Database_File");
    QCOMPARE(answerer.SeenDialogs().size(), 1);
    // The start folder is not carried over from the earlier window's choice.
    QCOMPARE(answerer.SeenDialogs()[0].directory, QDir(QDir::homePath()).absolutePath());
}

void TestMainWindow::loadLogsAndEmits() {
    auto w = NewWindow();
    JobSpies spies(w.get());
    bool loggedFirst = false;
    // The connection runs at emit time, in the same thread, so it captures the log as it stands
    // when the signal goes out; this shows the "Reading" line is written before the emit.
    connect(w.get(), &MainWindow::ReadDatabaseFile, this,
            [&] { loggedFirst = LastLogLine(w.get()) == "> Reading database file..."; });
    DialogAnswerer answerer;
    answerer.ChooseFiles({readsA});
    Trigger(w.get(), "actionOpen_Database_File");
    QCOMPARE(spies.read.size(), 1);
    // The first argument of the first emission is the chosen database path.
    QCOMPARE(spies.read[0][0].toString(), readsA);
    QVERIFY(loggedFirst);
    QCOMPARE(spies.Total(), 1);
}

void TestMainWindow::flagComesOnlyFromSetValidDB() {
    auto w = NewWindow();
    DialogAnswerer answerer;
    answerer.ChooseFiles({readsA});
    Trigger(w.get(), "actionOpen_Database_File");
    // Choosing a database does not make it valid; only the worker's answer does.
    Trigger(w.get(), "actionClassify_File");
    // The open dialog accepted readsA and sent ReadDatabaseFile, yet binning is still refused.
    QCOMPARE(LastLogLine(w.get()), kRefusal);
    SetValid(w.get(), 2);  // any non-zero value counts
    answerer.Cancel();
    Trigger(w.get(), "actionClassify_File");
    QCOMPARE(answerer.Remaining(), 0);
    // Two dialogs in all: the earlier database dialog and this bin's open dialog, which is
    // cancelled. The refused trigger opened none.
    QCOMPARE(answerer.SeenDialogs().size(), 2);
}

// Three spellings of one file (plain, through the symlink, with "." and "..") for each of three
// actions, so nine rows, all expecting the same canonical folder.
void TestMainWindow::proposals_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("name");
    const QString folder = QFileInfo(dir.filePath("real/run1")).canonicalFilePath();
    const QList<QPair<const char*, QString>> paths = {
        {"plain", dir.filePath("real/run1/a.fa")},
        {"through a link", dir.filePath("link/run1/a.fa")},
        {"with dot-dot", dir.filePath("real/run1/../run1/./a.fa")},
    };
    for (const auto& [kind, path] : paths) {
        QTest::addRow("create, %s", kind)
            << "actionCreate_Database_File" << path << "MyDatabase.txt";
        QTest::addRow("bin, %s", kind) << "actionClassify_File" << path << "output.txt";
        QTest::addRow("refine, %s", kind)
            << "actionClassify_Files_and_Update_Database" << path << "output.txt";
    }
}

void TestMainWindow::proposals() {
    QFETCH(QString, action);
    QFETCH(QString, chosen);
    QFETCH(QString, name);
    auto w = NewWindow(true);
    DialogAnswerer answerer;
    // Only the first file decides the folder.
    answerer.ChooseFiles({chosen, elsewhere}).Cancel();
    Trigger(w.get(), qPrintable(action));
    // The open dialog, then the save dialog, which takes the Cancel.
    QCOMPARE(answerer.SeenDialogs().size(), 2);
    const auto& save = answerer.SeenDialogs()[1];
    // The save dialog starts in the canonical folder of the first chosen file, not in other/ where
    // the second file is.
    QCOMPARE(save.directory, QFileInfo(dir.filePath("real/run1")).canonicalFilePath());
    QCOMPARE(save.fileName, name);
}

void TestMainWindow::createSendsFilesInOrder() {
    auto w = NewWindow();  // creating needs no valid database
    Message(w.get(), "kept");
    JobSpies spies(w.get());
    const QString out = dir.filePath("real/new.txt");
    DialogAnswerer answerer;
    // Files are chosen in reverse order; the signal must keep the order the dialog returned.
    answerer.ChooseFiles({readsB, readsA}).ChooseFiles({out});
    Trigger(w.get(), "actionCreate_Database_File");
    QCOMPARE(spies.create.size(), 1);
    QCOMPARE(spies.create[0][0].toStringList(), QStringList({readsB, readsA}));
    QCOMPARE(spies.create[0][1].toString(), out);
    // The third argument is fixed at 7, since no dialog in this flow asks for it.
    QCOMPARE(spies.create[0][2].toInt(), 7);
    QCOMPARE(spies.Total(), 1);
    // Creating leaves the log as it was, unlike binning, which clears it.
    QCOMPARE(LastLogLine(w.get()), "> kept");
}

void TestMainWindow::addSendsFiles() {
    auto w = NewWindow(true);
    Message(w.get(), "kept");
    JobSpies spies(w.get());
    DialogAnswerer answerer;
    answerer.ChooseFiles({readsA, readsB});
    Trigger(w.get(), "actionAdd_Items_to_Database");
    QCOMPARE(answerer.SeenDialogs().size(), 1);  // no save dialog
    QCOMPARE(spies.add.size(), 1);
    QCOMPARE(spies.add[0][0].toStringList(), QStringList({readsA, readsB}));
    QCOMPARE(spies.Total(), 1);
    // Adding also keeps the earlier log.
    QCOMPARE(LastLogLine(w.get()), "> kept");
}

void TestMainWindow::binSignal_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("flag");
    QTest::newRow("bin") << "actionClassify_File" << 0;
    QTest::newRow("bin with refinement") << "actionClassify_Files_and_Update_Database" << 1;
}

void TestMainWindow::binSignal() {
    QFETCH(QString, action);
    QFETCH(int, flag);
    auto w = NewWindow(true);
    JobSpies spies(w.get());
    const QString out = dir.filePath("real/out.txt");
    DialogAnswerer answerer;
    answerer.ChooseFiles({readsA, readsB}).ChooseFiles({out});
    Trigger(w.get(), qPrintable(action));
    QCOMPARE(spies.classify.size(), 1);
    const QList<QVariant> args = spies.classify[0];
    QCOMPARE(args[0].toStringList(), QStringList({readsA, readsB}));
    QCOMPARE(args[1].toString(), out);
    // 100 is the threshold sent when none has been set.
    QCOMPARE(args[2].toInt(), 100);
    QCOMPARE(args[3].toInt(), flag);
    QCOMPARE(spies.Total(), 1);
}

// Binning clears the log only once both dialogs are accepted, right before it emits.
void TestMainWindow::binClearsLogJustBeforeEmitting() {
    auto w = NewWindow(true);
    Message(w.get(), "old job");
    QString logAtSave, logAtEmit = "unset";
    // Stays "unset" unless ClassifyFiles is emitted; otherwise it records the log at the moment of
    // the emit.
    connect(w.get(), &MainWindow::ClassifyFiles, this, [&] { logAtEmit = Log(w.get()); });
    DialogAnswerer answerer;
    // The Then answer runs while the save dialog is open, records the log and rejects the dialog.
    answerer.ChooseFiles({readsA}).Then([&](QWidget* d) {
        logAtSave = Log(w.get());
        QMetaObject::invokeMethod(d, "reject");
    });
    Trigger(w.get(), "actionClassify_File");
    // While the save dialog is open, the old log is still there.
    QVERIFY(logAtSave.endsWith("> old job"));
    QCOMPARE(logAtEmit, "unset");
    answerer.ChooseFiles({readsA}).ChooseFiles({dir.filePath("real/o.txt")});
    Trigger(w.get(), "actionClassify_File");
    // At the emit the log is already empty, a null string and not "unset".
    QCOMPARE(logAtEmit, QString());
    Message(w.get(), "new job");
    // The next message starts the fresh log with no blank line above it.
    QCOMPARE(Log(w.get()), "> new job");
}

// Returns the third ClassifyFiles argument, or -1 when no signal or more than one was sent; the
// answers queued here fill the open and save dialogs of the bin.
int TestMainWindow::ThresholdSent(MainWindow* w, DialogAnswerer* answerer) {
    QSignalSpy spy(w, &MainWindow::ClassifyFiles);
    answerer->ChooseFiles({readsA}).ChooseFiles({dir.filePath("real/t.txt")});
    Trigger(w, "actionClassify_File");
    return spy.size() == 1 ? spy[0][2].toInt() : -1;
}

void TestMainWindow::thresholdDialog() {
    auto w = NewWindow(true);
    struct Shown {
        QString title, label;
        int value = 0, minimum = 0, maximum = 0, step = 0;
    };
    QList<Shown> shown;
    // A QVERIFY in this lambda only returns from the lambda, so a wrong dialog type skips the
    // record and is then caught by the size check.
    auto inspect = [&](QWidget* d) {
        auto* input = qobject_cast<QInputDialog*>(d);
        QVERIFY(input);
        shown << Shown{input->windowTitle(), input->labelText(),  input->intValue(),
                       input->intMinimum(),  input->intMaximum(), input->intStep()};
    };
    DialogAnswerer answerer;
    answerer.Then([&](QWidget* d) {
        inspect(d);
        // 60 is accepted and then sent by the next bin.
        static_cast<QInputDialog*>(d)->setIntValue(60);
        QMetaObject::invokeMethod(d, "accept");
    });
    Trigger(w.get(), "actionSet_Classification_Threshold");
    QCOMPARE(ThresholdSent(w.get(), &answerer), 60);
    // Rejecting this dialog keeps the 60 set before.
    answerer.Then([&](QWidget* d) {
        inspect(d);
        QMetaObject::invokeMethod(d, "reject");
    });
    Trigger(w.get(), "actionSet_Classification_Threshold");
    QCOMPARE(ThresholdSent(w.get(), &answerer), 60);
    QCOMPARE(shown.size(), 2);
    for (const Shown& s : shown) {
        QCOMPARE(s.title, "Enter binning threshold");
        QCOMPARE(s.label, "Threshold (%):");
        QCOMPARE(s.value, 100);  // not the current threshold
        QCOMPARE(s.minimum, 1);
        QCOMPARE(s.maximum, 100);
        QCOMPARE(s.step, 1);
    }
}

void TestMainWindow::thresholdLimits_data() {
    QTest::addColumn<int>("entered");
    QTest::addColumn<int>("sent");
    // The sent value stays within 1 to 100: 0 goes out as 1, 150 as 100, and 37 is sent unchanged.
    QTest::newRow("lowest") << 1 << 1;
    QTest::newRow("below range") << 0 << 1;
    QTest::newRow("above range") << 150 << 100;
    QTest::newRow("inside") << 37 << 37;
}

void TestMainWindow::thresholdLimits() {
    QFETCH(int, entered);
    QFETCH(int, sent);
    auto w = NewWindow(true);
    DialogAnswerer answerer;
    answerer.EnterInt(entered);
    Trigger(w.get(), "actionSet_Classification_Threshold");
    QCOMPARE(answerer.Remaining(), 0);
    QCOMPARE(ThresholdSent(w.get(), &answerer), sent);
}

void TestMainWindow::logLinesArePrefixed() {
    auto w = NewWindow();
    Message(w.get(), "Processing complete!");
    // An empty message still adds a line, just "> ".
    Message(w.get(), "");
    Message(w.get(), "ERROR: x");
    QCOMPARE(Log(w.get()),
             "> Select/create database to begin processing.\n"
             "> Processing complete!\n"
             "> \n"
             "> ERROR: x");
    // Four blocks means one block per message and no trailing empty block.
    QCOMPARE(w->findChild<QTextEdit*>("textEdit")->document()->blockCount(), 4);
}

// Both an empty string and a null string must clear the status bar.
void TestMainWindow::statusBarShowsAndClears_data() {
    QTest::addColumn<QString>("clearing");
    QTest::newRow("empty") << QString("");
    QTest::newRow("null") << QString();
}

void TestMainWindow::statusBarShowsAndClears() {
    QFETCH(QString, clearing);
    auto w = NewWindow();
    QStatusBar* bar = w->findChild<QStatusBar*>("statusBar");
    QVERIFY(QMetaObject::invokeMethod(w.get(), "DisplayStatus",
                                      Q_ARG(QString, "Processing sequence 1 of file 1...")));
    QCOMPARE(bar->currentMessage(), "Processing sequence 1 of file 1...");
    // After 50 ms the message is still shown, so it is not given a short timeout.
    QTest::qWait(50);
    QCOMPARE(bar->currentMessage(), "Processing sequence 1 of file 1...");
    QVERIFY(QMetaObject::invokeMethod(w.get(), "DisplayStatus", Q_ARG(QString, "second")));
    QCOMPARE(bar->currentMessage(), "second");
    QVERIFY(QMetaObject::invokeMethod(w.get(), "DisplayStatus", Q_ARG(QString, clearing)));
    QCOMPARE(bar->currentMessage(), QString());
    // Status messages never go into the log.
    QCOMPARE(Log(w.get()), "> Select/create database to begin processing.");
}

void TestMainWindow::aboutBox() {
    auto w = NewWindow();
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Starts as the window, so if no box appears the nullptr check below fails.
    QObject* parent = w.get();
    DialogAnswerer answerer;
    answerer.Then([&](QWidget* d) {
        auto* box = qobject_cast<QMessageBox*>(d);
        QVERIFY(box);
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        parent = box->parent();
        QMetaObject::invokeMethod(d, "accept");
    });
    Trigger(w.get(), "actionAbout");
    QCOMPARE(answerer.Remaining(), 0);
    QCOMPARE(title, "About Tavlen");
    QCOMPARE(text, "Tavlen\nCorvale\nBrinlow\nVersion:\t1.0.0\nReleased:\t10/1/10\n");
    QCOMPARE(icon, QMessageBox::Information);
    // The box has no parent, and 649 confirms it was not left as a child of the window.
    QCOMPARE(parent, nullptr);
    QVERIFY(w->findChildren<QMessageBox*>().isEmpty());
}

void TestMainWindow::languageChangeRetranslates() {
    auto w = NewWindow();
    // Events other than LanguageChange leave the texts alone.
    QEvent other(QEvent::FontChange);
    QApplication::sendEvent(w.get(), &other);
    QCOMPARE(w->windowTitle(), "Tavlen");
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(w.get(), &change);
    // The title after retranslation differs from the one set at construction, and the log is left
    // as it was.
    QCOMPARE(w->windowTitle(), "FragmentClassifier");
    QAction* bin = w->findChild<QAction*>("actionClassify_File");
    QCOMPARE(bin->text(), "Bin DNA Fragments...");
    QCOMPARE(bin->toolTip(), "Bin DNA Fragments");
    QCOMPARE(bin->shortcut(), QKeySequence("Ctrl+O"));
    QCOMPARE(w->findChild<QMenu*>("menuTools")->title(), "Tools");
    QCOMPARE(Log(w.get()), "> Select/create database to begin processing.");
}

void TestMainWindow::quitClosesWindow() {
    auto w = NewWindow();
    QVERIFY(w->isVisible());
    Trigger(w.get(), "actionQuit");
    // Only hidden here; the unique_ptr still owns the window and deletes it when the test ends.
    QVERIFY(!w->isVisible());
}

// QTEST_MAIN builds a full QApplication, which the widgets and dialogs need.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
