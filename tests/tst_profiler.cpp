#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>
#include <cmath>
#include <map>

#include "fifofeeder.h"
#include "profiler.h"
#include "recordchunker.h"
#include "testfiles.h"
#include "testsupport.h"
#include "textfilereader.h"
#include "wordcounter.h"

namespace {

struct NaiveRecord {
    QString name;
    uint32_t length = 0;
    QList<int> indices;
    QList<int> counts;
};

// The index of the word of base codes `window` and of its reverse complement.
std::pair<int, int> WordIndices(const QList<int>& window) {
    int forward = 0, reverse = 0;
    for (qsizetype i = 0; i < window.size(); ++i) {
        forward = forward * 4 + window[i];
        reverse += (3 - window[i]) << (2 * i);
    }
    return {forward, reverse};
}

// The reading of FASTA records done the slow, obvious way: a text stream in text
// mode, one character per call, a ring of codes and a full count array.
QList<NaiveRecord> NaiveRead(const QString& path, int k) {
    QList<NaiveRecord> records;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return records;
    QTextStream in(&file);
    const QString bases = QStringLiteral("AGCTagct");
    while (!in.atEnd() && in.read(1) != QLatin1String(">")) {
    }
    const int n = int(std::pow(4.0, k));
    while (!in.atEnd()) {
        NaiveRecord r;
        r.name = in.readLine();
        std::vector<double> counter(size_t(n), 0.0);
        QList<int> ring;
        while (!in.atEnd()) {
            const QString c = in.read(1);
            if (c == QLatin1String(">")) break;
            const int code = bases.indexOf(c);
            if (code < 0) continue;
            ring.append(code % 4);
            if (ring.size() > k) ring.removeFirst();
            if (ring.size() < k) continue;
            const auto [forward, reverse] = WordIndices(ring);
            counter[size_t(forward)] += 1.0;
            counter[size_t(reverse)] += 1.0;
            r.length = r.length == 0 ? uint32_t(k) : r.length + 1;
        }
        for (int i = 0; i < n; ++i) {
            if (counter[size_t(i)] > 0.0) {
                r.indices.append(i);
                r.counts.append(int(counter[size_t(i)]));
            }
        }
        records.append(r);
    }
    return records;
}

QList<NaiveRecord> FastRead(const QString& path, int k) {
    QList<NaiveRecord> records;
    TextFileReader reader;
    if (!reader.Open(path)) return records;
    if (!reader.SkipPast('>')) return records;
    Profiler profiler;
    DatabaseItem item;
    FragmentProfile profile;
    while (!reader.AtEnd()) {
        profiler.ProfileSequence(&reader, &item, k, &profile);
        records.append({item.name, item.length, profile.indices, profile.counts});
    }
    return records;
}

// The records as a bin job reads them: blocks of `chunkBytes`, cut into chunks
// where records begin, each chunk split into records on its own; bodies of over
// kLongBody bytes counted as the reader passes over them.
QList<NaiveRecord> ChunkedRead(const QString& path, int k, size_t chunkBytes) {
    constexpr size_t kLongBody = 100;
    QList<NaiveRecord> records;
    TextFileReader reader(chunkBytes);
    if (!reader.Open(path) || !reader.SkipPast('>')) return records;
    RecordChunker chunker(&reader, chunkBytes, kLongBody);
    std::vector<char> text;
    WordCounter counter;
    FragmentProfile profile;
    chunker.CountRecords(&text, &counter, k, [&](const char* header, size_t headerSize) {
        counter.FinishProfile(&profile);
        records.append({TextFileReader::Decode(header, qsizetype(headerSize)),
                        Profiler::WordBases(counter.Bases(), k), profile.indices, profile.counts});
    });
    return records;
}

// Chunk sizes that put chunk and block boundaries at every byte of small files.
QList<size_t> ChunkSizes() {
    QList<size_t> sizes;
    for (size_t n = 1; n <= 64; ++n) sizes << n;
    return sizes << 100 << 1000 << 4096 << 65536 << (size_t(1) << 20);
}

void CompareRecords(const QList<NaiveRecord>& actual, const QList<NaiveRecord>& expected) {
    QCOMPARE(actual.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(actual[i].name, expected[i].name);
        QCOMPARE(actual[i].length, expected[i].length);
        QCOMPARE(actual[i].indices, expected[i].indices);
        QCOMPARE(actual[i].counts, expected[i].counts);
    }
}

// Reading in chunks of any size gives the records of reading record after record.
void CompareChunked(const QString& path, int k, const QList<NaiveRecord>& expected,
                    const QList<size_t>& sizes = ChunkSizes()) {
    for (const size_t chunkBytes : sizes) {
        CompareRecords(ChunkedRead(path, k, chunkBytes), expected);
        if (QTest::currentTestFailed()) return;
    }
}

QByteArray RandomFasta(QRandomGenerator& rng, int records, int maxBases) {
    // Valid UTF-8 only: a text stream's decoder may swallow a byte after an invalid
    // sequence, which says nothing about the records.
    static const char alphabet[] = "ACGTacgtACGTACGTNnx1 \t\r\n\n-*e";
    QByteArray text;
    if (rng.bounded(3) == 0) text += "preamble text\n";
    for (int r = 0; r < records; ++r) {
        text += '>';
        const int headerLength = int(rng.bounded(12));
        for (int i = 0; i < headerLength; ++i) text += char('a' + rng.bounded(26));
        if (rng.bounded(4) == 0) text += " \r";
        text += '\n';
        const int bases = int(rng.bounded(maxBases + 1));
        for (int i = 0; i < bases; ++i) {
            const char c = alphabet[rng.bounded(int(sizeof alphabet - 1))];
            if (c == 'e') {
                text += "\xc3\xa9";
            } else {
                text += c;
            }
        }
    }
    return text;
}

// Both strands of every word of `body`, the obvious way: a window of the last k
// base codes, every other byte skipped.
std::map<int, int> PlainWordCounts(const QByteArray& body, int k) {
    std::map<int, int> counts;
    QList<int> window;
    for (const char c : body) {
        const int code = int(QByteArray("AGCTagct").indexOf(c));
        if (code < 0) continue;
        window.append(code % 4);
        if (window.size() > k) window.removeFirst();
        if (window.size() < k) continue;
        const auto [forward, reverse] = WordIndices(window);
        ++counts[forward];
        ++counts[reverse];
    }
    return counts;
}

void CompareWithPlainCounts(const FragmentProfile& profile, const QByteArray& body, int k) {
    const std::map<int, int> expected = PlainWordCounts(body, k);
    QCOMPARE(profile.indices.size(), qsizetype(expected.size()));
    QCOMPARE(profile.counts.size(), qsizetype(expected.size()));
    qsizetype j = 0;
    for (const auto& [index, count] : expected) {
        QCOMPARE(profile.indices[j], index);
        QCOMPARE(profile.counts[j++], count);
    }
}

// Feeds `body` to the counter in one to four pieces, or in pieces of a few bytes.
void AddInPieces(QRandomGenerator& rng, WordCounter* counter, const QByteArray& body) {
    if (rng.bounded(4) == 0) {
        const int most = 1 + int(rng.bounded(16));
        for (int begin = 0; begin < body.size();) {
            const int n = std::min(int(body.size()) - begin, 1 + int(rng.bounded(most)));
            counter->Add(body.constData() + begin, size_t(n));
            begin += n;
        }
        return;
    }
    const int pieces = 1 + int(rng.bounded(4));
    int begin = 0;
    for (int p = 1; p <= pieces; ++p) {
        const int end =
            p == pieces ? int(body.size()) : begin + int(rng.bounded(body.size() - begin + 1));
        counter->Add(body.constData() + begin, size_t(end - begin));
        begin = end;
    }
}

}  // namespace

class TestProfiler : public QObject {
    Q_OBJECT

private slots:
    void profileSequence_data();
    void profileSequence();
    void matchesNaiveReading_data();
    void matchesNaiveReading();
    void recordBoundaries();
    void endsLikeTheTextStream_data();
    void endsLikeTheTextStream();
    void shortSequenceInLastBlock();
    void readFailureAppendsNothing();
    void shortReadsOfLongWordsNeedNoCounters();
    void recordsSortedTogether_data();
    void recordsSortedTogether();
    void wordCounterMatchesPlainCount_data();
    void wordCounterMatchesPlainCount();
    void piecesOfEverySize_data();
    void piecesOfEverySize();
    void wordsInChosenBytes_data();
    void wordsInChosenBytes();
    void profileFastaFile_data();
    void profileFastaFile();
    void fastaFileAppendsAfterExistingItems();
    void computeProfileWorkedExample();
    void computeProfileEdgeCases();
    void computeProfileMatchesFormula();

private:
    void CountRecordsAsTheTableSays();
};

void TestProfiler::profileSequence_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("k");
    QTest::addColumn<QList<int>>("indices");
    QTest::addColumn<QList<int>>("counts");
    QTest::addColumn<uint>("length");

    QTest::newRow("lines joined") << QByteArray("ACG\nTA\n") << 3 << QList<int>{9, 28, 39, 50}
                                  << QList<int>{2, 1, 2, 1} << 5u;
    QTest::newRow("lower case") << QByteArray("acg\nta\n") << 3 << QList<int>{9, 28, 39, 50}
                                << QList<int>{2, 1, 2, 1} << 5u;
    QTest::newRow("skipped joins")
        << QByteArray("ACNgt") << 3 << QList<int>{9, 39} << QList<int>{2, 2} << 4u;
    QTest::newRow("palindrome k2")
        << QByteArray("AT\n") << 2 << QList<int>{3} << QList<int>{2} << 2u;
    QTest::newRow("seven A") << QByteArray("AAAAAAA\n") << 7 << QList<int>{0, 16383}
                             << QList<int>{1, 1} << 7u;
    QTest::newRow("shorter than k")
        << QByteArray("ac\n") << 3 << QList<int>{} << QList<int>{} << 0u;
    QTest::newRow("no bases") << QByteArray("NNNN\n") << 3 << QList<int>{} << QList<int>{} << 0u;
    QTest::newRow("no final line end")
        << QByteArray("ACGT") << 3 << QList<int>{9, 39} << QList<int>{2, 2} << 4u;
    QTest::newRow("CR LF") << QByteArray("AC\r\nGT\r\n") << 3 << QList<int>{9, 39}
                           << QList<int>{2, 2} << 4u;
}

void TestProfiler::profileSequence() {
    QFETCH(QByteArray, body);
    QFETCH(int, k);
    QFETCH(QList<int>, indices);
    QFETCH(QList<int>, counts);
    QFETCH(uint, length);

    QTemporaryDir dir;
    const QString path = WriteFile(dir, "r.fa", ">r1 x\n" + body + ">r2\nACGT\n");
    const QList<NaiveRecord> records = FastRead(path, k);
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0].name, QString("r1 x"));
    QCOMPARE(records[0].indices, indices);
    QCOMPARE(records[0].counts, counts);
    QCOMPARE(records[0].length, uint32_t(length));
    QCOMPARE(records[1].name, QString("r2"));  // the next record reads as usual
}

void TestProfiler::matchesNaiveReading_data() {
    QTest::addColumn<int>("k");
    QTest::addColumn<int>("maxBases");
    for (int k : {1, 2, 3, 4, 7, 8, 9, 10}) {
        QTest::addRow("short k=%d", k) << k << 300;
    }
    // Records longer than the reader's block cross buffer boundaries mid-record;
    // past WordCounter::kSortedBases words are counted, not sorted.
    QTest::addRow("long k=7") << 7 << 200000;
    QTest::addRow("long k=10") << 10 << 40000;
}

void TestProfiler::matchesNaiveReading() {
    QFETCH(int, k);
    QFETCH(int, maxBases);
    QRandomGenerator rng(uint(k * 1000 + maxBases));
    QTemporaryDir dir;
    for (int trial = 0; trial < 4; ++trial) {
        const QString path =
            WriteFile(dir, QString("t%1.fa").arg(trial), RandomFasta(rng, 20, maxBases));
        const QList<NaiveRecord> expected = NaiveRead(path, k);
        CompareRecords(FastRead(path, k), expected);
        if (QTest::currentTestFailed()) return;
        // Long records are read in blocks of the larger sizes only, to keep this quick.
        CompareChunked(path, k, expected, maxBases > 1000 ? ChunkSizes().mid(64) : ChunkSizes());
    }
}

void TestProfiler::recordBoundaries() {
    QTemporaryDir dir;
    // A '>' inside a line ends the record; the rest of the line is the next header.
    // Blanks around a header stay. A final '>' begins no record.
    const QString path = WriteFile(dir, "b.fa", "junk ACGT\n> a b \nACGT>next one\nGGGG\n>");
    const QList<NaiveRecord> records = FastRead(path, 3);
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0].name, QString(" a b "));
    QCOMPARE(records[0].length, 4u);
    QCOMPARE(records[1].name, QString("next one"));
    QCOMPARE(records[1].length, 4u);
    QCOMPARE(records[1].indices, (QList<int>{21, 42}));  // GGG and its complement CCC
    QCOMPARE(records[1].counts, (QList<int>{2, 2}));
    CompareChunked(path, 3, records);
}

void TestProfiler::endsLikeTheTextStream_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("records");
    // A sequence that the end of the file cuts short is no character: a '>' before
    // it is the file's last character and begins no record.
    const QByteArray first = ">r1\nACGT\n>";
    QTest::newRow("2-byte lead") << first + "\xC3" << 1;
    QTest::newRow("3-byte, one short") << first + "\xE2\x82" << 1;
    QTest::newRow("4-byte, one short") << first + "\xF0\x9F\x98" << 1;
    QTest::newRow("overlong prefix") << first + "\xE0\x80" << 1;
    QTest::newRow("broken, then short") << first + "\xE2\x82\xC3" << 2;
    QTest::newRow("header, then short") << first + "ab\xC3" << 2;
    QTest::newRow("complete") << first + "\xC3\xA9" << 2;
    QTest::newRow("stray continuation") << first + "\x80" << 2;
    QTest::newRow("never a lead") << first + "\xC0" << 2;
    QTest::newRow("beyond Unicode") << first + "\xF5" << 2;
    QTest::newRow("CR after lead") << first + "\xC3\r" << 2;
    QTest::newRow("line end after lead") << first + "\xC3\n" << 2;
    // A character split by the reader's block boundary is whole again.
    const QByteArray pad(int(TextFileReader::kBlockSize) - 4, 'A');
    QTest::newRow("split at block boundary") << ">a\n" + pad + ">\xC3\xA9x\nAC\n" << 2;
    // Read in small blocks and chunks, boundaries fall inside headers, between CR and
    // LF, on a '>' inside a line and inside multi-byte characters.
    QByteArray lines;
    for (int i = 0; i < 300; ++i) lines += "ACGTTGCAAC\r\n";
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF>a\nACGT\n>b\nGG\n") << 2;
    QTest::newRow("CR LF") << QByteArray(">a\r\nACGTACGT\r\nAC\r\n>b x\r\nGGTT\r\n") << 2;
    QTest::newRow("non-ASCII headers")
        << QByteArray(">\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\nACGT\n>\xF0\x9F\x98\x80\nGGCC\n") << 2;
    QTest::newRow("'>' in headers") << QByteArray(">a>b>c\nACGT\n>>\nAC\n") << 2;
    // A U+FEFF that opens a header is text: only the file's first bytes can be a mark.
    QTest::newRow("mark opening the first header") << QByteArray(">\xEF\xBB\xBFx\nACGTACGT\n") << 1;
    QTest::newRow("mark opening a later header")
        << QByteArray(">a\nAC\n>\xEF\xBB\xBFx\nACGT\n") << 2;
    QTest::newRow("file's mark, then a header's")
        << QByteArray("\xEF\xBB\xBF>\xEF\xBB\xBF\xEF\xBB\xBFx\nAC\n") << 1;
    QTest::newRow("mark, then a broken sequence") << QByteArray(">\xEF\xBB\xBF\xC3x\nAC\n") << 1;
    QTest::newRow("'>' in body lines") << QByteArray(">a\nACG>b\nTT>c>d\nGGG>\nAC") << 4;
    QTest::newRow("empty bodies") << QByteArray(">a\n>b\n>\n>c\n") << 4;
    QTest::newRow("final '>'") << QByteArray(">a\nACGT\n>") << 1;
    QTest::newRow("one record") << QByteArray(">only\nACGTTGCA\n") << 1;
    QTest::newRow("one header, no line end") << QByteArray(">only") << 1;
    QTest::newRow("preamble with a '>'") << QByteArray("text > more\nAC\n>a\nAC\n") << 2;
    QTest::newRow("blank lines") << QByteArray("\n\n>a\n\nAC\n\n>b\n\n") << 2;
    QTest::newRow("long bodies") << ">a\n" + lines + ">b\nAC\n>c\n" + lines << 3;
    QTest::newRow("long header") << ">" + QByteArray(500, 'h') + "\nACGT\n>b\n" << 2;
}

void TestProfiler::endsLikeTheTextStream() {
    QFETCH(QByteArray, content);
    QFETCH(int, records);
    QTemporaryDir dir;
    const QString path = WriteFile(dir, "t.fa", content);
    const QList<NaiveRecord> expected = NaiveRead(path, 3);
    const QList<NaiveRecord> actual = FastRead(path, 3);
    QCOMPARE(expected.size(), records);
    QCOMPARE(actual.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(actual[i].name, expected[i].name);
        QCOMPARE(actual[i].length, expected[i].length);
    }
    CompareChunked(path, 3, actual);
    Profiler profiler;
    QList<DatabaseItem> items;
    QCOMPARE(profiler.ProfileFastaFile(path, 3, &items), QString());
    QCOMPARE(items.size(), qsizetype(records));
}

void TestProfiler::shortSequenceInLastBlock() {
    // The reader's second block holds only the cut-short sequence after the '>'.
    // (A text stream here depends on where its own chunks end; the reader does not.)
    QTemporaryDir dir;
    const QByteArray pad(int(TextFileReader::kBlockSize) - 5, 'A');
    const QString path = WriteFile(dir, "t.fa", ">a\n" + pad + "\n>" + "\xE2\x82");
    QCOMPARE(QFileInfo(path).size(), qint64(TextFileReader::kBlockSize) + 2);
    const QList<NaiveRecord> actual = FastRead(path, 3);
    QCOMPARE(actual.size(), 1);
    QCOMPARE(actual[0].length, uint32_t(pad.size()));
}

void TestProfiler::readFailureAppendsNothing() {
    QTemporaryDir dir;
    QByteArray fasta;
    for (int i = 0; i < 2000; ++i) fasta += ">r" + QByteArray::number(i) + "\nACGTTGCA\n";
    const QString path = WriteFile(dir, "f.fa", fasta);
    Profiler profiler;
    QList<DatabaseItem> items;
    items.append(DatabaseItem{QStringLiteral("kept"), {}, 1});
    for (const qint64 after : {qint64(0), qint64(5), qint64(fasta.size() - 3)}) {
        TextFileReader::InjectReadFailure(path, after);
        bool finished = true;
        const QString text = profiler.ProfileFastaFile(path, 3, &items, &finished);
        TextFileReader::InjectReadFailure(QString(), 0);
        QCOMPARE(text, QStringLiteral("ERROR: Could not read file: ") + path);
        QVERIFY(!finished);
        QCOMPARE(items.size(), 1);
    }
    bool finished = false;
    QCOMPARE(profiler.ProfileFastaFile(path, 3, &items, &finished), QString());
    QVERIFY(finished);
    QCOMPARE(items.size(), 2001);
}

void TestProfiler::shortReadsOfLongWordsNeedNoCounters() {
    // 4^12 counters take 64 MiB; each thread of a bin job holds a counter.
    QRandomGenerator rng(12);
    QByteArray read(150, 'A');
    WordCounter counter;
    FragmentProfile profile;
    QVERIFY(ResetPeak());
    const qint64 startKb = StatusKb("VmRSS:");
    for (int r = 0; r < 1000; ++r) {
        for (char& c : read) c = "ACGT"[rng.bounded(4)];
        counter.Begin(12);
        counter.Add(read.constData(), size_t(read.size()));
        counter.FinishProfile(&profile);
        std::map<int, int> expected;  // both strands of every word, the obvious way
        for (int i = 0; i + 12 <= read.size(); ++i) {
            int forward = 0, reverse = 0;
            for (int j = 0; j < 12; ++j) {
                const int code = int(QByteArray("AGCT").indexOf(read[i + j]));
                forward = forward * 4 + code;
                reverse += (3 - code) << (2 * j);
            }
            ++expected[forward];
            ++expected[reverse];
        }
        QCOMPARE(profile.indices.size(), qsizetype(expected.size()));
        qsizetype j = 0;
        for (const auto& [index, count] : expected) {
            QCOMPARE(profile.indices[j], index);
            QCOMPARE(profile.counts[j++], count);
        }
    }
    const qint64 grownKb = StatusKb("VmHWM:") - startKb;
#ifdef TAVLEN_ASAN
    QSKIP("peak memory is not meaningful under AddressSanitizer");
#endif
    QVERIFY2(grownKb < 4096, qPrintable(QStringLiteral("grew by %1 KiB").arg(grownKb)));
}

void TestProfiler::recordsSortedTogether_data() {
    QTest::addColumn<int>("k");
    QTest::addColumn<int>("first");  // bases of each record
    QTest::addColumn<int>("second");
    QTest::newRow("k=7, unequal") << 7 << 150 << 40;
    QTest::newRow("k=7, first without words") << 7 << 0 << 300;
    QTest::newRow("k=7, second shorter than a word") << 7 << 300 << 5;
    QTest::newRow("k=1") << 1 << 50 << 3;
    QTest::newRow("k=10, three passes") << 10 << 150 << 151;
    QTest::newRow("k=12") << 12 << 80 << 200;
    // Past WordCounter::kSortedBases a record is counted, not sorted.
    QTest::newRow("first counted, second sorted") << 7 << 20000 << 150;
    QTest::newRow("second counted") << 9 << 150 << 12000;
}

// Two records finished together give the profiles of each finished alone, and
// leave both counters ready for the next records.
void TestProfiler::recordsSortedTogether() {
    QFETCH(int, k);
    QFETCH(int, first);
    QFETCH(int, second);
    QRandomGenerator rng(uint(k * 100000 + first + second));
    WordCounter together[2];
    WordCounter alone;
    for (int trial = 0; trial < 3; ++trial) {
        FragmentProfile expected[2], actual[2];
        const int lengths[2] = {first, second};
        for (int r = 0; r < 2; ++r) {
            QByteArray body(lengths[r], 'A');
            for (char& c : body) c = "ACGTacgtN"[rng.bounded(9)];
            together[r].Begin(k);
            together[r].Add(body.constData(), size_t(body.size()));
            alone.Begin(k);
            alone.Add(body.constData(), size_t(body.size()));
            alone.FinishProfile(&expected[r]);
        }
        FragmentProfile* profiles[2] = {&actual[0], &actual[1]};
        WordCounter::FinishProfiles(together, profiles);
        for (int r = 0; r < 2; ++r) {
            QCOMPARE(actual[r].indices, expected[r].indices);
            QCOMPARE(actual[r].counts, expected[r].counts);
        }
    }
}

void TestProfiler::wordCounterMatchesPlainCount_data() {
    QTest::addColumn<int>("k");
    QTest::addColumn<int>("minBases");  // body bytes of each record
    QTest::addColumn<int>("maxBases");
    QTest::addColumn<QByteArray>("alphabet");  // drawn from uniformly
    // A record spills its keys into counters once 2 (bases - k + 1) reach the capacity.
    const int spill = int(WordCounter::kSortedBases) - 1;
    for (int k = 1; k <= WordCounter::kMaxWordLength; ++k) {
        QTest::addRow("mixed bytes k=%d", k) << k << 0 << 400 << QByteArray("ACGTacgtNn-\n *");
        QTest::addRow("poly-A k=%d", k) << k << 0 << 3000 << QByteArray(40, 'A') + "CGT";
        QTest::addRow("at the spill k=%d", k)
            << k << spill + k - 2 << spill + k + 1 << QByteArray("ACGT");
        QTest::addRow("poly-A past the spill k=%d", k)
            << k << spill + k - 2 << 2 * spill << QByteArray(40, 'A') + "C";
    }
    QTest::addRow("1 kb k=7") << 7 << 900 << 1100 << QByteArray("ACGT");
    QTest::addRow("dense words k=8") << 8 << 4000 << 8000 << QByteArray("ACGT");
}

// Record after record through one pair of counters, some records finished alone,
// some two together, some begun and abandoned: every profile is the plain count,
// whatever the grouping (the fastest is left in use).
void TestProfiler::wordCounterMatchesPlainCount() {
    using Kind = WordCounter::GroupingKind;
    for (Kind kind : {Kind::Sort, Kind::Avx512}) {
        if (!WordCounter::UseGrouping(kind)) continue;
        CountRecordsAsTheTableSays();
        if (QTest::currentTestFailed()) return;
    }
}

void TestProfiler::CountRecordsAsTheTableSays() {
    QFETCH(int, k);
    QFETCH(int, minBases);
    QFETCH(int, maxBases);
    QFETCH(QByteArray, alphabet);
    QRandomGenerator rng(uint(k * 7919 + maxBases));
    WordCounter counters[2];
    const int records = maxBases > 3000 ? 6 : 60;
    auto randomBody = [&]() {
        // A quarter of short ones: no word at all, or just one.
        const int n = rng.bounded(4) == 0 ? int(rng.bounded(k + 2))
                                          : minBases + int(rng.bounded(maxBases - minBases + 1));
        QByteArray body(n, 'A');
        for (char& c : body) c = alphabet[int(rng.bounded(int(alphabet.size())))];
        return body;
    };
    for (int r = 0; r < records; ++r) {
        if (rng.bounded(8) == 0 && maxBases <= 3000) {
            // Never finished: the next Begin starts afresh (records that spilled
            // into counters are always finished).
            counters[0].Begin(k);
            AddInPieces(rng, &counters[0], randomBody());
        }
        const QByteArray bodies[2] = {randomBody(), randomBody()};
        FragmentProfile profiles[2];
        for (int i = 0; i < 2; ++i) {
            counters[i].Begin(k);
            AddInPieces(rng, &counters[i], bodies[i]);
        }
        if (r % 2 == 0) {
            FragmentProfile* out[2] = {&profiles[0], &profiles[1]};
            WordCounter::FinishProfiles(counters, out);
        } else {
            counters[0].FinishProfile(&profiles[0]);
            counters[1].FinishProfile(&profiles[1]);
        }
        for (int i = 0; i < 2; ++i) CompareWithPlainCounts(profiles[i], bodies[i], k);
    }
}

void TestProfiler::piecesOfEverySize_data() {
    QTest::addColumn<int>("k");
    for (int k = 1; k <= WordCounter::kMaxWordLength; ++k) QTest::addRow("k=%d", k) << k;
}

// One record cut into pieces of each size from 1 to 70 bytes gives the plain count,
// whatever the grouping. The bodies hold every kind of skipped byte, among them
// bytes >= 0x80 whose low seven bits are a base letter; their lengths reach just
// past 64-byte and 512-byte boundaries, and past the spill into counters.
void TestProfiler::piecesOfEverySize() {
    QFETCH(int, k);
    QRandomGenerator rng(uint(k) * 31u + 7u);
    const QByteArray skipped("N\r\n-\xc1\xe7\xc3\xd4\x80\xff", 10);
    auto body = [&](int n, const QByteArray& bases) {
        QByteArray text(n, 'A');
        for (char& c : text) {
            c = rng.bounded(5) == 0 ? skipped[int(rng.bounded(int(skipped.size())))]
                                    : bases[int(rng.bounded(int(bases.size())))];
        }
        return text;
    };
    QList<QByteArray> bodies;
    for (const int n : {0, k - 1, k + 1, 63, 64, 65, 130, 511, 513, 1030})
        bodies << body(n, "ACGTacgt");
    bodies << body(700, QByteArray(30, 'A') + "c");  // repeats in every block
    bodies << body(int(WordCounter::kSortedBases) + 2000, "ACGTacgt");
    using Kind = WordCounter::GroupingKind;
    WordCounter counter;
    FragmentProfile profile;
    for (Kind kind : {Kind::Sort, Kind::Avx512}) {
        if (!WordCounter::UseGrouping(kind)) continue;
        for (const QByteArray& text : bodies) {
            for (int size = 1; size <= 70; ++size) {
                counter.Begin(k);
                for (int begin = 0; begin < text.size(); begin += size)
                    counter.Add(text.constData() + begin,
                                size_t(std::min(size, int(text.size()) - begin)));
                counter.FinishProfile(&profile);
                CompareWithPlainCounts(profile, text, k);
                if (QTest::currentTestFailed()) {
                    qWarning("body of %d bytes in pieces of %d", int(text.size()), size);
                    return;
                }
            }
        }
    }
}

void TestProfiler::wordsInChosenBytes_data() {
    QTest::addColumn<int>("k");
    QTest::addColumn<int>("firstByte");  // of the bitmap of 4^k bits
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("byteStep");
    QTest::addColumn<QList<int>>("bits");  // in each byte; none: bit i % 8 of the i-th byte
    QTest::addColumn<int>("copies");       // of the whole run of words
    const QList<int> all = {0, 1, 2, 3, 4, 5, 6, 7};
    QTest::newRow("full first block k=7") << 7 << 0 << 64 << 1 << all << 1;
    QTest::newRow("full last block k=7") << 7 << 2048 - 64 << 64 << 1 << all << 1;
    QTest::newRow("full last block k=8") << 8 << 8192 - 64 << 64 << 1 << all << 2;
    QTest::newRow("two low bits k=7") << 7 << 0 << 290 << 7 << QList<int>{0, 1} << 1;
    QTest::newRow("two high bits k=8") << 8 << 3 << 250 << 31 << QList<int>{6, 7} << 2;
    QTest::newRow("two apart k=7") << 7 << 5 << 150 << 13 << QList<int>{2, 5} << 2;
    QTest::newRow("three bits amid empty blocks k=7")
        << 7 << 1 << 40 << 50 << QList<int>{1, 4, 6} << 2;
    QTest::newRow("three bits amid empty blocks k=8")
        << 8 << 9 << 60 << 131 << QList<int>{0, 3, 7} << 1;
    QTest::newRow("each bit once k=7") << 7 << 0 << 256 << 1 << QList<int>() << 2;
    QTest::newRow("each bit once k=8") << 8 << 2 << 400 << 5 << QList<int>() << 2;
    for (int k = 1; k <= 6; ++k) {
        const int bytes = std::min(128, std::max(1, (1 << (2 * k)) / 8));
        QTest::addRow("every word k=%d", k) << k << 0 << bytes << 1 << all << (k < 5 ? 2 : 1);
    }
}

// Records spelling words whose bits fill chosen bytes of the bitmap: bytes of one,
// two and three or more bits, full and empty 512-bit blocks, the bitmap's last word;
// the words between the spelled ones and the reverse strand add more. Every grouping
// gives the plain count.
void TestProfiler::wordsInChosenBytes() {
    QFETCH(int, k);
    QFETCH(int, firstByte);
    QFETCH(int, bytes);
    QFETCH(int, byteStep);
    QFETCH(QList<int>, bits);
    QFETCH(int, copies);
    QByteArray run;
    for (int i = 0; i < bytes; ++i) {
        const QList<int> inByte = bits.isEmpty() ? QList<int>{i % 8} : bits;
        for (const int bit : inByte) {
            const uint32_t index = uint32_t(8 * (firstByte + i * byteStep) + bit);
            if (index >> (2 * k) != 0) continue;
            for (int j = k - 1; j >= 0; --j) run += "AGCT"[(index >> (2 * j)) & 3];
        }
    }
    const QByteArray body = run.repeated(copies);
    QVERIFY(size_t(body.size()) <= WordCounter::kSortedBases);
    using Kind = WordCounter::GroupingKind;
    WordCounter counter;
    FragmentProfile profile;
    for (Kind kind : {Kind::Sort, Kind::Avx512}) {
        if (!WordCounter::UseGrouping(kind)) continue;
        counter.Begin(k);
        counter.Add(body.constData(), size_t(body.size()));
        counter.FinishProfile(&profile);
        CompareWithPlainCounts(profile, body, k);
        if (QTest::currentTestFailed()) return;
    }
}

void TestProfiler::profileFastaFile_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("names");
    const QString invalid = QStringLiteral("ERROR: Invalid Fasta file.");

    QTest::newRow("empty file") << QByteArray() << QString() << QStringList();
    // Bytes that hold no text still make a file that is not empty.
    QTest::newRow("only a byte order mark")
        << QByteArray("\xEF\xBB\xBF") << invalid << QStringList();
    QTest::newRow("only a cut-short sequence") << QByteArray("\xC3") << invalid << QStringList();
    QTest::newRow("only a CR") << QByteArray("\r") << invalid << QStringList();
    QTest::newRow("only CR LF") << QByteArray("\r\n") << invalid << QStringList();
    QTest::newRow("no >") << QByteArray("ACGT\nACGT\n") << invalid << QStringList();
    QTest::newRow("only > is last") << QByteArray("ACGT\n>") << invalid << QStringList();
    QTest::newRow("final > begins no record")
        << QByteArray("text\n>r1\nACGT\n>") << QString() << QStringList{"r1"};
    QTest::newRow("final > with line end")
        << QByteArray("text\n>r1\nACGT\n>\n") << QString() << QStringList{"r1", ""};
    QTest::newRow("CR LF headers")
        << QByteArray(">a\r\nAC\r\n>b\r\nGT\r\n") << QString() << QStringList{"a", "b"};
    QTest::newRow("byte order mark")
        << QByteArray("\xEF\xBB\xBF>a\nAC\n") << QString() << QStringList{"a"};
    QTest::newRow("utf-8 header") << QByteArray(">\xC3\xA9t\xC3\xA9\nAC\n") << QString()
                                  << QStringList{QString::fromUtf8("\xC3\xA9t\xC3\xA9")};
    const QString markX = QChar(0xFEFF) + QStringLiteral("x");
    QTest::newRow("header opened by U+FEFF")
        << QByteArray(">\xEF\xBB\xBFx\nACGTACGT\n") << QString() << QStringList{markX};
    QTest::newRow("file's mark, then a header's")
        << QByteArray("\xEF\xBB\xBF>\xEF\xBB\xBFx\nAC\n") << QString() << QStringList{markX};
    QTest::newRow("invalid bytes in a header")
        << QByteArray(">\xFF\xC3x\xE2\x82\nAC\n") << QString()
        << QStringList{QString(2, QChar::ReplacementCharacter) + "x" +
                       QString(2, QChar::ReplacementCharacter)};
}

void TestProfiler::profileFastaFile() {
    QFETCH(QByteArray, content);
    QFETCH(QString, result);
    QFETCH(QStringList, names);
    QTemporaryDir dir;
    // A plain file, and a pipe, whose size says nothing of its bytes.
    const QString path = WriteFile(dir, "f.fa", content);
    const QString pipe = dir.filePath("f.fifo");
    FifoFeeder feeder(pipe, [&](QByteArray* chunk) {
        *chunk = content;
        return false;
    });
    QVERIFY(feeder.Created());
    for (const QString& file : {path, pipe}) {
        Profiler profiler;
        QList<DatabaseItem> items;
        QCOMPARE(profiler.ProfileFastaFile(file, 3, &items), result);
        QStringList actual;
        for (const DatabaseItem& item : items) {
            actual << item.name;
            QCOMPARE(item.vector.size(), 64);
        }
        QCOMPARE(actual, names);
    }
    feeder.Finish();
    QVERIFY(feeder.Complete());
}

void TestProfiler::fastaFileAppendsAfterExistingItems() {
    QTemporaryDir dir;
    const QString a = WriteFile(dir, "a.fa", ">x\nACGTACGT\n>y\nac\n");
    Profiler profiler;
    QList<DatabaseItem> items;
    QCOMPARE(profiler.ProfileFastaFile(a, 3, &items), QString());
    QCOMPARE(profiler.ProfileFastaFile(a, 3, &items), QString());
    QCOMPARE(profiler.ProfileFastaFile(dir.filePath("missing.fa"), 3, &items), QString());
    QCOMPARE(items.size(), 4);
    QCOMPARE(items[2].name, QString("x"));
    QCOMPARE(items[0].length, 8u);
    // A record shorter than k still becomes an item: the profile of no words.
    QCOMPARE(items[1].length, 0u);
    for (double v : items[1].vector) QCOMPARE(v, -20.0);
    // The item's vector is the profile of the record's counts.
    const QList<NaiveRecord> naive = NaiveRead(a, 3);
    std::vector<double> counts(64, 0.0);
    for (int j = 0; j < naive[0].indices.size(); ++j)
        counts[size_t(naive[0].indices[j])] = naive[0].counts[j];
    profiler.ComputeProfile(counts.data(), 64, 3);
    for (int i = 0; i < 64; ++i) QCOMPARE(items[0].vector[i], counts[size_t(i)]);
}

void TestProfiler::computeProfileWorkedExample() {
    double values[16] = {3, 1, 0, 4, 2, 2, 2, 2, 0, 0, 0, 0, 1, 0, 0, 7};
    Profiler profiler;
    profiler.ComputeProfile(values, 16, 2);
    const char* expected[16] = {"-11.8877", "-23.9725", "-20", "-8.72323", "-16.3479", "-16.3479",
                                "-16.3479", "-16.3479", "-20", "-20",      "-20",      "-20",
                                "-23.9725", "-20",      "-20", "-2.56746"};
    for (int i = 0; i < 16; ++i) QCOMPARE(QString::number(values[i], 'g', 6), QString(expected[i]));
    QCOMPARE(values[0], std::log(1.0 / 3.0) + 11.0 * std::log(0.375));
}

void TestProfiler::computeProfileEdgeCases() {
    Profiler profiler;
    std::vector<double> zeros(16384, 0.0);
    profiler.ComputeProfile(zeros.data(), 16384, 7);
    for (double v : zeros) QCOMPARE(v, -20.0);

    // The only word counted among sixteen sharing a prefix scores exactly 0.
    std::vector<double> single(64, 0.0);
    single[5] = 3.0;
    profiler.ComputeProfile(single.data(), 64, 3);
    QCOMPARE(single[5], 0.0);
    for (int i = 0; i < 64; ++i) {
        if (i != 5) QCOMPARE(single[size_t(i)], -20.0);
    }

    // Scaling every count leaves every value unchanged.
    QRandomGenerator rng(7);
    std::vector<double> a(256), b(256);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = rng.bounded(5);
        b[i] = a[i] * 1000.0;
    }
    profiler.ComputeProfile(a.data(), 256, 4);
    profiler.ComputeProfile(b.data(), 256, 4);
    for (size_t i = 0; i < a.size(); ++i) {
        QVERIFY(a[i] <= 0.0);
        QCOMPARE(QString::number(a[i], 'g', 12), QString::number(b[i], 'g', 12));
    }

    // Word lengths the transform does not cover leave the array alone.
    double one[4] = {1, 2, 3, 4};
    profiler.ComputeProfile(one, 4, 1);
    QCOMPARE(one[3], 4.0);
}

void TestProfiler::computeProfileMatchesFormula() {
    // Totals of 2^32 and more stay exact: the probabilities are still shares.
    Profiler profiler;
    std::vector<double> counts(16, 0.0);
    counts[0] = 3e9;
    counts[1] = 3e9;
    counts[4] = 6e9;
    profiler.ComputeProfile(counts.data(), 16, 2);
    QCOMPARE(counts[0], std::log(0.5) + 11.0 * std::log(0.5));
    QCOMPARE(counts[4], std::log(0.5) + 11.0 * std::log(1.0));
    QCOMPARE(counts[2], -20.0);
}

QTEST_APPLESS_MAIN(TestProfiler)
#include "tst_profiler.moc"
