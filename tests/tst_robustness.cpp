#include <sys/resource.h>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

#include "binningpipeline.h"
#include "classifierdatabase.h"
#include "fifofeeder.h"
#include "fragmentclassifier.h"
#include "refinementarrays.h"
#include "testfiles.h"
#include "testsupport.h"

namespace {

QByteArray ItemLine(const QByteArray& name, const QList<double>& vector) {
    QByteArray line = name;
    for (const double v : vector) line += ':' + QByteArray::number(v, 'g', 17);
    return line + '\n';
}

// Word length 2. "a" scores a run of A (words AA, TT) at -1 per word and a run of
// G (GG, CC) at -500 per word, so a record AA gets margin 1 and GGG margin 1000;
// "b" scores everything lower, and every record bins to "a".
QByteArray TwoItems() {
    QList<double> a(16, -2000.0), b(16, -3000.0);
    a[0] = -1.0;
    a[15] = 0.0;
    a[5] = -500.0;
    a[10] = 0.0;
    return "%WORD_LENGTH:2\n" + ItemLine("a", a) + ItemLine("b", b);
}

QStringList DirEntries(const QString& path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

QList<QByteArray> Lines(const QByteArray& text) {
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// The headers of a FASTA text as the reader gives them (a leading byte order mark
// and every CR dropped, a '>' that another byte follows begins a record, its header
// runs to the line's end), decoded as text inside a file and re-encoded as the
// results file writes them.
QList<QByteArray> Headers(QByteArray text) {
    if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);
    text.replace('\r', QByteArray());
    QList<QByteArray> headers;
    qsizetype pos = text.indexOf('>');
    if (pos < 0) return headers;
    ++pos;
    while (pos < text.size()) {
        qsizetype eol = text.indexOf('\n', pos);
        if (eol < 0) eol = text.size();
        // Behind another character a U+FEFF is no byte order mark to skip.
        headers << QString::fromUtf8(">" + text.mid(pos, eol - pos)).mid(1).toUtf8();
        const qsizetype next = text.indexOf('>', eol);
        if (next < 0) break;
        pos = next + 1;
    }
    return headers;
}

}  // namespace

class TestRobustness : public QObject {
    Q_OBJECT

private slots:
    void fullDisk_data();
    void fullDisk();
    void inputsChangeDuringJob_data();
    void inputsChangeDuringJob();
    void databaseTruncatedWhileLoading();
    void oddBytesBinned_data();
    void oddBytesBinned();
    void hugeRecordInBoundedMemory();
    void longWordsBinnedInMemoryOfTheDatabase_data();
    void longWordsBinnedInMemoryOfTheDatabase();
};

void TestRobustness::fullDisk_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("limit");         // bytes a file may hold
    QTest::addColumn<QStringList>("left");  // the folder afterwards
    // 3000 records: a plain results file of 15 KB, a temporary file of 27 KB and a
    // final results file of 39 KB (almost all "(unknown)"), a database of 400 KB
    // after adding them.
    const QString db = QStringLiteral("db.txt"), in = QStringLiteral("in.fa");
    const QString out = QStringLiteral("out.txt"), temp = QStringLiteral("out.txt.temp");
    QTest::newRow("add") << "add" << 8 * 1024 << QStringList{db, in, out};
    QTest::newRow("binning pass at 100") << "bin100" << 8 * 1024 << QStringList{db, in};
    QTest::newRow("binning pass at 50") << "bin50" << 16 * 1024 << QStringList{db, in, out};
    QTest::newRow("threshold pass") << "bin1" << 32 * 1024 << QStringList{db, in, temp};
    QTest::newRow("refinement pass") << "refine" << 8 * 1024 << QStringList{db, in};
}

void TestRobustness::fullDisk() {
    QFETCH(QString, operation);
    QFETCH(int, limit);
    QFETCH(QStringList, left);
    QTemporaryDir dir;
    const QByteArray dbText = TwoItems();
    const QString dbPath = WriteFile(dir, QStringLiteral("db.txt"), dbText);
    QByteArray fasta = ">top\nGGG\n";
    for (int i = 0; i < 2999; ++i) fasta += ">h\nAA\n";
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), fasta);
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    WriteFile(dir, QStringLiteral("out.txt"), "OLD\n");
    ClassifierDatabase db;
    db.ReadDatabase(dbPath);
    QVERIFY(db.IsValid());
    const QList<DatabaseItem> before = db.items;

    FragmentClassifier classifier;
    MessageLog log;
    log.Watch(&db);
    log.Watch(&classifier);
    RefinementArrays arrays;
    QVERIFY(arrays.Allocate(db.items.size(), 2));
    bool result = false;
    {
        FileSizeLimit full{rlim_t(limit)};
        if (operation == QLatin1String("add")) db.AddItems({in});
        if (operation.startsWith(QLatin1String("bin")))
            result = classifier.BinFragments(db, {in}, out, operation.mid(3).toInt());
        if (operation == QLatin1String("refine"))
            result = classifier.BinAndRefine(db, {in}, out, &arrays);
    }

    // Reported, and nothing after the report claims success.
    const QStringList user = log.User();
    const int error = log.FirstError();
    QVERIFY2(error >= 0, qPrintable(user.join(QLatin1Char('|'))));
    for (const QString& m : user.mid(error)) {
        QVERIFY2(m != QLatin1String("Database successfully updated.") &&
                     m != QLatin1String("Processing complete!"),
                 qPrintable(user.join(QLatin1Char('|'))));
    }
    // The database file is the old one, byte for byte; no partial file stands
    // (an unfinished results file is removed) and no save leaves a stray file.
    QCOMPARE(ReadFile(dbPath), dbText);
    QCOMPARE(DirEntries(dir.path()), left);
    if (operation == QLatin1String("add")) {
        // The new items stay in memory, so that a later save can still write them.
        QCOMPARE(db.items.size(), 2 + 3000);
        QVERIFY(db.IsValid());
        return;
    }
    // The database in memory is unchanged too (a refinement pass stops before its update).
    QCOMPARE(db.items.size(), before.size());
    for (qsizetype i = 0; i < before.size(); ++i) QCOMPARE(db.items[i].vector, before[i].vector);
    if (operation == QLatin1String("bin50")) {
        // Below 100 the binning pass never opens the results file.
        QVERIFY(!result);
        QCOMPARE(ReadFile(out), QByteArray("OLD\n"));
    } else if (operation == QLatin1String("bin1")) {
        // The binning pass went through; the threshold pass failed after it. No
        // truncated results file stands, and the temporary file is whole.
        QVERIFY(result);
        QCOMPARE(user.mid(error - 1, 1), QStringList{QStringLiteral("Processing complete!")});
        QVERIFY(!QFileInfo::exists(out));
        QCOMPARE(Lines(ReadFile(out + ".temp")).size(), 1 + 4 * 3000);
    } else {
        QVERIFY(!result);
    }
}

void TestRobustness::inputsChangeDuringJob_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("change");
    QTest::newRow("bin at 100, second file removed") << "bin100"
                                                     << "remove";
    QTest::newRow("bin at 50, second file becomes a folder") << "bin50"
                                                             << "folder";
    QTest::newRow("create, second file removed") << "create"
                                                 << "remove";
    QTest::newRow("add, second file becomes a folder") << "add"
                                                       << "folder";
    QTest::newRow("refine, second file removed") << "refine"
                                                 << "remove";
}

void TestRobustness::inputsChangeDuringJob() {
    // The files were chosen and exist when the job starts; the second one goes away
    // while the first is read. It then counts as a file that cannot be opened: no
    // message, no record of it, the other files as usual.
    QFETCH(QString, operation);
    QFETCH(QString, change);
    QTemporaryDir dir;
    const QString dbPath = WriteFile(dir, QStringLiteral("db.txt"), TwoItems());
    const QString f1 = WriteFile(dir, QStringLiteral("f1.fa"), ">p1\nAAAA\n>p2\nGGG\n");
    const QString f2 = WriteFile(dir, QStringLiteral("f2.fa"), ">q1\nAAAA\n");
    const QString f3 = WriteFile(dir, QStringLiteral("f3.fa"), ">s1\nGGGG\n");
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    ClassifierDatabase db;
    db.ReadDatabase(dbPath);
    QVERIFY(db.IsValid());
    FragmentClassifier classifier;
    classifier.SetStatusInterval(0);
    MessageLog log;
    log.Watch(&db);
    log.Watch(&classifier);
    bool changed = false;
    log.hook = [&](const QString& status) {
        if (changed || !status.contains(QLatin1String("file 1"))) return;
        changed = true;
        QVERIFY(QFile::remove(f2));
        if (change == QLatin1String("folder")) QVERIFY(QDir().mkdir(f2));
    };
    RefinementArrays arrays;
    QVERIFY(arrays.Allocate(db.items.size(), 2));

    const QStringList files = {f1, f2, f3};
    if (operation == QLatin1String("create")) {
        db.CreateDatabase(files, dbPath, 2);
    } else if (operation == QLatin1String("add")) {
        db.AddItems(files);
    } else if (operation == QLatin1String("refine")) {
        QVERIFY(classifier.BinAndRefine(db, files, out, &arrays));
    } else {
        QVERIFY(classifier.BinFragments(db, files, out, operation.mid(3).toInt()));
    }
    QVERIFY(changed);
    QVERIFY2(log.FirstError() < 0, qPrintable(log.User().join(QLatin1Char('|'))));
    QStringList names;
    if (operation == QLatin1String("create") || operation == QLatin1String("add")) {
        for (const DatabaseItem& item : db.items) names << item.name;
        const QStringList expected = {QStringLiteral("p1"), QStringLiteral("p2"),
                                      QStringLiteral("s1")};
        const QStringList kept = {QStringLiteral("a"), QStringLiteral("b")};
        QCOMPARE(names, operation == QLatin1String("add") ? kept + expected : expected);
        ClassifierDatabase reloaded;
        reloaded.ReadDatabase(dbPath);
        QCOMPARE(reloaded.items.size(), db.items.size());
    } else {
        // Margins 3, 1000 and 1500, all binned to "a": at 50 the first is too weak.
        const QByteArray first = operation == QLatin1String("bin50") ? "(unknown)" : "a";
        QCOMPARE(ReadFile(out), "%WORD_LENGTH:2\n>p1\n" + first + "\n>p2\na\n>s1\na\n");
        QVERIFY(log.User().contains(QStringLiteral("Processing complete!")));
    }
}

void TestRobustness::databaseTruncatedWhileLoading() {
    // Cut to a fraction while the first items are read: the load either read the
    // whole file before the cut or refuses it; no item with part of its values.
    QTemporaryDir dir;
    QByteArray text = "%WORD_LENGTH:3\n";
    QList<double> values(64);
    for (int i = 0; i < 64; ++i) values[i] = -1.0 - i / 7.0;
    for (int i = 0; i < 5000; ++i) text += ItemLine("item" + QByteArray::number(i), values);
    const QString path = WriteFile(dir, QStringLiteral("db.txt"), text);
    ClassifierDatabase db;
    MessageLog log;
    log.Watch(&db);
    bool cut = false;
    log.hook = [&](const QString&) {
        if (cut) return;
        cut = true;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.resize(20000));
    };
    db.ReadDatabase(path);
    QVERIFY(cut);
    if (db.IsValid()) {
        QCOMPARE(db.items.size(), 5000);
    } else {
        QVERIFY(db.items.isEmpty());
        QCOMPARE(log.User().size(), 1);
        QVERIFY2(log.User()[0].startsWith(QLatin1String("ERROR: ")), qPrintable(log.User()[0]));
    }
    for (const DatabaseItem& item : db.items) QCOMPARE(item.vector.size(), 64);
}

void TestRobustness::oddBytesBinned_data() {
    QTest::addColumn<QByteArray>("content");
    QRandomGenerator rng(6);
    QByteArray garbage(4 << 20, '\0');
    for (char& c : garbage) c = char(rng.bounded(256));
    QTest::newRow("binary garbage") << garbage;
    static const char nul[] = ">n\0ul\nAA\0AA\0\0\n>\0\n\0GGG\0\n>end\n\0";
    QTest::newRow("NUL bytes") << QByteArray(nul, sizeof nul - 1);
    QByteArray longHeader = ">" + QByteArray(10 << 20, 'h') + "\nAAAA\n>next\nGGG\n";
    QTest::newRow("header line of 10 MB") << longHeader;
    QByteArray mixed;
    for (int i = 0; i < 20000; ++i)
        mixed += ">\xff\xfe" + QByteArray::number(i) +
                 "\r\n\x01\x7f"
                 "AcGt\n";
    QTest::newRow("invalid UTF-8 and control bytes") << mixed;
    QByteArray marks = "\xEF\xBB\xBF";
    for (int i = 0; i < 20000; ++i)
        marks += ">\xEF\xBB\xBF" + QByteArray::number(i) + (i % 2 ? "\xEF\xBB\xBF" : "\xC3") +
                 "\r\nAcGt\n";
    QTest::newRow("U+FEFF opening headers") << marks;
}

void TestRobustness::oddBytesBinned() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    ClassifierDatabase db;
    db.ReadDatabase(WriteFile(dir, QStringLiteral("db.txt"), TwoItems()));
    QVERIFY(db.IsValid());
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), content);
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    for (const int threshold : {100, 50}) {
        FragmentClassifier classifier;
        MessageLog log;
        log.Watch(&classifier);
        QVERIFY(classifier.BinFragments(db, {in}, out, threshold));
        QCOMPARE(log.User(), QStringList({QStringLiteral("Binning DNA fragments..."),
                                          QStringLiteral("Processing complete!")}));
        // Line 1, then every record's header and an item name (or "(unknown)").
        const QList<QByteArray> lines = Lines(ReadFile(out));
        const QList<QByteArray> headers = Headers(content);
        QVERIFY(!headers.isEmpty());
        QCOMPARE(lines.size(), 1 + 2 * headers.size());
        QCOMPARE(lines[0], QByteArray("%WORD_LENGTH:2"));
        for (qsizetype r = 0; r < headers.size(); ++r) {
            QCOMPARE(lines[1 + 2 * r], ">" + headers[r]);
            const QByteArray& name = lines[2 + 2 * r];
            QVERIFY2(name == "a" || name == "b" || name == "(unknown)", name.left(40).constData());
        }
    }
}

void TestRobustness::hugeRecordInBoundedMemory() {
    // One record of 200 million bases on a single line, fed through a pipe: the
    // reader keeps the record's words, not its text.
    constexpr qint64 kBases = 200'000'000;
    constexpr qint64 kChunk = 1 << 20;
    QTemporaryDir dir;
    ClassifierDatabase db;
    db.ReadDatabase(WriteFile(dir, QStringLiteral("db.txt"), TwoItems()));
    QVERIFY(db.IsValid());
    const QString in = dir.filePath(QStringLiteral("huge.fa"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    qint64 sent = -1;
    const QByteArray block(kChunk, 'A');
    FifoFeeder feeder(in, [&](QByteArray* chunk) {
        if (sent < 0) {
            *chunk = ">huge\n";
            sent = 0;
            return true;
        }
        const qint64 n = std::min(kChunk, kBases - sent);
        *chunk = block.left(qsizetype(n));
        sent += n;
        if (sent < kBases) return true;
        *chunk += '\n';
        return false;
    });
    QVERIFY(feeder.Created());
    QVERIFY(ResetPeak());
    const qint64 startKb = StatusKb("VmRSS:");
    FragmentClassifier classifier;
    QVERIFY(classifier.BinFragments(db, {in}, out, 100));
    const qint64 peakKb = StatusKb("VmHWM:");
    feeder.Finish();
    QVERIFY(feeder.Complete());
    QCOMPARE(ReadFile(out), QByteArray("%WORD_LENGTH:2\n>huge\na\n"));
    qInfo("memory growth while binning 200 MB: %lld KiB", peakKb - startKb);
#ifdef TAVLEN_ASAN
    QSKIP("peak memory is not meaningful under AddressSanitizer");
#else
    // A tenth of the record's text; the engine's own buffers need far less.
    QVERIFY2(peakKb - startKb < kBases / 10 / 1024,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(peakKb - startKb)));
#endif
}

void TestRobustness::longWordsBinnedInMemoryOfTheDatabase_data() {
    QTest::addColumn<int>("items");
    QTest::addColumn<int>("threads");
    // One item: a word-major copy would be all padding. Nine: padded to whole tiles
    // of 32 it would be 3.6 times the database. Eight threads: counters of 4^k words
    // per thread would be four times a one-item database.
    QTest::newRow("one item, 8 threads") << 1 << 8;
    QTest::newRow("nine items, 2 threads") << 9 << 2;
}

void TestRobustness::longWordsBinnedInMemoryOfTheDatabase() {
    QFETCH(int, items);
    QFETCH(int, threads);
    constexpr int kWordLength = 10;
    constexpr qint64 kWords = qint64(1) << (2 * kWordLength);
    QTemporaryDir dir;
    QByteArray text = "%WORD_LENGTH:" + QByteArray::number(kWordLength) + "\n";
    for (int i = 0; i < items; ++i) {
        QByteArray values;
        values.reserve(kWords * 4);
        for (qint64 w = 0; w < kWords; ++w) values += w % (i + 2) ? ":-20" : ":-3";
        text += "item" + QByteArray::number(i) + values + "\n";
    }
    ClassifierDatabase db;
    db.ReadDatabase(WriteFile(dir, QStringLiteral("db.txt"), text));
    text.clear();
    text.squeeze();
    QVERIFY(db.IsValid());
    QRandomGenerator rng(10);
    QByteArray reads;
    for (int r = 0; r < 1000; ++r) {
        reads += ">r" + QByteArray::number(r) + "\n";
        for (int b = 0; b < 150; ++b) reads += "ACGT"[rng.bounded(4)];
        reads += '\n';
    }
    // Past WordCounter::kSortedBases: its words go through 4^k counters.
    reads += ">long\n" + QByteArray(20000, 'C') + "\n";
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), reads);
    const QString out = dir.filePath(QStringLiteral("out.txt"));

    const qint64 databaseBytes = items * kWords * qint64(sizeof(double));
    FragmentClassifier classifier;
    classifier.SetThreadCount(threads);
    QVERIFY(ResetPeak());
    const qint64 startKb = StatusKb("VmRSS:");
    QVERIFY(classifier.BinFragments(db, {in}, out, 100));
    const qint64 grownBytes = (StatusKb("VmHWM:") - startKb) * 1024;
    QCOMPARE(Lines(ReadFile(out)).size(), 1 + 2 * 1001);
    qInfo("database %lld MiB, memory growth while binning %lld MiB", databaseBytes >> 20,
          grownBytes >> 20);
#ifdef TAVLEN_ASAN
    QSKIP("peak memory is not meaningful under AddressSanitizer");
#else
    QVERIFY2(grownBytes < 2 * databaseBytes + (16 << 20),
             qPrintable(QStringLiteral("grew by %1 MiB").arg(grownBytes >> 20)));
    // The estimate a job is refused by must not fall short of what it takes.
    QVERIFY(grownBytes < BinningPipeline::MemoryNeed(items, kWordLength, threads));
#endif
}

QTEST_GUILESS_MAIN(TestRobustness)
#include "tst_robustness.moc"
