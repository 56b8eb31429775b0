#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

#include "binningpipeline.h"
#include "classifierdatabase.h"
#include "fragmentclassifier.h"
#include "realtext.h"
#include "refinementarrays.h"
#include "scoringmatrix.h"
#include "testfiles.h"
#include "textfilereader.h"

namespace {

QByteArray RandomBases(QRandomGenerator& rng, int n, const double* weights) {
    QByteArray bases;
    bases.reserve(n);
    for (int i = 0; i < n; ++i) {
        const double x = rng.generateDouble();
        const int c = x < weights[0] ? 0 : x < weights[1] ? 1 : x < weights[2] ? 2 : 3;
        bases += "ACGT"[c];
    }
    return bases;
}

// References of distinct composition, and reads from them: short and long ones,
// lower case, line breaks, non-ASCII headers and one record long enough to be
// counted while it is read.
struct Fixture {
    QTemporaryDir dir;
    QString reference;
    QStringList reads;

    Fixture() {
        QRandomGenerator rng(4242);
        const double weights[5][3] = {
            {0.4, 0.6, 0.8}, {0.1, 0.5, 0.6}, {0.25, 0.5, 0.75}, {0.2, 0.3, 0.9}, {0.3, 0.7, 0.8}};
        QList<QByteArray> genomes;
        QByteArray fasta;
        for (int g = 0; g < 5; ++g) {
            genomes << RandomBases(rng, 40000, weights[g]);
            fasta += ">genome " + QByteArray::number(g) + "\n" + genomes.last() + "\n";
        }
        reference = WriteFile(dir, "ref.fa", fasta);
        for (int f = 0; f < 2; ++f) {
            QByteArray text;
            for (int r = 0; r < 20000; ++r) {
                const QByteArray& genome = genomes[int(rng.bounded(5))];
                const int length = r % 97 == 0 ? 3000 : 40 + int(rng.bounded(200));
                QByteArray read = genome.mid(int(rng.bounded(genome.size() - length)), length);
                if (r % 5 == 0) read = read.toLower();
                if (r % 7 == 0) read.insert(read.size() / 2, "\nNN\r\n");
                text += ">read" + QByteArray::number(r) + (r % 11 == 0 ? " \xc3\xa9\xff" : "") +
                        "\n" + read + "\n";
            }
            if (f == 1) text += ">long\n" + RandomBases(rng, 3 << 20, weights[2]) + "\n";
            reads << WriteFile(dir, QString("reads%1.fa").arg(f), text);
        }
    }
};

QByteArray Bin(const ClassifierDatabase& database, const QStringList& reads, const QString& out,
               int threshold, int threads) {
    FragmentClassifier classifier;
    classifier.SetThreadCount(threads);
    if (!classifier.BinFragments(database, reads, out, threshold)) return QByteArray();
    return ReadFile(out);
}

// One record as binned: header (UTF-8, no '>'), words, best item and margin.
struct Binned {
    QByteArray header;
    uint32_t length;
    QList<int> indices, counts;
    int best;
    double margin;
    bool firstOfBatch;
    bool operator==(const Binned& o) const {
        return header == o.header && length == o.length && indices == o.indices &&
               counts == o.counts && best == o.best && margin == o.margin;
    }
};

// Every record of `reads` scored alone, item by item.
QList<Binned> BinItemByItem(const ClassifierDatabase& database, const QStringList& reads) {
    FragmentClassifier reference;
    QList<Binned> binned;
    for (const QString& path : reads) {
        TextFileReader reader;
        if (!reader.Open(path) || !reader.SkipPast('>')) return {};
        Profiler profiler;
        DatabaseItem record;
        FragmentProfile profile;
        while (!reader.AtEnd()) {
            profiler.ProfileSequence(&reader, &record, database.GetWordLength(), &profile);
            double margin = 0.0;
            const int best = reference.FindBestItem(database, profile, &margin);
            binned.append({record.name.toUtf8(), record.length, profile.indices, profile.counts,
                           best, margin, false});
        }
    }
    return binned;
}

// The results file at threshold 100.
QByteArray ResultsOf(const ClassifierDatabase& database, const QList<Binned>& binned) {
    QByteArray results = "%WORD_LENGTH:" + QByteArray::number(database.GetWordLength()) + "\n";
    for (const Binned& b : binned)
        results += ">" + b.header + "\n" + database.items[b.best].name.toUtf8() + "\n";
    return results;
}

// Pipelines made in its scope cut chunks of `bytes`; it restores the default when
// the test leaves, passed or not.
struct ChunkBytes {
    explicit ChunkBytes(size_t bytes) { BinningPipeline::SetChunkBytes(bytes); }
    ~ChunkBytes() { BinningPipeline::SetChunkBytes(0); }
};

// The same for the long-record limit.
struct LongRecordBytes {
    explicit LongRecordBytes(size_t bytes) { BinningPipeline::SetLongRecordBytes(bytes); }
    ~LongRecordBytes() { BinningPipeline::SetLongRecordBytes(0); }
};

// Margins of scoring kernels and of scoring item by item may differ in the last bits.
QList<Binned> WithoutMargins(QList<Binned> records) {
    for (Binned& r : records) r.margin = 0.0;
    return records;
}

QList<Binned> WithoutProfiles(QList<Binned> records) {
    for (Binned& r : records) r.indices = r.counts = {};
    return records;
}

// The records as a tally sees them, in an order of their own.
QList<Binned> Tallied(QList<Binned> records) {
    for (Binned& r : records) {
        r.header.clear();
        r.margin = 0.0;
    }
    std::sort(records.begin(), records.end(), [](const Binned& a, const Binned& b) {
        return std::tie(a.best, a.length, a.indices, a.counts) <
               std::tie(b.best, b.length, b.indices, b.counts);
    });
    return records;
}

// Each chunk's records once, each item's in one run, in input order within it.
bool GroupedByItem(const BinningPipeline::ScoredChunk& chunk) {
    QSet<int> items, records;
    for (int i = 0; i < chunk.count; ++i) {
        const int r = chunk.byItem[i];
        const int item = chunk.best[r];
        const bool sameRun = i > 0 && chunk.best[chunk.byItem[i - 1]] == item;
        if (r < 0 || r >= chunk.count || records.contains(r)) return false;
        if (sameRun ? r < chunk.byItem[i - 1] : items.contains(item)) return false;
        records.insert(r);
        items.insert(item);
    }
    return true;
}

// What a pipeline hands on of `path`: every record as its sink receives it, without
// words, and as its tally receives it (see Tallied).
struct Piped {
    QList<Binned> records;
    QList<Binned> tallied;
    bool grouped = true;
    BinningPipeline::FileOutcome outcome;
};

Piped Pipe(const ClassifierDatabase& database, const QString& path, int threads) {
    FragmentClassifier classifier;
    const std::atomic<bool> stop{false};
    Piped piped;
    std::mutex mutex;
    BinningPipeline pipeline(&classifier, database, threads, &stop,
                             [&](const BinningPipeline::ScoredChunk& chunk) {
                                 std::lock_guard<std::mutex> lock(mutex);
                                 piped.grouped = piped.grouped && GroupedByItem(chunk);
                                 for (int r = 0; r < chunk.count; ++r) {
                                     const FragmentProfile& profile = chunk.profiles[r];
                                     piped.tallied.append({{},
                                                           chunk.lengths[r],
                                                           profile.indices,
                                                           profile.counts,
                                                           chunk.best[r],
                                                           0.0,
                                                           false});
                                 }
                             });
    piped.outcome = pipeline.BinFile(path, [&](int sequence, const BinningPipeline::Record& r) {
        piped.records.append({QByteArray(r.header, qsizetype(r.headerSize)),
                              r.length,
                              {},
                              {},
                              r.best,
                              r.margin,
                              r.firstOfBatch});
        return sequence == piped.records.size();
    });
    piped.tallied = Tallied(piped.tallied);
    return piped;
}

}  // namespace

class TestBinningPipeline : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sameFilesForAnyThreadCountAndKernel_data();
    void sameFilesForAnyThreadCountAndKernel();
    void refinementSameForAnyThreadCount();
    void manyItemsMatchItemByItemScoring();
    void fewRecordsMatchItemByItemScoring_data();
    void fewRecordsMatchItemByItemScoring();
    void sameRecordsForAnyChunkSize_data();
    void sameRecordsForAnyChunkSize();
    void sameFilesForAnyChunkSize();
    void readFailureForAnyChunkSize();
    void nextFileAfterLongRecordsGivenUp();
    void longRecordWithEmptyHeader_data();
    void longRecordWithEmptyHeader();

private:
    Fixture* fixture = nullptr;
    ClassifierDatabase database;
};

void TestBinningPipeline::initTestCase() {
    fixture = new Fixture;
    database.CreateDatabase({fixture->reference}, fixture->dir.filePath("db.txt"), 7);
    QVERIFY(database.IsValid());
    QCOMPARE(database.items.size(), 5);
}

void TestBinningPipeline::cleanupTestCase() {
    ScoringMatrix::UseKernel(ScoringMatrix::KernelKind::Avx512) ||
        ScoringMatrix::UseKernel(ScoringMatrix::KernelKind::Avx2);
    delete fixture;
}

void TestBinningPipeline::sameFilesForAnyThreadCountAndKernel_data() {
    QTest::addColumn<int>("threshold");
    QTest::newRow("threshold 100") << 100;
    QTest::newRow("threshold 60") << 60;
}

void TestBinningPipeline::sameFilesForAnyThreadCountAndKernel() {
    QFETCH(int, threshold);
    const QString out = fixture->dir.filePath("out.txt");
    QVERIFY(ScoringMatrix::UseKernel(ScoringMatrix::KernelKind::Baseline));
    const QByteArray expected = Bin(database, fixture->reads, out, threshold, 1);
    QVERIFY(expected.count('\n') == 1 + 2 * 40001);
    if (threshold < 100) QVERIFY(expected.contains("(unknown)"));

    using Kind = ScoringMatrix::KernelKind;
    for (Kind kind : {Kind::Baseline, Kind::Avx2, Kind::Avx512}) {
        if (!ScoringMatrix::UseKernel(kind)) continue;
        for (int threads : {1, 2, 7}) {
            QCOMPARE(Bin(database, fixture->reads, out, threshold, threads), expected);
        }
    }
}

// Records longer than a chunk, and one counted as it is read, in the second file.
void TestBinningPipeline::refinementSameForAnyThreadCount() {
    // The update of summing the records scored one by one, in input order.
    const QList<Binned> binned = BinItemByItem(database, fixture->reads);
    const qsizetype words = qsizetype(1) << (2 * database.GetWordLength());
    QList<qint64> expectedTotals(database.items.size(), 0);
    std::vector<double> sums(size_t(database.items.size() * words), 0.0);
    for (const Binned& b : binned) {
        expectedTotals[b.best] += b.length;
        for (qsizetype j = 0; j < b.indices.size(); ++j)
            sums[size_t(b.best * words + b.indices[j])] += double(b.counts[j]);
    }
    ClassifierDatabase expected;
    expected.ReadDatabase(fixture->dir.filePath("db.txt"));
    for (int i = 0; i < expected.items.size(); ++i) {
        QVERIFY(expectedTotals[i] > 250000);
        expected.UpdateItemVector(i, &sums[size_t(i * words)]);
    }
    const QByteArray results = ResultsOf(database, binned);
    for (const size_t bytes : {size_t(0), size_t(1000)}) {
        const ChunkBytes chunks(bytes);
        std::vector<double> firstCounts;
        for (int threads : {1, 2, 5}) {
            ClassifierDatabase copy;
            copy.ReadDatabase(fixture->dir.filePath("db.txt"));
            QVERIFY(copy.IsValid());
            RefinementArrays arrays;
            QVERIFY(arrays.Allocate(copy.items.size(), copy.GetWordLength()));
            FragmentClassifier classifier;
            classifier.SetThreadCount(threads);
            const QString out = fixture->dir.filePath("refined.txt");
            QVERIFY(classifier.BinAndRefine(copy, fixture->reads, out, &arrays));
            QCOMPARE(ReadFile(out), results);
            for (int i = 0; i < copy.items.size(); ++i)
                QCOMPARE(copy.items[i].vector, expected.items[i].vector);
            const qint64* totals = arrays.LengthTotals();
            QCOMPARE(QList<qint64>(totals, totals + copy.items.size()), expectedTotals);
            // The profile values the update left in the arrays, to the bit.
            const double* counts = arrays.ItemCounts(0);
            const std::vector<double> all(counts, counts + copy.items.size() * words);
            if (firstCounts.empty()) firstCounts = all;
            QVERIFY(std::memcmp(all.data(), firstCounts.data(), all.size() * sizeof(double)) == 0);
        }
    }
}

// Past one tile of items the pass scores records in batches; its files must equal
// scoring each record item by item.
void TestBinningPipeline::manyItemsMatchItemByItemScoring() {
    QRandomGenerator rng(77);
    QByteArray fasta;
    for (int g = 0; g < 70; ++g) {
        double a = rng.generateDouble(), b = rng.generateDouble(), c = rng.generateDouble();
        double w[3] = {std::min(a, std::min(b, c)), 0, std::max(a, std::max(b, c))};
        w[1] = a + b + c - w[0] - w[2];
        fasta += ">item" + QByteArray::number(g) + "\n" + RandomBases(rng, 3000, w) + "\n";
    }
    ClassifierDatabase many;
    many.CreateDatabase({WriteFile(fixture->dir, "many.fa", fasta)},
                        fixture->dir.filePath("many.txt"), 7);
    QCOMPARE(many.items.size(), 70);

    const QList<Binned> binned = BinItemByItem(many, fixture->reads);
    QCOMPARE(binned.size(), 40001);
    QList<double> maxMargin(many.items.size(), 0.0);
    for (const Binned& b : binned) maxMargin[b.best] = std::max(maxMargin[b.best], b.margin);
    const QByteArray expected = ResultsOf(many, binned);
    const QString out = fixture->dir.filePath("many-out.txt");
    using Kind = ScoringMatrix::KernelKind;
    for (Kind kind : {Kind::Baseline, Kind::Avx2, Kind::Avx512}) {
        if (!ScoringMatrix::UseKernel(kind)) continue;
        for (int threads : {1, 4}) QCOMPARE(Bin(many, fixture->reads, out, 100, threads), expected);
    }

    // Below 100 the margins decide; they are compared as the temporary file holds them.
    QByteArray expected50 = "%WORD_LENGTH:7\n";
    for (const Binned& b : binned) {
        char text[RealText::kMaxLength];
        const double readBack = RealText::Parse(text, RealText::Format(b.margin, text));
        const bool keep = readBack >= maxMargin[b.best] * 0.5;
        expected50 +=
            ">" + b.header + "\n" + (keep ? many.items[b.best].name.toUtf8() : "(unknown)") + "\n";
    }
    QVERIFY(expected50.contains("(unknown)"));
    for (int threads : {1, 3}) QCOMPARE(Bin(many, fixture->reads, out, 50, threads), expected50);
}

void TestBinningPipeline::fewRecordsMatchItemByItemScoring_data() {
    QTest::addColumn<QList<int>>("lengths");
    QTest::newRow("one record") << QList<int>{150};
    QTest::newRow("wordless record next to a long one") << QList<int>{0, 3000, 40};
    QTest::newRow("long record next to a wordless one") << QList<int>{3000, 0, 40, 6};
    QTest::newRow("unequal lengths, odd count") << QList<int>{20, 300, 7, 150, 1000};
    // Past WordCounter::kSortedBases a record's words are counted, not sorted.
    QTest::newRow("counted record among sorted ones") << QList<int>{150, 20000, 0, 150};
    // A chunk is counted and scored sixteen records at a time: slices that end on a
    // wordless, a counted and an odd record.
    QList<int> slices(15, 150);
    slices << 0 << 20000 << 7;
    for (int i = 0; i < 19; ++i) slices << 60 + 10 * i;
    QTest::newRow("records across slices") << slices;
}

// Records are counted and scored a few at a time: unequal, wordless and left-over
// records must come out as when counted and scored alone.
void TestBinningPipeline::fewRecordsMatchItemByItemScoring() {
    QFETCH(QList<int>, lengths);
    QRandomGenerator rng(uint(lengths.size()) * 31 + uint(lengths.first()));
    const double weights[3] = {0.25, 0.5, 0.75};
    QByteArray fasta;
    for (int i = 0; i < lengths.size(); ++i)
        fasta += ">r" + QByteArray::number(i) + "\n" + RandomBases(rng, lengths[i], weights) + "\n";
    const QStringList reads = {WriteFile(fixture->dir, "few.fa", fasta)};
    const QByteArray expected = ResultsOf(database, BinItemByItem(database, reads));
    QCOMPARE(expected.count('\n'), 1 + 2 * lengths.size());
    const QString out = fixture->dir.filePath("few-out.txt");
    using Kind = ScoringMatrix::KernelKind;
    for (Kind kind : {Kind::Baseline, Kind::Avx2, Kind::Avx512}) {
        if (!ScoringMatrix::UseKernel(kind)) continue;
        for (int threads : {1, 2}) QCOMPARE(Bin(database, reads, out, 100, threads), expected);
    }
}

void TestBinningPipeline::sameRecordsForAnyChunkSize_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("records");
    QRandomGenerator rng(9);
    const double weights[3] = {0.25, 0.5, 0.75};
    const QByteArray bases = RandomBases(rng, 600, weights);
    QByteArray crlf;
    for (int i = 0; i < 600; i += 60) crlf += bases.mid(i, 60) + "\r\n";
    QTest::newRow("byte order mark, CR LF")
        << "\xEF\xBB\xBF>a\r\n" + crlf + ">b c\r\n" + crlf.left(200) + ">c\r\n" + crlf << 3;
    QTest::newRow("non-ASCII headers")
        << ">\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\n" + bases.left(90) + "\n>\xF0\x9F\x98\x80\xFF\n" +
               bases.mid(90, 70) + "\n>\xE2\x82\xAC\n" + bases.left(30)
        << 3;
    QTest::newRow("'>' in headers and body lines")
        << ">a>b\n" + bases.left(100) + ">c>d\n" + bases.mid(100, 80) + "\n" + bases.left(40) +
               ">e\n>\n" + bases.mid(300, 50) + "\n>"
        << 4;
    QTest::newRow("empty bodies") << QByteArray(">a\n>b\n\n>\n>c") << 4;
    QTest::newRow("one record") << "preamble\n>only one\n" + crlf << 1;
    QTest::newRow("no record") << QByteArray("ACGT\nACGT\n>") << 0;
}

// Chunk and block boundaries at every byte of small files: inside headers and
// multi-byte characters, between CR and LF, on a '>' inside a line, in records
// longer than a chunk. On any number of threads the sink receives the records of
// reading record after record, with the margins of the default chunk size.
void TestBinningPipeline::sameRecordsForAnyChunkSize() {
    QFETCH(QByteArray, content);
    QFETCH(int, records);
    const QString path = WriteFile(fixture->dir, "chunks.fa", content);
    const BinningPipeline::FileOutcome done =
        records ? BinningPipeline::FileOutcome::Done : BinningPipeline::FileOutcome::NoRecords;
    const QList<Binned> reference = BinItemByItem(database, {path});
    const Piped first = Pipe(database, path, 1);
    QCOMPARE(first.outcome, done);
    QCOMPARE(first.records.size(), records);
    QCOMPARE(WithoutMargins(first.records), WithoutMargins(WithoutProfiles(reference)));
    QList<size_t> sizes = {100, 1000, 65536};
    for (size_t n = 1; n <= 64; ++n) sizes << n;
    // Bodies past the long-record limit are counted on the shared counter, or read
    // out of a chunk of their own as they are counted.
    for (const size_t longBytes : {size_t(0), size_t(1), size_t(30)}) {
        const LongRecordBytes longRecords(longBytes);
        for (const size_t bytes : sizes) {
            const ChunkBytes chunks(bytes);
            for (int threads : {1, 3}) {
                const Piped piped = Pipe(database, path, threads);
                QCOMPARE(piped.records, first.records);
                QCOMPARE(piped.outcome, done);
                QVERIFY(piped.records.isEmpty() || piped.records[0].firstOfBatch);
                QCOMPARE(piped.tallied, Tallied(reference));
                QVERIFY(piped.grouped);
            }
        }
    }
}

// A file given up part way (a stop, a failed write or read) leaves long records read
// but never scored; the next file of the pass must still be read to its end.
void TestBinningPipeline::nextFileAfterLongRecordsGivenUp() {
    QByteArray fasta;
    for (int i = 0; i < 300; ++i)
        fasta +=
            ">r" + QByteArray::number(i) + "\n" + QByteArray(100 + i % 7, "ACGT"[i % 4]) + "\n";
    const QString path = WriteFile(fixture->dir, "given-up.fa", fasta);
    const ChunkBytes chunks(16);
    const LongRecordBytes longRecords(8);
    FragmentClassifier classifier;
    const std::atomic<bool> stop{false};
    BinningPipeline pipeline(&classifier, database, 3, &stop);
    int written = 0;
    const auto upTo = [&written](int last) {
        written = 0;
        return [&written, last](int, const BinningPipeline::Record&) { return ++written < last; };
    };
    for (int round = 0; round < 3; ++round) {
        QCOMPARE(pipeline.BinFile(path, upTo(2)), BinningPipeline::FileOutcome::Aborted);
        TextFileReader::InjectReadFailure(path, fasta.size() / 2);
        QCOMPARE(pipeline.BinFile(path, upTo(1000)), BinningPipeline::FileOutcome::ReadFailed);
        TextFileReader::InjectReadFailure(QString(), 0);
    }
    QCOMPARE(pipeline.BinFile(path, upTo(1000)), BinningPipeline::FileOutcome::Done);
    QCOMPARE(written, 300);
}

// The fixture holds a record long enough to be counted as it is read.
void TestBinningPipeline::sameFilesForAnyChunkSize() {
    const QString out = fixture->dir.filePath("chunks-out.txt");
    const QByteArray expected = ResultsOf(database, BinItemByItem(database, fixture->reads));
    for (const size_t bytes : {size_t(0), size_t(1000), size_t(4097), size_t(65536)}) {
        const ChunkBytes chunks(bytes);
        for (int threads : {1, 4})
            QCOMPARE(Bin(database, fixture->reads, out, 100, threads), expected);
    }
}

void TestBinningPipeline::readFailureForAnyChunkSize() {
    QByteArray fasta;
    for (int i = 0; i < 200; ++i) fasta += ">r" + QByteArray::number(i) + "\nACGTTGCAGGCATT\n";
    const QString path = WriteFile(fixture->dir, "failing.fa", fasta);
    for (const size_t bytes : {size_t(1), size_t(7), size_t(64), size_t(1000), size_t(0)}) {
        const ChunkBytes chunks(bytes);
        for (const qint64 after :
             {qint64(0), qint64(3), qint64(fasta.size() / 2), qint64(fasta.size() - 1)}) {
            TextFileReader::InjectReadFailure(path, after);
            const Piped piped = Pipe(database, path, 2);
            TextFileReader::InjectReadFailure(QString(), 0);
            QCOMPARE(piped.outcome, BinningPipeline::FileOutcome::ReadFailed);
        }
    }
}

void TestBinningPipeline::longRecordWithEmptyHeader_data() {
    QTest::addColumn<int>("wordLength");
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::addColumn<int>("before");  // records ahead of the long one
    QTest::addColumn<int>("after");
    for (const int k : {7, 10}) {
        for (const QByteArray& end : {QByteArray("\n"), QByteArray("\r\n")}) {
            const QByteArray name =
                "k=" + QByteArray::number(k) + (end.size() == 1 ? " LF" : " CRLF");
            QTest::newRow(name + ", first") << k << end << 0 << 100;
            QTest::newRow(name + ", middle") << k << end << 2000 << 100;
            QTest::newRow(name + ", last") << k << end << 2000 << 0;
        }
    }
}

// A body past the long-record limit (1 MiB, or a chunk from k = 10 on) is counted as
// it is read; with an empty header the chunk left is empty, and the record must be
// binned and tallied all the same, its results line a bare ">".
void TestBinningPipeline::longRecordWithEmptyHeader() {
    QFETCH(int, wordLength);
    QFETCH(QByteArray, lineEnd);
    QFETCH(int, before);
    QFETCH(int, after);
    ClassifierDatabase db;
    db.CreateDatabase({fixture->reference}, fixture->dir.filePath("db-long.txt"), wordLength);
    QVERIFY(db.IsValid());
    QRandomGenerator rng(uint(wordLength * 1000 + before + after));
    const double weights[3] = {0.2, 0.3, 0.9};
    auto reads = [&](int n) {
        QByteArray text;
        for (int r = 0; r < n; ++r)
            text +=
                ">r" + QByteArray::number(r) + lineEnd + RandomBases(rng, 150, weights) + lineEnd;
        return text;
    };
    const int longBases = wordLength <= 9 ? (1 << 20) + 1 : 98308;
    QByteArray fasta = reads(before) + ">" + lineEnd + RandomBases(rng, longBases, weights);
    if (after) fasta += lineEnd + reads(after);
    const QStringList input = {WriteFile(fixture->dir, "long-empty.fa", fasta)};

    const QList<Binned> binned = BinItemByItem(db, input);
    QCOMPARE(binned.size(), before + 1 + after);
    QCOMPARE(binned[before].header, QByteArray());
    QCOMPARE(binned[before].length, uint32_t(longBases));
    const QByteArray expected = ResultsOf(db, binned);
    QList<qint64> expectedTotals(db.items.size(), 0);
    for (const Binned& b : binned) expectedTotals[b.best] += b.length;

    const QString out = fixture->dir.filePath("long-empty-out.txt");
    for (const int threads : {1, 4}) {
        QCOMPARE(Bin(db, input, out, 100, threads), expected);
        RefinementArrays arrays;
        QVERIFY(arrays.Allocate(db.items.size(), wordLength));
        ClassifierDatabase copy;
        copy.ReadDatabase(fixture->dir.filePath("db-long.txt"));
        FragmentClassifier classifier;
        classifier.SetThreadCount(threads);
        QVERIFY(classifier.BinAndRefine(copy, input, out, &arrays));
        QCOMPARE(ReadFile(out), ResultsOf(copy, binned));
        const qint64* totals = arrays.LengthTotals();
        QCOMPARE(QList<qint64>(totals, totals + db.items.size()), expectedTotals);
    }
}

QTEST_APPLESS_MAIN(TestBinningPipeline)
#include "tst_binningpipeline.moc"
