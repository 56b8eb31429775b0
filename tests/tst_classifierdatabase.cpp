/*
 * Qt Test cases for ClassifierDatabase, run against real files in temporary folders. The database
 * is a text file whose first line is %WORD_LENGTH:k and whose other lines each hold a name and 4^k
 * colon-separated values. The cases cover loading and saving that file, creating it from FASTA
 * files, adding FASTA files to it, and recomputing one item's vector from word counts. Each case
 * writes its input with WriteFile, calls the database, then checks IsValid, GetWordLength,
 * GetFilename, the public items list, the written bytes, and the AlertUser and AlertStatus
 * messages, whose expected entries carry S: or U: when taken through a MessageLog. Many failure
 * cases first load a small baseline database, so they can show which state a failed call keeps and
 * which it clears.
 */
#include <sys/resource.h>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

#include "classifierdatabase.h"
#include "profiler.h"
#include "testfiles.h"
#include "testsupport.h"

namespace {

// Builds the value part of an item line: n copies of value, each preceded by a colon. So
// Repeat("-1", 3) gives ":-1:-1:-1", and an n of 0 or less gives an empty array.
QByteArray Repeat(const QByteArray& value, int n) {
    QByteArray line;
    for (int i = 0; i < n; ++i) line += ':' + value;
    return line;
}

// An item line of n values, all `value`.
QByteArray Uniform(const QByteArray& name, int n, const QByteArray& value = "-20") {
    // Uniform("a", 16) gives "a" followed by sixteen ":-20" fields and a line end, the count that
    // a word length of 2 needs (4^2 = 16).
    return name + Repeat(value, n) + '\n';
}

// One item line whose 16 values are the profile of kWorkedCounts at word length 2. Tests load it,
// save it and compare the written text, and the update test expects exactly this line after
// profiling those counts.
const QByteArray kWorkedExample =
    "sample:-11.8877:-23.9725:-20:-8.72323:-16.3479:-16.3479:-16.3479:-16.3479:-20:-20:"
    "-20:-20:-23.9725:-20:-20:-2.56746";

// The same 16 values as doubles, index by index as in kWorkedExample. Equal counts give equal
// values: the four counts of 2 all give -16.3479, and every count of 0 gives -20.
const double kWorkedValues[16] = {-11.8877, -23.9725, -20, -8.72323, -16.3479, -16.3479,
                                  -16.3479, -16.3479, -20, -20,      -20,      -20,
                                  -23.9725, -20,      -20, -2.56746};

// Word counts from which the profile values above are computed.
const double kWorkedCounts[16] = {3, 1, 0, 4, 2, 2, 2, 2, 0, 0, 0, 0, 1, 0, 0, 7};

// Lists every entry of the temporary folder, hidden ones included, without . and .. entries. Tests
// compare it with the expected file names to show that a save or create leaves no extra file
// behind.
QStringList DirEntries(const QTemporaryDir& dir) {
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// A loaded database of word length 3 with items "one" and "two", the baseline that
// failing operations must leave alone.
QString WriteBaseline(const QTemporaryDir& dir) {
    // Each item has 64 values because word length 3 gives 4^3 words. The two items differ in name
    // and in their value, -1 against -2.
    return WriteFile(dir, QStringLiteral("baseline.txt"),
                     "%WORD_LENGTH:3\n" + Uniform("one", 64, "-1") + Uniform("two", 64, "-2"));
}

// Checks a database against the WriteBaseline content. valid is passed in because a failed load
// keeps the baseline's items, word length and file name while marking the database invalid,
// whereas failed saves and creates keep it valid.
void ExpectBaseline(const ClassifierDatabase& db, const QString& path, bool valid) {
    QCOMPARE(db.IsValid(), valid);
    QCOMPARE(db.items.size(), 2);
    QCOMPARE(db.items[0].name, QStringLiteral("one"));
    QCOMPARE(db.items[1].name, QStringLiteral("two"));
    // Only the second item's values are compared; its -2 values set it apart from the first item's
    // -1.
    QCOMPARE(db.items[1].vector, QList<double>(64, -2.0));
    QCOMPARE(db.GetWordLength(), 3);
    QCOMPARE(db.GetFilename(), path);
}

}  // namespace

// QtTest runs each private slot as one case. A slot with a _data twin runs once per row the twin
// adds, reading that row with QFETCH.
class TestClassifierDatabase : public QObject {
    Q_OBJECT

private slots:
    void construction();

    void loadDatabaseWithoutItems();
    void loadRejectsFirstLine_data();
    void loadRejectsFirstLine();
    void loadRefusesFileBreakingTheModel_data();
    void loadRefusesFileBreakingTheModel();
    void loadUnopenableKeepsEarlierState_data();
    void loadUnopenableKeepsEarlierState();
    void loadReportsItemsFromZero();
    void loadLineEnds_data();
    void loadLineEnds();
    void loadValueNotANumber_data();
    void loadValueNotANumber();
    void loadWorkedExampleFile();
    void loadThenSaveWritesSameText();
    void namesRoundTrip_data();
    void namesRoundTrip();

    void saveCannotOpen();
    void saveWriteFailureKeepsOldFile();

    void createFromTwoFiles();
    void createCountsUnopenableFiles();
    void createReportsInvalidFasta_data();
    void createReportsInvalidFasta();
    void createWithoutRecords();
    void createCannotOpenKeepsDatabase_data();
    void createCannotOpenKeepsDatabase();
    void createWriteFailureKeepsDatabase();

    void addSameFileTwice_data();
    void addSameFileTwice();
    void addWithoutRecordsStillSaves();
    void addKeepsItemsWhenSaveFails();

    void updateFromWorkedExampleCounts();
    void updateOnZeros();
    void updateShortVectorAndBadIndex();
};

// A default-constructed database is invalid, has word length -1, a null (not just empty) file name
// and no items. createCannotOpenKeepsDatabase expects the same state after a failed create on a
// fresh object.
void TestClassifierDatabase::construction() {
    ClassifierDatabase db;
    QVERIFY(!db.IsValid());
    QCOMPARE(db.GetWordLength(), -1);
    QVERIFY(db.GetFilename().isNull());
    QVERIFY(db.items.isEmpty());
}

void TestClassifierDatabase::loadDatabaseWithoutItems() {
    QTemporaryDir dir;
    // A file holding only the header line is a valid database with zero items.
    const QString path = WriteFile(dir, QStringLiteral("db.txt"), "%WORD_LENGTH:7\n");
    ClassifierDatabase db;
    MessageLog log(&db);
    db.ReadDatabase(path);
    QVERIFY(db.IsValid());
    QVERIFY(db.items.isEmpty());
    QCOMPARE(db.GetWordLength(), 7);
    QCOMPARE(db.GetFilename(), path);
    // The empty status message clears the progress text before the user is told the item count.
    QCOMPARE(log.lines,
             QStringList({QStringLiteral("S:"),
                          QStringLiteral("U:Database loaded successfully!  (0 items).")}));
}

// Every row must fail on its first line. Each row otherwise carries proper items, so only the
// header can be the cause.
void TestClassifierDatabase::loadRejectsFirstLine_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("lower case") << QByteArray("%word_length:2\n" + Uniform("a", 16));
    QTest::newRow("third field") << QByteArray("%WORD_LENGTH:2:3\n" + Uniform("a", 16));
    QTest::newRow("no colon") << QByteArray("%WORD_LENGTH2\n" + Uniform("a", 16));
    QTest::newRow("leading blank") << QByteArray(" %WORD_LENGTH:2\n" + Uniform("a", 16));
    QTest::newRow("item line first") << QByteArray(Uniform("a", 16));
    QTest::newRow("empty file") << QByteArray();
    // A header on the second line does not count: the first line must be the header, even when it
    // is empty.
    QTest::newRow("empty first line") << QByteArray("\n%WORD_LENGTH:2\n");
    // Only the file's first bytes can be a byte order mark; a second one is text.
    QTest::newRow("second byte order mark")
        << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF%WORD_LENGTH:2\n" + Uniform("a", 16));
}

void TestClassifierDatabase::loadRejectsFirstLine() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString baseline = WriteBaseline(dir);
    const QString path = WriteFile(dir, QStringLiteral("bad.txt"), content);
    ClassifierDatabase db;
    // The baseline load gives the database a word length and file name of its own, so the test can
    // tell which state the failed load keeps and which it clears.
    db.ReadDatabase(baseline);
    QVERIFY(db.IsValid());

    QSignalSpy user(&db, &ClassifierDatabase::AlertUser);
    db.ReadDatabase(path);
    QVERIFY(!db.IsValid());
    QVERIFY(db.items.isEmpty());
    // Word length and file name stay those of the database before.
    QCOMPARE(db.GetWordLength(), 3);
    QCOMPARE(db.GetFilename(), baseline);
    // Exactly one user message, naming the missing word length for every row, the empty file
    // included.
    QCOMPARE(user.count(), 1);
    QCOMPARE(
        user[0][0].toString(),
        QStringLiteral("ERROR: Problem reading database. Database missing word length field."));
}

// Each row has a well-formed header but content that still breaks the database's rules. Every item
// needs exactly 4^k values, no empty line may follow the header anywhere, and k must be a word
// length the database accepts.
void TestClassifierDatabase::loadRefusesFileBreakingTheModel_data() {
    QTest::addColumn<QByteArray>("content");
    const QByteArray good = Uniform("good", 16);
    QTest::newRow("15 values") << QByteArray("%WORD_LENGTH:2\n" + good + Uniform("short", 15));
    QTest::newRow("name only") << QByteArray("%WORD_LENGTH:2\n" + good + "lonely\n");
    QTest::newRow("empty line between items")
        << QByteArray("%WORD_LENGTH:2\n" + good + "\n" + good);
    QTest::newRow("empty line at the end") << QByteArray("%WORD_LENGTH:2\n" + good + "\n");
    QTest::newRow("empty line only") << QByteArray("%WORD_LENGTH:2\n\n");
    // Sixteen values are 4^2, but under k=3 each item needs 64, so the otherwise good line is
    // refused.
    QTest::newRow("values of k=2 under k=3") << QByteArray("%WORD_LENGTH:3\n" + good);
    // Four values are exactly 4^1, so this row is refused for the word length itself, not for the
    // value count.
    QTest::newRow("word length 1") << QByteArray("%WORD_LENGTH:1\n" + Uniform("a", 4));
    QTest::newRow("word length 0") << QByteArray("%WORD_LENGTH:0\n");
    QTest::newRow("word length -2") << QByteArray("%WORD_LENGTH:-2\n");
    QTest::newRow("word length 13") << QByteArray("%WORD_LENGTH:13\n");
    // Too large for an int, so however it is parsed the load must end in refusal.
    QTest::newRow("word length huge") << QByteArray("%WORD_LENGTH:99999999999\n");
    QTest::newRow("word length not a number") << QByteArray("%WORD_LENGTH:seven\n");
    QTest::newRow("word length empty") << QByteArray("%WORD_LENGTH:\n");
}

void TestClassifierDatabase::loadRefusesFileBreakingTheModel() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString baseline = WriteBaseline(dir);
    const QString path = WriteFile(dir, QStringLiteral("bad.txt"), content);
    ClassifierDatabase db;
    db.ReadDatabase(baseline);
    QVERIFY(db.IsValid());

    // The log is attached after the baseline load, so it holds only the messages of the failing
    // load.
    MessageLog log(&db);
    db.ReadDatabase(path);
    QVERIFY(!db.IsValid());
    QVERIFY(db.items.isEmpty());
    const QStringList user = log.User();
    QCOMPARE(user.size(), 1);
    // Only the start of the text is fixed, since the reason after it differs from row to row.
    QVERIFY2(user[0].startsWith(QStringLiteral("ERROR: Problem reading database. ")),
             qPrintable(user[0]));
    // A refusal in the middle of the items must not leave a progress text standing.
    if (!log.Status().isEmpty()) QCOMPARE(log.Status().last(), QString());
}

void TestClassifierDatabase::loadUnopenableKeepsEarlierState_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("missing file") << QStringLiteral("missing.txt");
    QTest::newRow("folder") << QStringLiteral("folder");
}

void TestClassifierDatabase::loadUnopenableKeepsEarlierState() {
    QFETCH(QString, name);
    QTemporaryDir dir;
    // This directory serves the "folder" row: a directory cannot be opened as a database file,
    // just like a missing path.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString baseline = WriteBaseline(dir);
    ClassifierDatabase db;
    db.ReadDatabase(baseline);

    MessageLog log(&db);
    db.ReadDatabase(dir.filePath(name));
    // No status line appears at all, so the failure is reported before any item is read.
    QCOMPARE(log.lines,
             QStringList({QStringLiteral("U:ERROR: Could not open database file for reading.")}));
    // The failed open marks the database invalid but leaves the baseline's items, word length and
    // file name in place.
    ExpectBaseline(db, baseline, false);
}

void TestClassifierDatabase::loadReportsItemsFromZero() {
    QTemporaryDir dir;
    const QString path = WriteFile(dir, QStringLiteral("db.txt"),
                                   "%WORD_LENGTH:2\n" + Uniform("a", 16) + Uniform("b", 16));
    ClassifierDatabase db;
    MessageLog log(&db);
    db.ReadDatabase(path);
    // Loading progress counts items from 0, while the final message gives the total, here 2.
    QCOMPARE(log.lines, QStringList({
                            QStringLiteral("S:Loading item 0 of database..."),
                            QStringLiteral("S:Loading item 1 of database..."),
                            QStringLiteral("S:"),
                            QStringLiteral("U:Database loaded successfully!  (2 items)."),
                        }));
}

void TestClassifierDatabase::loadLineEnds_data() {
    QTest::addColumn<QByteArray>("content");
    // Item "b b" has a blank inside its name, which must survive each kind of line end.
    const QByteArray a = "a" + Repeat("-1.5", 16);
    const QByteArray b = "b b" + Repeat("-2.5", 16);
    QTest::newRow("LF") << QByteArray("%WORD_LENGTH:2\n" + a + "\n" + b + "\n");
    QTest::newRow("CR LF") << QByteArray("%WORD_LENGTH:2\r\n" + a + "\r\n" + b + "\r\n");
    QTest::newRow("no final line end") << QByteArray("%WORD_LENGTH:2\n" + a + "\n" + b);
    QTest::newRow("CR LF, no final line end") << QByteArray("%WORD_LENGTH:2\r\n" + a + "\r\n" + b);
    // A UTF-8 byte order mark at the very start of the file is skipped, so the header is still
    // recognised. The "second byte order mark" row of loadRejectsFirstLine shows that only the
    // first one is skipped.
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF%WORD_LENGTH:2\n" + a + "\n" + b);
}

// Every row must give the same database: a CR before each LF, or a missing last line end, changes
// neither the names nor the values.
void TestClassifierDatabase::loadLineEnds() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    ClassifierDatabase db;
    db.ReadDatabase(WriteFile(dir, QStringLiteral("db.txt"), content));
    QVERIFY(db.IsValid());
    QCOMPARE(db.GetWordLength(), 2);
    QCOMPARE(db.items.size(), 2);
    QCOMPARE(db.items[0].name, QStringLiteral("a"));
    QCOMPARE(db.items[1].name, QStringLiteral("b b"));
    QCOMPARE(db.items[0].vector, QList<double>(16, -1.5));
    QCOMPARE(db.items[1].vector, QList<double>(16, -2.5));
}

// Each row gives one field's text and the value the loader should store for it. Text that is not a
// whole number in plain or exponent form becomes 0.0 instead of failing the load.
void TestClassifierDatabase::loadValueNotANumber_data() {
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<double>("value");
    QTest::newRow("word") << QByteArray("abc") << 0.0;
    QTest::newRow("empty") << QByteArray("") << 0.0;
    QTest::newRow("trailing text") << QByteArray("-1.5x") << 0.0;
    QTest::newRow("two points") << QByteArray("1.2.3") << 0.0;
    QTest::newRow("exponent form") << QByteArray("-2.1e-05") << -2.1e-05;
    QTest::newRow("plain") << QByteArray("-0.000123457") << -0.000123457;
    // Unlike the file's first bytes, a mark inside a value field is not skipped, so the field is
    // not a number.
    QTest::newRow("U+FEFF before a number") << QByteArray("\xEF\xBB\xBF-1.5") << 0.0;
}

void TestClassifierDatabase::loadValueNotANumber() {
    QFETCH(QByteArray, field);
    QFETCH(double, value);
    QTemporaryDir dir;
    // The odd field stands at position 5 among otherwise ordinary values.
    const QByteArray line = "x" + Repeat("-3", 5) + ":" + field + Repeat("-3", 10) + "\n";
    ClassifierDatabase db;
    QSignalSpy user(&db, &ClassifierDatabase::AlertUser);
    db.ReadDatabase(WriteFile(dir, QStringLiteral("db.txt"), "%WORD_LENGTH:2\n" + line));
    QVERIFY(db.IsValid());
    QCOMPARE(db.items.size(), 1);
    QList<double> expected(16, -3.0);
    expected[5] = value;
    QCOMPARE(db.items[0].vector, expected);
    QCOMPARE(db.items[0].name, QStringLiteral("x"));
    // The only user message is the success text, so a field that is not a number raises no
    // warning.
    QCOMPARE(user.count(), 1);
    QCOMPARE(user[0][0].toString(), QStringLiteral("Database loaded successfully!  (1 items)."));
}

void TestClassifierDatabase::loadWorkedExampleFile() {
    QTemporaryDir dir;
    const QByteArray content = "%WORD_LENGTH:2\n" + kWorkedExample + "\n";
    const QString path = WriteFile(dir, QStringLiteral("db.txt"), content);
    ClassifierDatabase db;
    db.ReadDatabase(path);
    QVERIFY(db.IsValid());
    QCOMPARE(db.items.size(), 1);
    QCOMPARE(db.items[0].name, QStringLiteral("sample"));
    // Each value must equal, exactly, the double that the matching literal in kWorkedValues gives.
    QCOMPARE(db.items[0].vector, QList<double>(std::begin(kWorkedValues), std::end(kWorkedValues)));
    // Saving to the file the database came from must write the very same bytes, header and final
    // line end included.
    QVERIFY(db.SaveDatabase());
    QCOMPARE(ReadFile(path), content);
}

void TestClassifierDatabase::loadThenSaveWritesSameText() {
    // Values in every notation the writer produces, as the tool writes them.
    const QList<QByteArray> values = {"-20",          "-11.8877",     "-2.56746", "0",
                                      "-2.1e-05",     "-0.000123457", "-1e+06",   "-123457",
                                      "-1.23457e+06", "3.5",          "-0.0001",  "-1e-05",
                                      "-99999.9",     "-100000",      "-7",       "-1e+300"};
    // The sixteen values make one item for word length 2. The two "plain" lines share a name, and
    // both stay as separate items (three in all).
    QByteArray line = "mixed";
    for (const QByteArray& v : values) line += ':' + v;
    const QByteArray content =
        "%WORD_LENGTH:2\n" + line + "\n" + Uniform("plain", 16) + Uniform("plain", 16, "-16.3479");
    QTemporaryDir dir;
    const QString path = WriteFile(dir, QStringLiteral("db.txt"), content);
    ClassifierDatabase db;
    db.ReadDatabase(path);
    QVERIFY(db.IsValid());
    QCOMPARE(db.items.size(), 3);

    // The log starts after the load, so it holds just the save's two messages.
    MessageLog log(&db);
    QVERIFY(db.SaveDatabase());
    QCOMPARE(log.lines, QStringList({QStringLiteral("U:Saving updated database..."),
                                     QStringLiteral("U:Database successfully updated.")}));
    QCOMPARE(ReadFile(path), content);
    // Only db.txt remains, so the save leaves no side file in the folder.
    QCOMPARE(DirEntries(dir), QStringList({QStringLiteral("db.txt")}));
}

// Rows pair a FASTA header with the item name expected from it. The name is the whole header after
// '>', including colons, blanks, non-ASCII UTF-8 and byte order marks, and it must come back
// unchanged after a create, a load and a save.
void TestClassifierDatabase::namesRoundTrip_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("name");
    QTest::newRow("region") << QByteArray("chr1:1-500") << QStringLiteral("chr1:1-500");
    QTest::newRow("many colons") << QByteArray("a::b:") << QStringLiteral("a::b:");
    QTest::newRow("leading colon") << QByteArray(":lead") << QStringLiteral(":lead");
    QTest::newRow("only a colon") << QByteArray(":") << QStringLiteral(":");
    QTest::newRow("blanks kept") << QByteArray(" spaced name ") << QStringLiteral(" spaced name ");
    QTest::newRow("utf-8") << QByteArray("Stamm \xc3\xa9t\xc3\xa9 \xe2\x80\x93 1")
                           << QStringLiteral("Stamm \u00e9t\u00e9 \u2013 1");
    // The mark opens the header, not the file: it is part of the name.
    QTest::newRow("U+FEFF first") << QByteArray("\xef\xbb\xbfx") << QStringLiteral("\ufeffx");
    QTest::newRow("U+FEFF twice") << QByteArray("\xef\xbb\xbf\xef\xbb\xbf:y")
                                  << QStringLiteral("\ufeff\ufeff:y");
}

void TestClassifierDatabase::namesRoundTrip() {
    QFETCH(QByteArray, header);
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QString fasta = WriteFile(dir, QStringLiteral("in.fa"),
                                    ">" + header + "\nACGTTGCAAC\n>second:x\nGGGCCCAT\n");
    const QString path = dir.filePath(QStringLiteral("db.txt"));
    ClassifierDatabase created;
    // Creating writes the file at path and keeps the items in memory, so the created and loaded
    // items can be compared.
    created.CreateDatabase({fasta}, path, 2);
    QVERIFY(created.IsValid());
    QCOMPARE(created.items.size(), 2);
    QCOMPARE(created.items[0].name, name);
    // The name's line holds the header's bytes unchanged.
    QVERIFY(ReadFile(path).split('\n').value(1).startsWith(header + ':'));

    ClassifierDatabase loaded;
    // A name that holds colons, ends in one, or is only one, such as "a::b:" or ":", must come
    // back whole from the load.
    loaded.ReadDatabase(path);
    QVERIFY(loaded.IsValid());
    QCOMPARE(loaded.items.size(), 2);
    QCOMPARE(loaded.items[0].name, name);
    QCOMPARE(loaded.items[1].name, QStringLiteral("second:x"));
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(loaded.items[i].vector.size(), 16);
        for (int w = 0; w < 16; ++w) {
            // Loaded values need only match within a relative 1e-5, because the file stores them
            // as text with a limited number of digits, such as -11.8877.
            QVERIFY(qAbs(loaded.items[i].vector[w] - created.items[i].vector[w]) <=
                    1e-5 * qAbs(created.items[i].vector[w]));
        }
    }
    // A second save of the loaded database gives the very same file.
    const QByteArray first = ReadFile(path);
    // The loaded values, saved again, must print to the same text the creation wrote.
    QVERIFY(loaded.SaveDatabase());
    QCOMPARE(ReadFile(path), first);
}

void TestClassifierDatabase::saveCannotOpen() {
    QTemporaryDir dir;
    // The database lives in a subfolder, so removing that folder later leaves its path unwritable.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    const QString path =
        WriteFile(dir, QStringLiteral("sub/db.txt"),
                  "%WORD_LENGTH:3\n" + Uniform("one", 64, "-1") + Uniform("two", 64, "-2"));
    ClassifierDatabase db;
    db.ReadDatabase(path);
    QVERIFY(db.IsValid());
    // The folder goes away after the load: the file cannot be written any more.
    QVERIFY(QDir(dir.filePath(QStringLiteral("sub"))).removeRecursively());

    MessageLog log(&db);
    // SaveDatabase returns false and reports the failure as a user message after the saving
    // notice.
    QVERIFY(!db.SaveDatabase());
    QCOMPARE(log.lines,
             QStringList({QStringLiteral("U:Saving updated database..."),
                          QStringLiteral("U:ERROR: Could not open database file for updating.")}));
    // A failed save leaves everything in memory as it was, validity included.
    ExpectBaseline(db, path, true);
}

void TestClassifierDatabase::saveWriteFailureKeepsOldFile() {
    QTemporaryDir dir;
    // Word length 5 needs 4^5 = 1024 values per item, each ":-20" four bytes long, so one item
    // line is a little over 4 KB.
    const QByteArray old = "%WORD_LENGTH:5\n" + Uniform("first", 1024);
    const QString path = WriteFile(dir, QStringLiteral("db.txt"), old);
    ClassifierDatabase db;
    db.ReadDatabase(path);
    // Together with the 24 copies appended next, the one loaded item makes 25 lines of about 4 KB
    // each.
    QVERIFY(db.IsValid());
    // About 100 KB to write against a limit of 16 KB.
    for (int i = 0; i < 24; ++i) db.items.append(db.items[0]);

    MessageLog log(&db);
    bool saved = true;
    {
        // The limit object is destroyed at the closing brace, before the checks below read files.
        FileSizeLimit limit(16 * 1024);
        saved = db.SaveDatabase();
    }
    QVERIFY(!saved);
    const QStringList user = log.User();
    QCOMPARE(user.size(), 2);
    QCOMPARE(user[0], QStringLiteral("Saving updated database..."));
    // Only the "ERROR: " start is fixed, since the text after it depends on where the write fails.
    QVERIFY2(user[1].startsWith(QStringLiteral("ERROR: ")), qPrintable(user[1]));
    // The failed write must leave the old file byte for byte, with no partly written file beside
    // it.
    QCOMPARE(ReadFile(path), old);
    QCOMPARE(DirEntries(dir), QStringList({QStringLiteral("db.txt")}));
    // The 24 appended items stay in memory after the failed save.
    QCOMPARE(db.items.size(), 25);
}

void TestClassifierDatabase::createFromTwoFiles() {
    QTemporaryDir dir;
    const QString a =
        WriteFile(dir, QStringLiteral("a.fa"), ">a1\nACGTACGGTA\nCCAT\n>a2 second\nTTTTGGGA\n");
    const QString b = WriteFile(dir, QStringLiteral("b.fa"),
                                "notes\n>b1\nGATTACA\n>b2\nacgtnnacgt\n>b3\nCCCCCCGA");
    const QString path = dir.filePath(QStringLiteral("db.txt"));
    ClassifierDatabase db;
    MessageLog log(&db);
    db.CreateDatabase({a, b}, path, 3);

    // Status lines count files and written vectors from 1, unlike the 0-based loading progress.
    // The user message comes before the empty status.
    QCOMPARE(log.lines, QStringList({
                            QStringLiteral("S:Profiling sequences from file 1 of 2..."),
                            QStringLiteral("S:Profiling sequences from file 2 of 2..."),
                            QStringLiteral("S:Writing database vector 1 of 5..."),
                            QStringLiteral("S:Writing database vector 2 of 5..."),
                            QStringLiteral("S:Writing database vector 3 of 5..."),
                            QStringLiteral("S:Writing database vector 4 of 5..."),
                            QStringLiteral("S:Writing database vector 5 of 5..."),
                            QStringLiteral("U:Database successfully created (5 items)."),
                            QStringLiteral("S:"),
                        }));
    QVERIFY(db.IsValid());
    QCOMPARE(db.GetWordLength(), 3);
    QCOMPARE(db.GetFilename(), path);
    const QStringList names = {"a1", "a2 second", "b1", "b2", "b3"};
    QCOMPARE(db.items.size(), 5);
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(db.items[i].name, names[i]);
        QCOMPARE(db.items[i].vector.size(), 64);
    }

    const QByteArray content = ReadFile(path);
    QVERIFY(content.endsWith('\n'));
    // Dropping the final '\n' before splitting keeps an empty last piece out of the list, so 1
    // header line plus 5 items gives 6.
    const QList<QByteArray> lines = content.chopped(1).split('\n');
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], QByteArray("%WORD_LENGTH:3"));
    for (int i = 0; i < 5; ++i) {
        const QList<QByteArray> fields = lines[i + 1].split(':');
        // One name field plus 4^3 = 64 values. None of these names holds a colon, so splitting on
        // ':' gives exactly 65 fields.
        QCOMPARE(fields.size(), 1 + 64);
        QCOMPARE(QString::fromUtf8(fields[0]), names[i]);
    }
    // The created file is the text a save of the same database writes.
    QVERIFY(db.SaveDatabase());
    QCOMPARE(ReadFile(path), content);
}

void TestClassifierDatabase::createCountsUnopenableFiles() {
    QTemporaryDir dir;
    const QString a = WriteFile(dir, QStringLiteral("a.fa"), ">a\nACGTAC\n");
    const QString c = WriteFile(dir, QStringLiteral("c.fa"), ">c\nGGTTAC\n>d\nTTAC\n");
    ClassifierDatabase db;
    MessageLog log(&db);
    // The missing file sits in the middle. It still gets its "file 2 of 3" status, but no user
    // message and no item, which is why "c" is item 1.
    db.CreateDatabase({a, dir.filePath(QStringLiteral("missing.fa")), c},
                      dir.filePath(QStringLiteral("db.txt")), 2);
    QCOMPARE(log.Status().mid(0, 3),
             QStringList({QStringLiteral("Profiling sequences from file 1 of 3..."),
                          QStringLiteral("Profiling sequences from file 2 of 3..."),
                          QStringLiteral("Profiling sequences from file 3 of 3...")}));
    QCOMPARE(log.User(), QStringList({QStringLiteral("Database successfully created (3 items).")}));
    QCOMPARE(db.items.size(), 3);
    QCOMPARE(db.items[1].name, QStringLiteral("c"));
}

// reported says whether the file must draw the invalid FASTA message. An empty file is skipped
// silently, while each other row, whose file has bytes but no record, is reported.
void TestClassifierDatabase::createReportsInvalidFasta_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("reported");
    QTest::newRow("lines without '>'") << QByteArray("ACGT\nGGCC\nTTAA\n") << true;
    QTest::newRow("'>' as last character") << QByteArray("ACGT\n>") << true;
    QTest::newRow("empty file") << QByteArray() << false;
    // Not empty, though the text stream finds no character in it.
    QTest::newRow("only a byte order mark") << QByteArray("\xEF\xBB\xBF") << true;
    QTest::newRow("only a cut-short sequence") << QByteArray("\xC3") << true;
    QTest::newRow("only a CR") << QByteArray("\r") << true;
}

void TestClassifierDatabase::createReportsInvalidFasta() {
    QFETCH(QByteArray, content);
    QFETCH(bool, reported);
    QTemporaryDir dir;
    const QString bad = WriteFile(dir, QStringLiteral("bad.fa"), content);
    const QString good = WriteFile(dir, QStringLiteral("good.fa"), ">g\nACGTTT\n");
    ClassifierDatabase db;
    MessageLog log(&db);
    // good.fa follows bad.fa, which shows the run goes on past an invalid file and still creates
    // good.fa's record.
    db.CreateDatabase({bad, good}, dir.filePath(QStringLiteral("db.txt")), 2);
    QStringList expected;
    if (reported) expected << QStringLiteral("ERROR: Invalid Fasta file.");
    expected << QStringLiteral("Database successfully created (1 items).");
    QCOMPARE(log.User(), expected);
    if (reported) {
        // Reported after that file, before the next file is profiled.
        QCOMPARE(
            log.lines.indexOf(QStringLiteral("U:ERROR: Invalid Fasta file.")),
            log.lines.indexOf(QStringLiteral("S:Profiling sequences from file 2 of 2...")) - 1);
    }
    QVERIFY(db.IsValid());
    QCOMPARE(db.items.size(), 1);
    QCOMPARE(db.items[0].name, QStringLiteral("g"));
}

void TestClassifierDatabase::createWithoutRecords() {
    QTemporaryDir dir;
    const QString empty = WriteFile(dir, QStringLiteral("empty.fa"), "");
    const QString path = dir.filePath(QStringLiteral("db.txt"));
    ClassifierDatabase db;
    MessageLog log(&db);
    // Neither input yields a record: the empty file is skipped silently, and the missing one is
    // only counted.
    db.CreateDatabase({empty, dir.filePath(QStringLiteral("missing.fa"))}, path, 7);
    // The file is still written: just the header, with the requested word length 7.
    QCOMPARE(ReadFile(path), QByteArray("%WORD_LENGTH:7\n"));
    QCOMPARE(log.User(), QStringList({QStringLiteral("Database successfully created (0 items).")}));
    QVERIFY(db.IsValid());
    QVERIFY(db.items.isEmpty());
    QCOMPARE(db.GetWordLength(), 7);
}

// target is a path inside the temporary folder. loadFirst chooses whether a baseline is loaded
// beforehand, to show that a create that cannot open its target changes nothing in memory.
void TestClassifierDatabase::createCannotOpenKeepsDatabase_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("loadFirst");
    QTest::newRow("missing folder, loaded") << QStringLiteral("nowhere/db.txt") << true;
    QTest::newRow("target is a folder, loaded") << QStringLiteral("folder") << true;
    QTest::newRow("missing folder, nothing loaded") << QStringLiteral("nowhere/db.txt") << false;
}

void TestClassifierDatabase::createCannotOpenKeepsDatabase() {
    QFETCH(QString, target);
    QFETCH(bool, loadFirst);
    QTemporaryDir dir;
    // The "folder" row needs this directory as its target.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString baseline = WriteBaseline(dir);
    const QString fasta = WriteFile(dir, QStringLiteral("in.fa"), ">x\nACGTACGT\n");
    ClassifierDatabase db;
    if (loadFirst) db.ReadDatabase(baseline);

    MessageLog log(&db);
    db.CreateDatabase({fasta}, dir.filePath(target), 7);
    // The log holds this message and nothing else, not even a profiling status.
    QCOMPARE(log.lines,
             QStringList({QStringLiteral("U:ERROR: Could not open file to create database.")}));
    if (loadFirst) {
        ExpectBaseline(db, baseline, true);
    } else {
        QVERIFY(!db.IsValid());
        QVERIFY(db.items.isEmpty());
        QCOMPARE(db.GetWordLength(), -1);
    }
}

void TestClassifierDatabase::createWriteFailureKeepsDatabase() {
    QTemporaryDir dir;
    const QString baseline = WriteBaseline(dir);
    const QByteArray old = ReadFile(baseline);
    QByteArray fasta;
    // 30 records of 16 bases each, named r0 to r29.
    for (int i = 0; i < 30; ++i) fasta += ">r" + QByteArray::number(i) + "\nACGTTGCAGGCATTAC\n";
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), fasta);
    ClassifierDatabase db;
    db.ReadDatabase(baseline);

    MessageLog log(&db);
    {
        // 30 items of 1024 values each are far more than 32 KB.
        FileSizeLimit limit(32 * 1024);
        // The target is the loaded baseline's own file, so a failed write must leave both that
        // file and the loaded database untouched.
        db.CreateDatabase({in}, baseline, 5);
    }
    const QStringList user = log.User();
    QCOMPARE(user.size(), 1);
    QVERIFY2(user[0].startsWith(QStringLiteral("ERROR: ")), qPrintable(user[0]));
    // The success message must not appear once the write has failed.
    QVERIFY(!log.lines.contains(QStringLiteral("U:Database successfully created (30 items).")));
    // The last status message is empty, so no "Writing database vector" text stays shown after the
    // failure.
    QCOMPARE(log.Status().last(), QString());
    ExpectBaseline(db, baseline, true);
    QCOMPARE(ReadFile(baseline), old);
    // No temporary or partial file is left beside the two inputs.
    QCOMPARE(DirEntries(dir),
             QStringList({QStringLiteral("baseline.txt"), QStringLiteral("in.fa")}));
}

void TestClassifierDatabase::addSameFileTwice_data() {
    // oneRequest chooses between one AddItems call that names the file twice and two calls that
    // name it once each. Both must give the same five items.
    QTest::addColumn<bool>("oneRequest");
    QTest::newRow("one request") << true;
    QTest::newRow("two requests") << false;
}

void TestClassifierDatabase::addSameFileTwice() {
    QFETCH(bool, oneRequest);
    QTemporaryDir dir;
    const QString fasta = WriteFile(dir, QStringLiteral("in.fa"), ">p\nACGTAC\n>q\nGGATCC\n");
    const QString path =
        WriteFile(dir, QStringLiteral("db.txt"), "%WORD_LENGTH:2\n" + Uniform("base", 16));
    ClassifierDatabase db;
    db.ReadDatabase(path);
    QVERIFY(db.IsValid());

    MessageLog log(&db);
    if (oneRequest) {
        // One call profiles both files, reports the total of 4, and then saves once to the loaded
        // file.
        db.AddItems({fasta, fasta});
        QCOMPARE(log.lines, QStringList({
                                QStringLiteral("U:Adding new items to the database..."),
                                QStringLiteral("S:Adding sequences from file 1 of 2..."),
                                QStringLiteral("S:Adding sequences from file 2 of 2..."),
                                QStringLiteral("S:"),
                                QStringLiteral("U:Added 4 items to the database."),
                                QStringLiteral("U:Saving updated database..."),
                                QStringLiteral("U:Database successfully updated."),
                            }));
    } else {
        db.AddItems({fasta});
        db.AddItems({fasta});
        // Each call saves on its own and reports 2 items, so the message appears twice.
        QCOMPARE(log.User().count(QStringLiteral("Added 2 items to the database.")), 2);
    }
    // Records are appended after the existing item in file order, and duplicate names are kept.
    const QStringList names = {"base", "p", "q", "p", "q"};
    QCOMPARE(db.items.size(), 5);
    for (int i = 0; i < 5; ++i) QCOMPARE(db.items[i].name, names[i]);
    QVERIFY(db.IsValid());
    QCOMPARE(db.GetFilename(), path);

    ClassifierDatabase reloaded;
    reloaded.ReadDatabase(path);
    QCOMPARE(reloaded.items.size(), 5);
    for (int i = 0; i < 5; ++i) QCOMPARE(reloaded.items[i].name, names[i]);
    // The same record profiled twice gives identical vectors, here for the two copies of "p".
    QCOMPARE(reloaded.items[1].vector, reloaded.items[3].vector);
}

void TestClassifierDatabase::addWithoutRecordsStillSaves() {
    QTemporaryDir dir;
    const QString empty = WriteFile(dir, QStringLiteral("empty.fa"), "");
    // Plain lines with no '>' record: unlike the empty file, this one draws the invalid FASTA
    // message.
    const QString noRecord = WriteFile(dir, QStringLiteral("plain.txt"), "ACGT\nACGT\n");
    const QString path =
        WriteFile(dir, QStringLiteral("db.txt"), "%WORD_LENGTH:2\n" + Uniform("base", 16));
    ClassifierDatabase db;
    db.ReadDatabase(path);
    // Removed after the load: whatever stands there afterwards was written by the save.
    QVERIFY(QFile::remove(path));

    MessageLog log(&db);
    // Three inputs give no item: the empty file is skipped, the plain text is reported, and the
    // missing file passes silently. AddItems still saves.
    db.AddItems({empty, noRecord, dir.filePath(QStringLiteral("missing.fa"))});
    QCOMPARE(log.User(), QStringList({
                             QStringLiteral("Adding new items to the database..."),
                             QStringLiteral("ERROR: Invalid Fasta file."),
                             QStringLiteral("Added 0 items to the database."),
                             QStringLiteral("Saving updated database..."),
                             QStringLiteral("Database successfully updated."),
                         }));
    QCOMPARE(db.items.size(), 1);
    // The save rewrites the file from memory: the header and the one loaded item.
    QCOMPARE(ReadFile(path), QByteArray("%WORD_LENGTH:2\n" + Uniform("base", 16)));
}

void TestClassifierDatabase::addKeepsItemsWhenSaveFails() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    const QString fasta = WriteFile(dir, QStringLiteral("in.fa"), ">p\nACGTAC\n");
    const QString path =
        WriteFile(dir, QStringLiteral("sub/db.txt"), "%WORD_LENGTH:2\n" + Uniform("base", 16));
    ClassifierDatabase db;
    db.ReadDatabase(path);
    // Removing the folder makes the save that AddItems runs fail to open the file.
    QVERIFY(QDir(dir.filePath(QStringLiteral("sub"))).removeRecursively());

    MessageLog log(&db);
    db.AddItems({fasta});
    // The adding succeeds before the save fails, so the error comes last.
    QCOMPARE(log.User(), QStringList({
                             QStringLiteral("Adding new items to the database..."),
                             QStringLiteral("Added 1 items to the database."),
                             QStringLiteral("Saving updated database..."),
                             QStringLiteral("ERROR: Could not open database file for updating."),
                         }));
    // The new item stays in memory, and the database stays valid despite the failed save.
    QCOMPARE(db.items.size(), 2);
    QCOMPARE(db.items[1].name, QStringLiteral("p"));
    QVERIFY(db.IsValid());
}

void TestClassifierDatabase::updateFromWorkedExampleCounts() {
    QTemporaryDir dir;
    // Both items hold the same values, so a change to item 1 alone shows that the index is
    // honoured.
    const QString path =
        WriteFile(dir, QStringLiteral("db.txt"),
                  "%WORD_LENGTH:2\n" + Uniform("other", 16, "-1") + Uniform("sample", 16, "-1"));
    ClassifierDatabase db;
    db.ReadDatabase(path);
    QVERIFY(db.IsValid());
    double counts[16];
    // UpdateItemVector writes into the array it is given, so a copy is passed and kWorkedCounts
    // stays unchanged for other cases.
    std::copy(std::begin(kWorkedCounts), std::end(kWorkedCounts), counts);

    QSignalSpy user(&db, &ClassifierDatabase::AlertUser);
    QSignalSpy status(&db, &ClassifierDatabase::AlertStatus);
    // Index 1 is "sample", the file's second item line.
    db.UpdateItemVector(1, counts);
    // The update sends no user or status message.
    QCOMPARE(user.count() + status.count(), 0);
    // The array now holds the profile, the very values stored into the item.
    QCOMPARE(db.items[1].vector, QList<double>(std::begin(counts), std::end(counts)));
    QCOMPARE(db.items[0].vector, QList<double>(16, -1.0));
    QCOMPARE(db.items[1].name, QStringLiteral("sample"));
    // The file changes only at the next save.
    QCOMPARE(ReadFile(path), QByteArray("%WORD_LENGTH:2\n" + Uniform("other", 16, "-1") +
                                        Uniform("sample", 16, "-1")));
    QVERIFY(db.SaveDatabase());
    // After the save, item 1's line is exactly kWorkedExample, so the counts 3, 1, 0, 4 profile to
    // -11.8877, -23.9725, -20, -8.72323, and so on.
    QCOMPARE(ReadFile(path),
             QByteArray("%WORD_LENGTH:2\n" + Uniform("other", 16, "-1") + kWorkedExample + "\n"));
}

void TestClassifierDatabase::updateOnZeros() {
    QTemporaryDir dir;
    ClassifierDatabase db;
    db.ReadDatabase(
        WriteFile(dir, QStringLiteral("db.txt"), "%WORD_LENGTH:3\n" + Uniform("a", 64, "-1")));
    QVERIFY(db.IsValid());
    // 64 zeros, one per word of length 3.
    std::vector<double> zeros(64, 0.0);
    db.UpdateItemVector(0, zeros.data());
    // With no counts at all, every value becomes -20, the same value a count of 0 gets in the
    // worked example.
    QCOMPARE(db.items[0].vector, QList<double>(64, -20.0));
    // The passed array is overwritten with the same profile.
    QCOMPARE(zeros, std::vector<double>(64, -20.0));
}

void TestClassifierDatabase::updateShortVectorAndBadIndex() {
    QTemporaryDir dir;
    ClassifierDatabase db;
    db.ReadDatabase(
        WriteFile(dir, QStringLiteral("db.txt"),
                  "%WORD_LENGTH:2\n" + Uniform("a", 16, "-1") + Uniform("b", 16, "-1")));
    QVERIFY(db.IsValid());
    // A vector shorter than 4^k takes only as many values as it holds.
    db.items[0].vector.resize(5);
    // squeeze drops spare capacity, so the item's storage holds only its five values.
    db.items[0].vector.squeeze();
    std::vector<double> counts(16, 0.0);
    // The counts array has 16 entries, but only the item's 5 values are written; each comes from a
    // zero count, so each becomes -20.
    db.UpdateItemVector(0, counts.data());
    QCOMPARE(db.items[0].vector, QList<double>(5, -20.0));
    // The other item keeps its values.
    QCOMPARE(db.items[1].vector, QList<double>(16, -1.0));

    // An index outside the list changes no item.
    std::vector<double> more(16, 0.0);
    // Index 2 equals items.size() and -1 lies below 0; neither call changes an item.
    db.UpdateItemVector(2, more.data());
    db.UpdateItemVector(-1, more.data());
    QCOMPARE(db.items.size(), 2);
    QCOMPARE(db.items[1].vector, QList<double>(16, -1.0));
}

// QTEST_GUILESS_MAIN runs all the slots under a QCoreApplication. The moc include supplies the
// meta-object code that the Q_OBJECT class needs, since the class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestClassifierDatabase)
#include "tst_classifierdatabase.moc"
