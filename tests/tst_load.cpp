#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <charconv>

#include "binningpipeline.h"
#include "classifierdatabase.h"
#include "fifofeeder.h"
#include "fragmentclassifier.h"
#include "testfiles.h"
#include "testsupport.h"

namespace {

QByteArray RandomBases(QRandomGenerator* rng, int n) {
    QByteArray bases(n, 'A');
    for (char& c : bases) c = "ACGT"[rng->bounded(4)];
    return bases;
}

// Reads of 150 bases cut from a pool of random sequence, headers ">r<n>", until
// `total` bytes have been produced. Nothing is stored: the input is generated as
// the engine reads it.
class ReadSource {
public:
    explicit ReadSource(qint64 total) : total(total) {
        QRandomGenerator rng(42);
        pool = RandomBases(&rng, 1 << 20);
    }
    bool Next(QByteArray* chunk) {
        chunk->reserve(1 << 20);
        char number[24];
        while (chunk->size() < (1 << 20) - 200 && produced + chunk->size() < total) {
            const char* end = std::to_chars(number, number + sizeof number, records).ptr;
            chunk->append(">r", 2);
            chunk->append(number, end - number);
            chunk->append('\n');
            chunk->append(pool.constData() + offset, 150);
            chunk->append('\n');
            offset = (offset + 997) % (pool.size() - 150);
            ++records;
        }
        produced += chunk->size();
        if (produced - lastSample >= (qint64(256) << 20)) {
            lastSample = produced;
            samplesKb.append(StatusKb("VmRSS:"));
        }
        return produced < total;
    }
    qint64 records = 0;
    QList<qint64> samplesKb;  // resident memory every 256 MB of input

private:
    qint64 total;
    qint64 produced = 0;
    qint64 lastSample = 0;
    QByteArray pool;
    int offset = 0;
};

// Lines of a file, counted in blocks without holding it.
qint64 CountLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    std::vector<char> block(1 << 20);
    qint64 lines = 0;
    for (qint64 n; (n = file.read(block.data(), qint64(block.size()))) > 0;)
        lines += std::count(block.data(), block.data() + n, '\n');
    return lines;
}

}  // namespace

class TestLoad : public QObject {
    Q_OBJECT

private slots:
    void memoryFlatOverFiveGigabytes();
    void longRecordsAtWordLength12OnManyThreads();

private:
    struct Run {
        qint64 peakKb = 0;
        qint64 records = 0;
        QList<qint64> samplesKb;
    };
    Run Bin(const ClassifierDatabase& db, const QTemporaryDir& dir, qint64 bytes);
};

TestLoad::Run TestLoad::Bin(const ClassifierDatabase& db, const QTemporaryDir& dir, qint64 bytes) {
    Run run;
    const QString in = dir.filePath(QStringLiteral("reads.fa"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QFile::remove(in);
    ReadSource source(bytes);
    {
        FifoFeeder feeder(in, [&source](QByteArray* chunk) { return source.Next(chunk); });
        if (!feeder.Created()) return run;
        ResetPeak();
        FragmentClassifier classifier;
        const bool ok = classifier.BinFragments(db, {in}, out, 100);
        run.peakKb = StatusKb("VmHWM:");
        feeder.Finish();
        if (!ok || !feeder.Complete()) return run;
    }
    run.records = source.records;
    run.samplesKb = source.samplesKb;
    // Line 1, then two lines per record.
    if (CountLines(out) != 1 + 2 * source.records) run.records = -1;
    QFile::remove(out);
    return run;
}

void TestLoad::memoryFlatOverFiveGigabytes() {
    QTemporaryDir dir(QStringLiteral("/tmp/tavlen-load-XXXXXX"));
    QVERIFY(dir.isValid());
    // 25 reference items of word length 7, profiled from random genomes.
    QRandomGenerator rng(7);
    QByteArray reference;
    for (int i = 0; i < 25; ++i)
        reference += ">g" + QByteArray::number(i) + "\n" + RandomBases(&rng, 20000) + "\n";
    const QString dbPath = dir.filePath(QStringLiteral("db.txt"));
    ClassifierDatabase db;
    db.CreateDatabase({WriteFile(dir, QStringLiteral("ref.fa"), reference)}, dbPath, 7);
    QVERIFY(db.IsValid());
    QCOMPARE(db.items.size(), 25);

    // Memory must not grow with the input: the peak over 5 GB stays within 10% of
    // the resident memory once the first 256 MB have been read (by then every
    // batch in flight and every thread's scratch has been filled once).
    const Run large = Bin(db, dir, qint64(5) << 30);
    QVERIFY2(large.records > 0, "the results file does not hold two lines per record");
    QVERIFY(!large.samplesKb.isEmpty());
    QStringList samples;
    for (const qint64 kb : large.samplesKb) samples << QString::number(kb / 1024);
    qInfo("peak over 5 GB: %lld MiB; %lld records; RSS every 256 MB: %s", large.peakKb / 1024,
          large.records, qPrintable(samples.join(QLatin1Char(' '))));
    const qint64 settledKb = large.samplesKb.first();
    QVERIFY2(large.peakKb <= settledKb + settledKb / 10,
             qPrintable(QStringLiteral("peak %1 KiB against %2 KiB after 256 MB")
                            .arg(large.peakKb)
                            .arg(settledKb)));
}

// Each long record leaves a profile of millions of entries at k = 12 (4^12 words).
// However many threads, only a bounded number of them may be held at a time, and
// the estimate that refuses a job must cover what a pass takes.
void TestLoad::longRecordsAtWordLength12OnManyThreads() {
    QTemporaryDir dir(QStringLiteral("/tmp/tavlen-load-XXXXXX"));
    QVERIFY(dir.isValid());
    QRandomGenerator rng(12);
    const QByteArray reference = ">g\n" + RandomBases(&rng, 50000) + "\n";
    ClassifierDatabase db;
    db.CreateDatabase({WriteFile(dir, QStringLiteral("ref.fa"), reference)},
                      dir.filePath(QStringLiteral("db.txt")), 12);
    QVERIFY(db.IsValid());
    QByteArray reads;
    for (int r = 0; r < 12; ++r)
        reads += ">r" + QByteArray::number(r) + "\n" + RandomBases(&rng, 4 << 20) + "\n";
    const QString in = WriteFile(dir, QStringLiteral("long.fa"), reads);
    reads.clear();
    const QString out = dir.filePath(QStringLiteral("out.txt"));

    qint64 peakKb[2] = {0, 0};
    QByteArray results[2];
    const int threads[2] = {1, 8};
    for (int i = 0; i < 2; ++i) {
        FragmentClassifier classifier;
        classifier.SetThreadCount(threads[i]);
        QVERIFY(ResetPeak());
        const qint64 loadedKb = StatusKb("VmRSS:");
        QVERIFY(classifier.BinFragments(db, {in}, out, 100));
        peakKb[i] = StatusKb("VmHWM:") - loadedKb;
        results[i] = ReadFile(out);
        const qint64 needKb = BinningPipeline::MemoryNeed(1, 12, threads[i]) / 1024;
        QVERIFY2(peakKb[i] <= needKb, qPrintable(QStringLiteral("%1 threads: pass took %2 KiB, "
                                                                "estimate %3 KiB")
                                                     .arg(threads[i])
                                                     .arg(peakKb[i])
                                                     .arg(needKb)));
    }
    QCOMPARE(results[1], results[0]);
    QCOMPARE(results[0].count('\n'), 1 + 2 * 12);
    qInfo("pass peak over the database: %lld MiB on 1 thread, %lld MiB on 8", peakKb[0] / 1024,
          peakKb[1] / 1024);
    QVERIFY2(peakKb[1] <= peakKb[0] * 3 / 2 + 8 * 4096,
             qPrintable(QStringLiteral("%1 KiB on 8 threads against %2 KiB on 1")
                            .arg(peakKb[1])
                            .arg(peakKb[0])));
}

QTEST_GUILESS_MAIN(TestLoad)
#include "tst_load.moc"
