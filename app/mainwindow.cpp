/*
 * Implements the window's menu commands. Each one gathers file names through dialogs, keeps them
 * in filename and inFilenames, and emits a job signal for the worker. Classifying and adding items
 * are refused until SetValidDB, driven by the worker's ValidDB signal, has marked a database as
 * loaded. DisplayMessage appends log lines and DisplayStatus drives the status bar; the worker
 * side reaches both.
 */
#include "mainwindow.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>

namespace {

const char kNoDatabase[] = "ERROR: No database loaded.  Please select database file.";
const char kSequenceCaption[] = "Select Sequence Files";
const char kProgramName[] = "Tavlen";
// Word length sent with every database this window asks the worker to create; the user is never
// asked for it.
constexpr INT kNewDatabaseWordLength = 7;

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), validDB(false), classifyThreshold(100) {
    setupUi(this);
    ConnectActions();
    setWindowTitle(kProgramName);
    // Open dialogs given no folder of their own start in the home folder.
    fileDialog.setDirectory(QDir(QDir::homePath()).absolutePath());
    DisplayMessage("Select/create database to begin processing.");
    setVisible(true);
}

MainWindow::~MainWindow() = default;

void MainWindow::ConnectActions() {
    connect(actionQuit, &QAction::triggered, this, &QWidget::close);
    connect(actionAbout, &QAction::triggered, this, &MainWindow::about);
    connect(actionCreate_Database_File, &QAction::triggered, this, &MainWindow::NewDatabaseFile);
    connect(actionOpen_Database_File, &QAction::triggered, this, &MainWindow::SetDatabaseFile);
    connect(actionClassify_File, &QAction::triggered, this, &MainWindow::Classify);
    connect(actionClassify_Files_and_Update_Database, &QAction::triggered, this,
            &MainWindow::ClassifyAndUpdate);
    connect(actionAdd_Items_to_Database, &QAction::triggered, this, &MainWindow::AddDatbaseItems);
    connect(actionSet_Classification_Threshold, &QAction::triggered, this,
            &MainWindow::SetClassifyThreshold);
}

void MainWindow::about() {
    QMessageBox box;
    box.setWindowTitle(QString::asprintf("About %s", kProgramName));
    box.setText(QString::asprintf("%s\nCorvale\nBrinlow\nVersion:\t%d.%d.%d\nReleased:\t%s\n",
                                  kProgramName, 1, 0, 0, "10/1/10"));
    box.setIcon(QMessageBox::Information);
    box.exec();
}

void MainWindow::Classify() {
    StartClassification(false);
}

void MainWindow::ClassifyAndUpdate() {
    StartClassification(true);
}

void MainWindow::StartClassification(bool update) {
    if (!validDB) {
        DisplayMessage(kNoDatabase);
        return;
    }
    inFilenames = QFileDialog::getOpenFileNames(this, kSequenceCaption);
    // A cancelled dialog returns an empty list or name, which ends the command before the log is
    // cleared or anything is emitted.
    if (inFilenames.isEmpty()) return;
    filename = QFileDialog::getSaveFileName(this, "Save Output As",
                                            ProposedPath(inFilenames, "output.txt"));
    if (filename.isEmpty()) return;
    textEdit->clear();
    // BOOLEAN travels as 1 or 0, and the worker runs its refinement passes and database save only
    // for 1.
    emit ClassifyFiles(inFilenames, filename, classifyThreshold, update ? 1 : 0);
}

void MainWindow::NewDatabaseFile() {
    inFilenames = QFileDialog::getOpenFileNames(this, kSequenceCaption);
    if (inFilenames.isEmpty()) return;
    filename = QFileDialog::getSaveFileName(this, "Save Database As",
                                            ProposedPath(inFilenames, "MyDatabase.txt"));
    if (filename.isEmpty()) return;
    emit CreateDatabaseFile(inFilenames, filename, kNewDatabaseWordLength);
}

void MainWindow::AddDatbaseItems() {
    if (!validDB) {
        DisplayMessage(kNoDatabase);
        return;
    }
    inFilenames = QFileDialog::getOpenFileNames(this, kSequenceCaption);
    if (!inFilenames.isEmpty()) emit AddItemsToDatabase(inFilenames);
}

void MainWindow::SetDatabaseFile() {
    filename = QFileDialog::getOpenFileName(this, "Select Database File");
    if (filename.isEmpty()) return;
    DisplayMessage("Reading database file...");
    emit ReadDatabaseFile(filename);
}

void MainWindow::SetValidDB(BOOLEAN valid) {
    // Any nonzero flag counts as valid. The worker sends the flag after every read or create job,
    // so a failed load locks the classify and add commands again.
    validDB = valid != 0;
}

void MainWindow::DisplayStatus(QString status) {
    if (status.isEmpty()) {
        // Qualified with the Ui base because QMainWindow's statusBar() member function has the
        // same name. An empty text clears the bar; any other text is shown with no timeout.
        Ui::MainWindow::statusBar->clearMessage();
    } else {
        Ui::MainWindow::statusBar->showMessage(status, 0);
    }
}

void MainWindow::DisplayMessage(QString msg) {
    textEdit->append("> " + msg);
}

void MainWindow::SetClassifyThreshold() {
    bool ok = false;
    // Range 1 to 100 in steps of 1, offered at 100 each time rather than at the current value;
    // cancelling keeps the old threshold.
    const int value = QInputDialog::getInt(this, "Enter binning threshold", "Threshold (%):", 100,
                                           1, 100, 1, &ok);
    if (ok) classifyThreshold = value;
}

void MainWindow::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) retranslateUi(this);
}

QString MainWindow::ProposedPath(const QStringList& files, const QString& name) {
    // canonicalFilePath is empty for a file that does not exist. Then lastIndexOf gives -1 and
    // left(0) keeps nothing, so name stands alone. For example, /data/run/a.fa with output.txt
    // gives /data/run/output.txt.
    const QString path = QFileInfo(files.first()).canonicalFilePath();
    const qsizetype slash = path.lastIndexOf('/');
    return path.left(slash + 1) + name;
}
