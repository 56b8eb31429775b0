/*
 * Checks that binning and database jobs keep files whole. A results or temporary path that
 * resolves to an input is refused before anything is read. A read failure part way removes what
 * the pass wrote and leaves the database file as it was, and a stop leaves that file untouched. A
 * folder that refuses new files still gets a correct save or create. Each test builds files in a
 * QTemporaryDir, captures the job's user and status texts with a MessageLog, runs one job and
 * compares texts and bytes. When started as root, the locked-folder test reruns the suite
 * unprivileged and names the folder in an environment variable.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "classifierdatabase.h"
#include "fragmentclassifier.h"
#include "profiler.h"
#include "refinementarrays.h"
#include "testfiles.h"
#include "testsupport.h"
#include "textfilereader.h"
#include "unprivileged.h"

namespace {

// Word length 2, two items; every record scores best against "a".
const QByteArray kDatabase = "%WORD_LENGTH:2\na" + QByteArray(":-1").repeated(16) + "\nb" +
                             QByteArray(":-2").repeated(16) + "\n";

// Writes count records named prefix0, prefix1, and so on, each with the same 12-base body, so a
// record takes at least 17 bytes. For example, Reads(2, "r") gives
// ">r0\nACGTTGCAAGGT\n>r1\nACGTTGCAAGGT\n".
QByteArray Reads(int count, const QByteArray& prefix) {
    QByteArray fasta;
    for (int i = 0; i < count; ++i)
        fasta += ">" + prefix + QByteArray::number(i) + "\nACGTTGCAAGGT\n";
    return fasta;
}

// Ends an injected read failure when the test leaves its scope, passed or not.
struct ReadFailure {
    ReadFailure(const QString& path, qint64 after) {
        TextFileReader::InjectReadFailure(path, after);
    }
    // The destructor clears the injection with an empty path and zero, so a failed check that
    // leaves the test early does not leave the failure set for the next test.
    ~ReadFailure() { TextFileReader::InjectReadFailure(QString(), 0); }
};

// The folder in which the unprivileged copy of this suite works.
const char kLockedFolder[] = "TAVLEN_LOCKED_FOLDER";

}  // namespace

// Results that would destroy their own inputs, inputs that fail part way, and
// database files in folders that refuse a temporary file.
class TestFileSafety : public QObject {
    Q_OBJECT

private slots:
    void resultsOverAnInputRefused_data();
    void resultsOverAnInputRefused();
    void readFailureRemovesResults_data();
    void readFailureRemovesResults();
    void readFailureInThresholdPass();
    void readFailureLeavesDatabaseFile_data();
    void readFailureLeavesDatabaseFile();
    void createOverItsOwnInput();
    void addGivenTheDatabaseFile();
    void folderRefusesTemporaryFile_data();
    void folderRefusesTemporaryFile();
    void stopDuringDatabaseJob_data();
    void stopDuringDatabaseJob();

private:
    // Runs one job of folderRefusesTemporaryFile in a folder that must already refuse new files,
    // then checks that the folder's entries are as before.
    void InLockedFolder(const QString& folder, const QString& job);
};

void TestFileSafety::resultsOverAnInputRefused_data() {
    QTest::addColumn<QString>("results");  // relative to the folder
    QTest::addColumn<QString>("link");     // "sym" or "hard": results made a link to reads.fa
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<bool>("refine");
    QTest::addColumn<QString>("clash");  // the input named in the refusal; "" for none

    const QStringList reads = {"reads.fa"};
    // Each row gives the results path, an optional link, the inputs, the threshold, whether the
    // refinement pass runs, and the input that the refusal must name.
    QTest::newRow("results is the input") << "reads.fa"
                                          << "" << reads << 100 << false << "reads.fa";
    QTest::newRow("results is a later input")
        << "later.fa"
        << "" << QStringList{"reads.fa", "later.fa"} << 100 << false << "later.fa";
    // The results string differs from the input's text but resolves to the same file, and the
    // refusal is still expected.
    QTest::newRow("dot and dot-dot") << "sub/.././reads.fa"
                                     << "" << reads << 50 << false << "reads.fa";
    // On this row out.txt is made a symbolic link to reads.fa before the job runs. The next row
    // makes it a hard link, which shares the file but not the path.
    QTest::newRow("symlink to the input") << "out.txt"
                                          << "sym" << reads << 100 << false << "reads.fa";
    QTest::newRow("hard link to the input") << "out.txt"
                                            << "hard" << reads << 100 << false << "reads.fa";
    // At threshold 50 the binning pass writes out.txt.temp, so that name among the inputs must be
    // refused as the temporary file.
    QTest::newRow("temporary file is an input, 50")
        << "out.txt"
        << "" << QStringList{"reads.fa", "out.txt.temp"} << 50 << false << "out.txt.temp";
    // The threshold is ignored on this row, since the refinement pass runs through BinAndRefine.
    QTest::newRow("refinement pass") << "reads.fa"
                                     << "" << reads << 100 << true << "reads.fa";
    // At threshold 100 no temporary file is written, so that name is any input.
    QTest::newRow("temporary name at 100 is no clash")
        << "out.txt"
        << "" << QStringList{"out.txt.temp"} << 100 << false << "";
}

void TestFileSafety::resultsOverAnInputRefused() {
    QFETCH(QString, results);
    QFETCH(QString, link);
    QFETCH(QStringList, inputs);
    QFETCH(int, threshold);
    QFETCH(bool, refine);
    QFETCH(QString, clash);

    QTemporaryDir dir;
    // The folder sub must exist for "sub/.././reads.fa" to resolve.
    QVERIFY(QDir(dir.path()).mkdir("sub"));
    WriteFile(dir, "reads.fa", Reads(40, "r"));
    WriteFile(dir, "later.fa", Reads(30, "l"));
    // out.txt.temp is written on every row, so the last row can check that a threshold-100 job
    // leaves it alone.
    WriteFile(dir, "out.txt.temp", Reads(20, "t"));
    const QString db = WriteFile(dir, "db.txt", kDatabase);
    if (link == "sym") QVERIFY(QFile::link(dir.filePath("reads.fa"), dir.filePath(results)));
    if (link == "hard") {
        // The POSIX link call makes a second name for reads.fa and returns 0 on success.
        QCOMPARE(::link(QFile::encodeName(dir.filePath("reads.fa")).constData(),
                        QFile::encodeName(dir.filePath(results)).constData()),
                 0);
    }
    // The snapshot is taken after the links exist, so any file the job makes, changes or removes
    // shows up in the comparison.
    const QMap<QString, QByteArray> before = Snapshot(dir.path());

    ClassifierDatabase database;
    database.ReadDatabase(db);
    QVERIFY(database.IsValid());
    FragmentClassifier classifier;
    MessageLog log(&classifier);
    QStringList paths;
    for (const QString& input : inputs) paths << dir.filePath(input);
    const QString out = dir.filePath(results);
    bool ok = false;
    RefinementArrays arrays;
    if (refine) {
        QVERIFY(arrays.Allocate(database.items.size(), 2));
        ok = classifier.BinAndRefine(database, paths, out, &arrays);
    } else {
        ok = classifier.BinFragments(database, paths, out, threshold);
    }

    // Rows with no clash must succeed, and out.txt.temp, which is an input there, must keep its
    // bytes.
    if (clash.isEmpty()) {
        QVERIFY(ok);
        QCOMPARE(ReadFile(dir.filePath("out.txt.temp")), before.value("out.txt.temp"));
        return;
    }
    QVERIFY(!ok);
    const bool temp = clash.endsWith(".temp");
    // The message names the results path as passed to the job (or that path with ".temp"), and the
    // clashing input as listed. For "dot and dot-dot" the two names therefore differ in text.
    const QString expected =
        QStringLiteral("ERROR: The %1 %2 is the input file %3. Files not processed.")
            .arg(temp ? "temporary file" : "results file", temp ? out + ".temp" : out,
                 dir.filePath(clash));
    // The log holds only the opening line and the refusal, with no progress status, so nothing was
    // read.
    QCOMPARE(log.lines, QStringList({"U:Binning DNA fragments...", "U:" + expected}));
    QCOMPARE(Snapshot(dir.path()), before);
}

void TestFileSafety::readFailureRemovesResults_data() {
    QTest::addColumn<int>("threshold");
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("refine");
    QTest::addColumn<qint64>("failAfter");  // bytes of the second input read before the error

    // Every failure point runs with one thread and with four.
    for (const int threads : {1, 4}) {
        QTest::addRow("threshold 100, %d threads", threads)
            << 100 << threads << false << qint64(300000);
        QTest::addRow("threshold 50, %d threads", threads)
            << 50 << threads << false << qint64(300000);
        QTest::addRow("refinement, %d threads", threads)
            << 100 << threads << true << qint64(300000);
    }
    // An error before the first '>' is no file without records.
    QTest::newRow("before the first record") << 100 << 1 << false << qint64(0);
    // A negative value counts back from the end of second.fa, so -3 stops the read three bytes
    // short of the end.
    QTest::newRow("in the last bytes") << 50 << 4 << false << qint64(-3);
}

void TestFileSafety::readFailureRemovesResults() {
    QFETCH(int, threshold);
    QFETCH(int, threads);
    QFETCH(bool, refine);
    QFETCH(qint64, failAfter);

    QTemporaryDir dir;
    // second.fa has 30000 records of at least 17 bytes each, over 500000 bytes, so a failure after
    // 300000 bytes lands inside it after first.fa was read whole.
    const QString first = WriteFile(dir, "first.fa", Reads(100, "f"));
    const QByteArray secondText = Reads(30000, "s");
    const QString second = WriteFile(dir, "second.fa", secondText);
    // An earlier results file with known text shows whether the pass removed it or never touched
    // it.
    const QString out = WriteFile(dir, "out.txt", "an earlier results file\n");
    ClassifierDatabase database;
    database.ReadDatabase(WriteFile(dir, "db.txt", kDatabase));
    QVERIFY(database.IsValid());
    // The items are copied so the end of the test can check that no refinement update reached
    // them.
    const QList<DatabaseItem> items = database.items;

    FragmentClassifier classifier;
    classifier.SetThreadCount(threads);
    MessageLog log(&classifier);
    // ReadFailure is held to the end of the test, so the injection covers the whole job.
    const ReadFailure failure(second, failAfter < 0 ? secondText.size() + failAfter : failAfter);
    RefinementArrays arrays;
    bool ok = false;
    if (refine) {
        QVERIFY(arrays.Allocate(database.items.size(), 2));
        ok = classifier.BinAndRefine(database, {first, second}, out, &arrays);
    } else {
        ok = classifier.BinFragments(database, {first, second}, out, threshold);
    }

    QVERIFY(!ok);
    const QStringList user = log.User();
    QCOMPARE(user.last(), "ERROR: Could not read file: " + second);
    // Exactly one error appears, and neither the completion message nor the update message follows
    // it.
    QCOMPARE(user.filter("ERROR: ").size(), 1);
    QVERIFY(!user.contains("Processing complete!"));
    QVERIFY(!user.contains("Updating the database..."));
    // No temporary file remains at any threshold. At 100, where the results file itself was being
    // written, the next check expects it gone, earlier text and all.
    QVERIFY(!QFile::exists(out + ".temp"));
    // Below 100 the binning pass never opens the results file.
    QCOMPARE(QFile::exists(out), threshold < 100);
    if (threshold < 100) QCOMPARE(ReadFile(out), QByteArray("an earlier results file\n"));
    // The vectors compare unchanged, on refinement rows too.
    for (int i = 0; i < items.size(); ++i) QCOMPARE(database.items[i].vector, items[i].vector);
}

void TestFileSafety::readFailureInThresholdPass() {
    QTemporaryDir dir;
    // 3000 records make a temporary file well past 20000 bytes, which the last check confirms.
    const QString reads = WriteFile(dir, "reads.fa", Reads(3000, "r"));
    const QString out = dir.filePath("out.txt");
    ClassifierDatabase database;
    database.ReadDatabase(WriteFile(dir, "db.txt", kDatabase));
    FragmentClassifier classifier;
    MessageLog log(&classifier);
    // The failure is set on the temporary file rather than on the input, so only the threshold
    // pass's read of it fails.
    const ReadFailure failure(out + ".temp", 20000);

    // The binning pass went through its input; the threshold pass's failure is its own.
    QVERIFY(classifier.BinFragments(database, {reads}, out, 50));
    QCOMPARE(log.User(), QStringList({"Binning DNA fragments...", "Processing complete!",
                                      "ERROR: Could not read file: " + out + ".temp"}));
    // The results file is not left behind, while the temporary file stays whole.
    QVERIFY(!QFile::exists(out));
    QVERIFY(QFileInfo(out + ".temp").size() > 20000);
}

void TestFileSafety::readFailureLeavesDatabaseFile_data() {
    QTest::addColumn<bool>("create");
    QTest::newRow("create") << true;
    QTest::newRow("add") << false;
}

void TestFileSafety::readFailureLeavesDatabaseFile() {
    QFETCH(bool, create);
    QTemporaryDir dir;
    // good.fa is listed both before and after bad.fa, so the failure comes after one file was
    // already read.
    const QString good = WriteFile(dir, "good.fa", Reads(5, "g"));
    const QString bad = WriteFile(dir, "bad.fa", Reads(2000, "b"));
    const QString path = WriteFile(dir, "db.txt", kDatabase);
    ClassifierDatabase db;
    db.ReadDatabase(path);
    QVERIFY(db.IsValid());
    MessageLog log(&db);
    // bad.fa's 2000 records run past 10000 bytes, so its read fails part way.
    const ReadFailure failure(bad, 10000);

    if (create) {
        db.CreateDatabase({good, bad, good}, path, 2);
    } else {
        db.AddItems({good, bad, good});
    }

    // For create as for add, the file keeps its bytes, and the object keeps its two items and its
    // file name.
    QCOMPARE(ReadFile(path), kDatabase);
    QVERIFY(db.IsValid());
    QCOMPARE(db.items.size(), 2);
    QCOMPARE(db.GetFilename(), path);
    const QStringList user = log.User();
    const int error = user.indexOf("ERROR: Could not read file: " + bad);
    QVERIFY(error >= 0);
    // The read error is followed by exactly one closing message naming what did not happen.
    QCOMPARE(user.mid(error + 1),
             QStringList(create ? "ERROR: The database was not created."
                                : "ERROR: No items were added. The database file is as it was."));
    // The status line ends cleared.
    QCOMPARE(log.Status().last(), QString());
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).size() == 3);  // no temporary file left
}

void TestFileSafety::createOverItsOwnInput() {
    // Every input is read whole before the database file is replaced.
    QTemporaryDir dir;
    const QByteArray fasta = Reads(3, "ref");
    const QString path = WriteFile(dir, "refs.fa", fasta);
    const QString copy = WriteFile(dir, "copy.fa", fasta);
    ClassifierDatabase db;
    // refs.fa is both the only input and the target, so it is overwritten with the database made
    // from it.
    db.CreateDatabase({path}, path, 2);
    QVERIFY(db.IsValid());
    ClassifierDatabase reference;
    // The same three records, taken from a copy elsewhere, give the bytes that the overwritten
    // file must hold.
    reference.CreateDatabase({copy}, dir.filePath("reference.txt"), 2);
    QCOMPARE(db.items.size(), 3);
    QCOMPARE(ReadFile(path), ReadFile(dir.filePath("reference.txt")));
}

void TestFileSafety::addGivenTheDatabaseFile() {
    // The database file read as FASTA holds no record; the save follows the reading.
    QTemporaryDir dir;
    const QString path = WriteFile(dir, "db.txt", kDatabase);
    ClassifierDatabase db;
    db.ReadDatabase(path);
    MessageLog log(&db);
    // The first line of db.txt holds no '>', so the add reports an invalid file and adds nothing.
    // The save step still runs and reports success.
    db.AddItems({path});
    QCOMPARE(log.User(),
             QStringList({"Adding new items to the database...", "ERROR: Invalid Fasta file.",
                          "Added 0 items to the database.", "Saving updated database...",
                          "Database successfully updated."}));
    // The save writes back the items that were read, so db.txt's bytes do not change.
    QCOMPARE(ReadFile(path), kDatabase);
}

void TestFileSafety::folderRefusesTemporaryFile_data() {
    QTest::addColumn<QString>("job");
    // "save" adds an item and saves, "create" builds over db.txt, "create over input" builds over
    // refs.fa from refs.fa, and "save fails" saves past a file size limit.
    QTest::newRow("save") << "save";
    QTest::newRow("create over a file") << "create";
    QTest::newRow("create over its own input") << "create over input";
    QTest::newRow("save fails in place") << "save fails";
}

// Root writes into any folder, so as root the checks run in a copy of this suite
// under an unprivileged user, in a folder of root's that it may read but not write.
void TestFileSafety::folderRefusesTemporaryFile() {
    QFETCH(QString, job);
    // This variable is set only inside the unprivileged copy started below, which then works in
    // the folder it names.
    const QString locked = qEnvironmentVariable(kLockedFolder);
    if (!locked.isEmpty()) {
        InLockedFolder(locked, job);
        return;
    }
    QTemporaryDir dir;
    const QString db = WriteFile(dir, "db.txt", kDatabase);
    const QString refs = WriteFile(dir, "refs.fa", Reads(2, "ref"));
    WriteFile(dir, "copy.fa", Reads(2, "ref"));
    if (geteuid() != 0) {
        // For an ordinary user, dropping write permission on their own folder is enough to make it
        // refuse new files.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
        InLockedFolder(dir.path(), job);
        // Write permission is restored so QTemporaryDir can delete the folder's contents.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return;
    }
    // As root, a 0755 folder stays readable to other users but refuses them new files.
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    // The unprivileged user kNobody must be able to rewrite db.txt and refs.fa in place. copy.fa
    // is only read.
    for (const QString& file : {db, refs})
        QCOMPARE(::chown(QFile::encodeName(file).constData(), kNobody, kNobody), 0);
    QProcessEnvironment env;
    env.insert(kLockedFolder, dir.path());
    QByteArray output;
    // The suite's output is shown if the unprivileged run fails.
    QVERIFY2(PassesAsNobody(env, &output), output.constData());
}

void TestFileSafety::InLockedFolder(const QString& folder, const QString& job) {
    const QDir dir(folder);
    QFile probe(dir.filePath("probe"));
    // Without this check, the rest of the test would not be exercising a folder that refuses a
    // temporary file.
    QVERIFY2(!probe.open(QIODevice::WriteOnly), "the folder must refuse new files");
    const QStringList before = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    ClassifierDatabase db;
    MessageLog log(&db);
    const QString path = dir.filePath("db.txt");
    if (job == "save" || job == "save fails") {
        db.ReadDatabase(path);
        QVERIFY(db.IsValid());
        // A copy of item a, named c, gives the save one more line to write.
        db.items.append(db.items[0]);
        db.items.last().name = "c";
        // The log is cleared so the comparisons see only the save's messages.
        log.lines.clear();
        if (job == "save fails") {
            // kDatabase is already 115 bytes and the new line adds 50, so a 100-byte limit makes
            // the in-place write fail.
            const FileSizeLimit limit(100);
            QVERIFY(!db.SaveDatabase());
            QCOMPARE(log.User().last(),
                     "ERROR: Could not write database file. Its folder allows no safe replace, "
                     "so it was written in place and may be incomplete.");
        } else {
            QVERIFY(db.SaveDatabase());
            QCOMPARE(log.User(),
                     QStringList({"Saving updated database...", "Database successfully updated."}));
            // db.txt grows by the line "c" followed by a's 16 values.
            QCOMPARE(ReadFile(path), kDatabase + "c" + QByteArray(":-1").repeated(16) + "\n");
        }
    } else {
        // "create" targets db.txt, while "create over input" targets refs.fa, which is also its
        // own input.
        const QString target = job == "create" ? path : dir.filePath("refs.fa");
        db.CreateDatabase({dir.filePath("refs.fa")}, target, 2);
        QVERIFY(db.IsValid());
        QCOMPARE(log.User().last(), QString("Database successfully created (2 items)."));
        Profiler profiler;
        QList<DatabaseItem> items;
        // copy.fa holds the same records, so profiling it gives the vectors the created items must
        // have. An empty string means no error.
        QCOMPARE(profiler.ProfileFastaFile(dir.filePath("copy.fa"), 2, &items), QString());
        QCOMPARE(db.items.size(), items.size());
        for (int i = 0; i < items.size(); ++i) QCOMPARE(db.items[i].vector, items[i].vector);
        ClassifierDatabase reloaded;
        reloaded.ReadDatabase(target);
        // Reading the target back gives the records ref0 and ref1, in that order.
        QCOMPARE(reloaded.items.size(), 2);
        QCOMPARE(reloaded.items[1].name, QString("ref1"));
    }
    // No entry was added or removed, so no temporary file was made or left behind.
    QCOMPARE(dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

void TestFileSafety::stopDuringDatabaseJob_data() {
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("stopAt");  // the status text at which the stop is requested
    QTest::newRow("load") << "load"
                          << "Loading item 2 of database...";
    QTest::newRow("create, between files") << "create"
                                           << "Profiling sequences from file 2 of 3...";
    // This is the first file's status, so the stop is requested as the first file starts.
    QTest::newRow("create, first record") << "create"
                                          << "Profiling sequences from file 1 of 3...";
    QTest::newRow("add") << "add"
                         << "Adding sequences from file 2 of 3...";
}

void TestFileSafety::stopDuringDatabaseJob() {
    QFETCH(QString, job);
    QFETCH(QString, stopAt);
    QTemporaryDir dir;
    // The database has four items, a to d, so a stopped create or add can be seen to keep all
    // four.
    const QString path = WriteFile(dir, "db.txt",
                                   kDatabase + "c" + QByteArray(":-3").repeated(16) + "\nd" +
                                       QByteArray(":-4").repeated(16) + "\n");
    const QByteArray before = ReadFile(path);
    const QString refs = WriteFile(dir, "refs.fa", Reads(50, "ref"));
    ClassifierDatabase db;
    db.ReadDatabase(path);
    QVERIFY(db.IsValid());
    MessageLog log(&db);
    // Each status text goes through the hook, and the one matching stopAt requests the stop.
    log.hook = [&](const QString& status) {
        if (status == stopAt) db.RequestStop();
    };
    if (job == "load") {
        db.ReadDatabase(path);
        // A stopped load leaves the database invalid and with no items.
        QVERIFY(!db.IsValid());
        QVERIFY(db.items.isEmpty());
    } else {
        if (job == "create") {
            db.CreateDatabase({refs, refs, refs}, path, 2);
        } else {
            db.AddItems({refs, refs, refs});
        }
        // A stopped create or add keeps the four items that were read: none is replaced and none
        // is added.
        QVERIFY(db.IsValid());
        QCOMPARE(db.items.size(), 4);
    }
    // A stop is not an error, and no success or count message appears.
    QVERIFY(log.FirstError() < 0);
    QVERIFY(log.User().filter("success").isEmpty());
    QVERIFY(log.User().filter("Added").isEmpty());
    // The file keeps its bytes, and no temporary file remains next to it.
    QCOMPARE(ReadFile(path), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList({"db.txt", "refs.fa"}));
}

QTEST_GUILESS_MAIN(TestFileSafety)
#include "tst_filesafety.moc"
