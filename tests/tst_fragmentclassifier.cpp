/*
 * Checks FragmentClassifier and ScoringMatrix: which item a read is binned to, and with what
 * margin. Every scoring kernel the processor offers must give exactly the item and margin of the
 * item-by-item FindBestItem, whether it scores one read, a batch, a group together, or uses a
 * matrix filled in parts by a thread pool. Other tests cover the results and temporary file
 * formats of BinFragments and its threshold pass, with its messages, failures and memory refusal.
 * BinAndRefine is checked as it adds word counts and base totals into RefinementArrays and updates
 * items past a limit. Helpers place database values so that bins and margins can be worked out by
 * hand.
 */
#include <sys/resource.h>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>
#include <algorithm>
#include <csignal>
#include <set>

#include "binningpipeline.h"
#include "classifierdatabase.h"
#include "fragmentclassifier.h"
#include "profiler.h"
#include "refinementarrays.h"
#include "scoringmatrix.h"
#include "testfiles.h"
#include "testsupport.h"

namespace {

// Seventeen significant digits give back the same double when the database text is read.
QByteArray Number(double v) {
    return QByteArray::number(v, 'g', 17);
}

// Builds one database line: the name, then ":value" for each word in order.
QByteArray ItemLine(const QByteArray& name, const QList<double>& vector) {
    QByteArray line = name;
    for (const double v : vector) line += ':' + Number(v);
    return line + '\n';
}

// Writes db.txt with the word-length line and the given item lines, reads it, and requires it to
// be valid. Empty lines give a valid database with no items.
void Load(ClassifierDatabase* db, const QTemporaryDir& dir, int k, const QByteArray& lines) {
    db->ReadDatabase(WriteFile(dir, QStringLiteral("db.txt"),
                               "%WORD_LENGTH:" + QByteArray::number(k) + "\n" + lines));
    QVERIFY(db->IsValid());
}

// Six two-base records, each with a word of its own (k = 2): the record's score
// against an item is the item's value at that word, since the word's reverse
// complement (TT, CC, GT, TG, CT, TC) holds 0 in every item made by KeyItem.
const int kKeyWords[6] = {0, 5, 2, 8, 1, 4};
// Read against kKeyWords, a word's index is 4 × first base + second base, with A=0, G=1, C=2, T=3.
// So GG is 5 and CA is 8.
const char* const kKeyBodies[6] = {"AA", "GG", "AC", "CA", "AG", "GA"};

// All 16 values are 0 except keyValues[i], which is set at key word i. For example, KeyItem("A",
// {-10, 0, -30}) puts -10 at AA, 0 at GG and -30 at AC.
QByteArray KeyItem(const QByteArray& name, const QList<double>& keyValues) {
    QList<double> vector(16, 0.0);
    for (int i = 0; i < keyValues.size(); ++i) vector[kKeyWords[i]] = keyValues[i];
    return ItemLine(name, vector);
}

// Records r1, r2, ... with the bodies of the key words 0, 1, ...
QByteArray KeyRecords(int n) {
    // n must not exceed 6, the number of key bodies.
    QByteArray fasta;
    for (int i = 0; i < n; ++i)
        fasta += ">r" + QByteArray::number(i + 1) + "\n" + kKeyBodies[i] + "\n";
    return fasta;
}

// Word length 2; "at" scores words of A and T best, "gc" words of G and C, so a run
// of A is binned to item 1 and a run of G to item 2.
QByteArray StrandItems() {
    QList<double> at(16), gc(16);
    for (int w = 0; w < 16; ++w) {
        // b1 and b2 are the word's first and second base in the kKeyWords encoding. With -1
        // against -10, a record made of one kind of base scores far higher on its own item.
        const int b1 = w / 4, b2 = w % 4;
        const bool isAT = (b1 == 0 || b1 == 3) && (b2 == 0 || b2 == 3);
        const bool isGC = (b1 == 1 || b1 == 2) && (b2 == 1 || b2 == 2);
        at[w] = isAT ? -1.0 : -10.0;
        gc[w] = isGC ? -1.0 : -10.0;
    }
    return ItemLine("at", at) + ItemLine("gc", gc);
}

// Builds records prefix1, prefix2, and so on, where the i-th is a run of lengths[i] copies of
// base. A run of n bases holds n - 1 words.
QByteArray Runs(char base, const QList<int>& lengths, const QByteArray& prefix) {
    QByteArray fasta;
    for (int i = 0; i < lengths.size(); ++i)
        fasta +=
            ">" + prefix + QByteArray::number(i + 1) + "\n" + QByteArray(lengths[i], base) + "\n";
    return fasta;
}

// The profile of the counts of runs of one base, computed the way an update does.
QList<double> RunProfile(int word, int reverseWord, qint64 words) {
    QList<double> counts(16, 0.0);
    // A run gives its word and its reverse complement the same count, since both strands are
    // counted. Here words is that count per strand.
    counts[word] += double(words);
    counts[reverseWord] += double(words);
    Profiler profiler;
    // ComputeProfile turns the 16 counts into the profile in place, and that array is what is
    // returned.
    profiler.ComputeProfile(counts.data(), 16, 2);
    return counts;
}

// Copies the item's WordCount() counts out of the arrays so they can be compared as a list.
QList<double> ArrayOf(RefinementArrays& arrays, int item) {
    const double* p = arrays.ItemCounts(item);
    return QList<double>(p, p + arrays.WordCount());
}

bool Exists(const QString& path) {
    return QFileInfo::exists(path);
}

// Items of word length k, all values set by `mode`. 0: any values; 1: few distinct
// values, so that scores tie; 2: large values (and counts, see RandomProfile), so
// that margins pass 2^31.
void LoadRandomItems(ClassifierDatabase* db, const QTemporaryDir& dir, int k, int items, int mode,
                     QRandomGenerator& rng) {
    QByteArray lines;
    // Loading -20 everywhere first gives a valid database of the right shape. The values are then
    // replaced in memory.
    for (int i = 0; i < items; ++i) lines += ItemLine("x", QList<double>(1 << (2 * k), -20.0));
    Load(db, dir, k, lines);
    for (DatabaseItem& item : db->items) {
        for (double& v : item.vector) {
            if (mode == 0) v = -30.0 * rng.generateDouble();
            // Mode 1 draws only from -1, -2 and -3, so many items tie.
            if (mode == 1) v = -double(1 + rng.bounded(3));
            // Mode 2 reaches -1e7, which together with counts up to 1000 makes scores and margins
            // pass 2^31.
            if (mode == 2) v = -1e7 * rng.generateDouble();
        }
    }
}

// `distinct` ascending words of 4^k with counts for `mode` (see LoadRandomItems).
FragmentProfile RandomProfile(int k, int distinct, int mode, QRandomGenerator& rng) {
    // The set keeps the words distinct and ascending. distinct must not exceed 4^k, or the loop
    // cannot end.
    std::set<int> chosen;
    while (int(chosen.size()) < distinct) chosen.insert(int(rng.bounded(1 << (2 * k))));
    FragmentProfile profile;
    for (const int w : chosen) {
        profile.indices.append(w);
        // Counts run from 1 to 4, or from 1 to 1000 in mode 2.
        profile.counts.append(1 + int(rng.bounded(mode == 2 ? 1000 : 5)));
    }
    return profile;
}

// Calls check(db, matrix, scratch, items, mode) with items of word length k from
// LoadRandomItems, for every kernel the processor has, every mode and every item
// count: rows are padded to whole vectors, so a row may end in a tile narrower
// than the kernel's. Stops at the first failure; leaves the widest kernel in use.
template <class Check>
void ForEveryKernel(int k, QRandomGenerator& rng, Check check) {
    using Kind = ScoringMatrix::KernelKind;
    for (Kind kind : {Kind::Baseline, Kind::Avx2, Kind::Avx512}) {
        // UseKernel returns false for a kernel the processor lacks, and that kernel is skipped.
        if (!ScoringMatrix::UseKernel(kind)) continue;
        for (const int n : {1, 2, 7, 8, 9, 17, 25, 33}) {
            // After a failure, the remaining modes for this item count are skipped.
            for (int mode = 0; mode < 3 && !QTest::currentTestFailed(); ++mode) {
                QTemporaryDir dir;
                ClassifierDatabase db;
                LoadRandomItems(&db, dir, k, n, mode, rng);
                ScoringMatrix matrix;
                QVERIFY(matrix.Build(db));
                QCOMPARE(matrix.ItemCount(), n);
                // The scratch buffer is sized by the built matrix, so it follows the item count
                // and the kernel.
                std::vector<double> scratch(size_t(matrix.ScratchSize()));
                check(db, matrix, scratch.data(), n, mode);
            }
        }
    }
    // Through short-circuit evaluation, Avx2 is tried only when Avx512 cannot be used.
    ScoringMatrix::UseKernel(Kind::Avx512) || ScoringMatrix::UseKernel(Kind::Avx2);
}

// Gives the status text for sequence s of file f, both counted from 1.
QString Progress(int s, int f) {
    return QString::asprintf("Processing sequence %d of file %d...", s, f);
}

}  // namespace

// Each slot is one test, and a slot with a _data twin takes its rows from it.
class TestFragmentClassifier : public QObject {
    Q_OBJECT

private slots:
    void findBestItem_data();
    void findBestItem();
    void wordMajorScoringMatchesItemOrder();
    void copyFilledInPartsMatches();
    void togetherScoringMatchesItemOrder_data();
    void togetherScoringMatchesItemOrder();

    void plainResultsFile();
    void resultsHeadersAsRead_data();
    void resultsHeadersAsRead();
    void thresholdPass_data();
    void thresholdPass();
    void thresholdPerItem();
    void temporaryFileFormat();
    void binFailures_data();
    void binFailures();
    void fileNumbersCountUnopenedFiles_data();
    void fileNumbersCountUnopenedFiles();
    void coalescedProgressShowsFirstAndLast_data();
    void coalescedProgressShowsFirstAndLast();
    void refuseDatabaseWithoutItems_data();
    void refuseDatabaseWithoutItems();
    void refuseJobBeyondAvailableMemory_data();
    void refuseJobBeyondAvailableMemory();
    void memoryOfRefinementArraysCounted();
    void reformatDamagedTemporaryFile_data();
    void reformatDamagedTemporaryFile();
    void writeFailure_data();
    void writeFailure();

    void refinementLimit_data();
    void refinementLimit();
    void refinementRecordLength_data();
    void refinementRecordLength();
    void refinementTotalsBeyond32Bits();
    void refinementUpdatesOnceAfterLastFile_data();
    void refinementUpdatesOnceAfterLastFile();
    void refinementFailures();
    void refinementStoppedLeavesDatabase_data();
    void refinementStoppedLeavesDatabase();
};

void TestFragmentClassifier::findBestItem_data() {
    QTest::addColumn<QList<double>>("scores");
    QTest::addColumn<bool>("emptyProfile");
    QTest::addColumn<int>("best");
    QTest::addColumn<double>("margin");
    // The rows give the margin as the winner's score minus that of the leader it last displaced.
    // When the first item stays best, the margin is the winner's score made positive. Either way
    // it is cut to a whole number. For example, in {-100, -80, -90} item 1 wins by 20, not by the
    // 10 to the runner-up.
    QTest::newRow("gap to the displaced leader")
        << QList<double>{-100, -80, -90} << false << 1 << 20.0;
    QTest::newRow("rising") << QList<double>{-100, -90, -80} << false << 2 << 10.0;
    QTest::newRow("first stays best") << QList<double>{-50, -60, -70} << false << 0 << 50.0;
    QTest::newRow("tie keeps earlier") << QList<double>{-80, -80} << false << 0 << 80.0;
    // -60.7 minus -100 is 39.3, which is given as 39.
    QTest::newRow("truncated") << QList<double>{-100, -60.7} << false << 1 << 39.0;
    QTest::newRow("one item") << QList<double>{-12.9} << false << 0 << 12.0;
    // With no words every score is 0, so item 0 wins with a margin of 0.
    QTest::newRow("empty profile") << QList<double>{-5, -1, -3} << true << 0 << 0.0;
    QTest::newRow("tie after a lead change")
        << QList<double>{-100, -60, -60, -70} << false << 1 << 40.0;
    QTest::newRow("positive score") << QList<double>{-2, 3.5} << false << 1 << 5.0;
    // 2999999999.5 is cut to 2999999999, which is beyond any 32-bit integer.
    QTest::newRow("beyond 32 bits") << QList<double>{-3e9, -0.5} << false << 1 << 2999999999.0;
    QTest::newRow("one item beyond 32 bits") << QList<double>{-5e12 - 0.75} << false << 0 << 5e12;
}

// Builds one item per score, then checks both FindBestItem and the matrix's BestItem on the same
// profile.
void TestFragmentClassifier::findBestItem() {
    QFETCH(QList<double>, scores);
    QFETCH(bool, emptyProfile);
    QFETCH(int, best);
    QFETCH(double, margin);
    // One word (AA, count 1): an item's score is its value at word 0.
    QByteArray lines;
    for (int i = 0; i < scores.size(); ++i) {
        // The other words hold -1, but the profile holds only word 0, so they never count.
        QList<double> vector(16, -1.0);
        vector[0] = scores[i];
        lines += ItemLine("i" + QByteArray::number(i), vector);
    }
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, lines);
    FragmentProfile profile;
    if (!emptyProfile) {
        profile.indices = {0};
        profile.counts = {1};
    }
    FragmentClassifier classifier;
    double got = -1.0;
    QCOMPARE(classifier.FindBestItem(db, profile, &got), best);
    // The margin is compared exactly, not within a tolerance.
    QVERIFY2(got == margin, qPrintable(QString::number(got, 'g', 17)));

    ScoringMatrix matrix;
    QVERIFY(matrix.Build(db));
    std::vector<double> scratch(size_t(matrix.ScratchSize()));
    double wordMajor = -1.0;
    // The word-major matrix must give the same item and the very same margin.
    QCOMPARE(matrix.BestItem(profile, &wordMajor, scratch.data()), best);
    QVERIFY(wordMajor == margin);
}

// Compares FindBestItem with the matrix's BestItem for random profiles at word lengths 2 to 4,
// across every kernel, mode and item count.
void TestFragmentClassifier::wordMajorScoringMatchesItemOrder() {
    // A fixed seed makes a failing trial repeat.
    QRandomGenerator rng(20240611);
    FragmentClassifier classifier;
    int compared = 0;
    for (int k = 2; k <= 4; ++k) {
        const int words = 1 << (2 * k);
        ForEveryKernel(
            k, rng,
            [&](const ClassifierDatabase& db, const ScoringMatrix& matrix, double* scratch, int n,
                int mode) {
                for (int trial = 0; trial < 200; ++trial) {
                    // Zero distinct words can be drawn too, which tests the empty profile.
                    const int distinct = int(rng.bounded(std::min(words, 60) + 1));
                    const FragmentProfile profile = RandomProfile(k, distinct, mode, rng);
                    double reference = -1.0, fast = -2.0;
                    const int a = classifier.FindBestItem(db, profile, &reference);
                    const int b = matrix.BestItem(profile, &fast, scratch);
                    // Any difference in item or margin fails, and the message gives the row, the
                    // trial and both answers.
                    if (a != b || reference != fast) {
                        QFAIL(
                            qPrintable(QStringLiteral("k=%1 items=%2 mode=%3 trial=%4: item %5/%6, "
                                                      "margin %7/%8")
                                           .arg(k)
                                           .arg(n)
                                           .arg(mode)
                                           .arg(trial)
                                           .arg(a)
                                           .arg(b)
                                           .arg(reference, 0, 'g', 17)
                                           .arg(fast, 0, 'g', 17)));
                    }
                    ++compared;
                }
            });
    }
    // This fails if no kernel could be selected at all.
    QVERIFY(compared > 0);
}

void TestFragmentClassifier::copyFilledInPartsMatches() {
    // Enough items at k = 7 for a copy that several threads fill (megabytes), and
    // not a whole number of vectors, so every row ends in padding.
    constexpr int k = 7, items = 83;
    QRandomGenerator rng(20261216);
    QTemporaryDir dir;
    ClassifierDatabase db;
    // One item is loaded and copied up to 83 items. The loop below gives every copy new values, so
    // the rows differ.
    LoadRandomItems(&db, dir, k, 1, 0, rng);
    while (db.items.size() < items) db.items.append(db.items[0]);
    for (DatabaseItem& item : db.items) {
        for (double& v : item.vector) v = -30.0 * rng.generateDouble();
    }
    QThreadPool pool;
    ScoringMatrix whole, parts, busy;
    QVERIFY(whole.Build(db));
    // A second matrix is built with a pool, so several threads fill its copy.
    QVERIFY(parts.Build(db, &pool, 8));
    {
        // A pool whose one thread is taken: the building thread fills every part.
        QThreadPool taken;
        taken.setMaxThreadCount(1);
        QSemaphore gate;
        // This task holds the pool's only thread until the gate opens, so the pool can take no
        // part of that build.
        taken.start([&gate]() { gate.acquire(); });
        QVERIFY(busy.Build(db, &taken, 8));
        // The gate is released before the pool goes out of scope, because the pool's destructor
        // waits for the task.
        gate.release();
    }
    std::vector<double> scratch(size_t(whole.ScratchSize()));
    FragmentClassifier classifier;
    // All three matrices must match the reference exactly on the same profile.
    for (int trial = 0; trial < 300; ++trial) {
        const FragmentProfile profile = RandomProfile(k, 1 + int(rng.bounded(300)), 0, rng);
        double reference = -1.0, a = -2.0, b = -3.0;
        const int best = classifier.FindBestItem(db, profile, &reference);
        QCOMPARE(whole.BestItem(profile, &a, scratch.data()), best);
        QCOMPARE(parts.BestItem(profile, &b, scratch.data()), best);
        double c = -4.0;
        QCOMPARE(busy.BestItem(profile, &c, scratch.data()), best);
        QVERIFY(a == reference && b == reference && c == reference);
    }
    std::vector<FragmentProfile> batch;
    for (int r = 0; r < 40; ++r)
        batch.push_back(RandomProfile(k, 1 + int(rng.bounded(300)), 0, rng));
    std::vector<int> bestWhole(batch.size()), bestParts(batch.size());
    std::vector<double> marginWhole(batch.size()), marginParts(batch.size());
    ScoringMatrix::BatchScratch batchScratch;
    // The batch call on the whole matrix and on the pooled matrix must agree read by read, on
    // items and margins alike.
    whole.BestItems(batch.data(), int(batch.size()), bestWhole.data(), marginWhole.data(),
                    &batchScratch);
    parts.BestItems(batch.data(), int(batch.size()), bestParts.data(), marginParts.data(),
                    &batchScratch);
    QVERIFY(bestWhole == bestParts);
    QVERIFY(marginWhole == marginParts);
}

void TestFragmentClassifier::togetherScoringMatchesItemOrder_data() {
    // Distinct words of the reads scored together, repeated as often as needed.
    QTest::addColumn<QList<int>>("words");
    QTest::newRow("equal lengths") << QList<int>{50};
    QTest::newRow("first longer") << QList<int>{60, 7};
    QTest::newRow("second longer") << QList<int>{7, 60};
    QTest::newRow("first without words") << QList<int>{0, 60};
    QTest::newRow("second without words") << QList<int>{60, 0};
    QTest::newRow("none has words") << QList<int>{0};
    QTest::newRow("one word each") << QList<int>{1};
    QTest::newRow("all lengths differ") << QList<int>{33, 60, 1, 0, 12};
}

// Reads scored together give each the result and margin of the item-by-item loop:
// every kernel, every width of a row's last tile.
void TestFragmentClassifier::togetherScoringMatchesItemOrder() {
    QFETCH(QList<int>, words);
    // The seed depends on the row, so different rows draw different profiles.
    QRandomGenerator rng(uint(20240612 + words.size() * 100 + words.first()));
    FragmentClassifier classifier;
    constexpr int together = ScoringMatrix::kReadsTogether;
    int compared = 0;
    ForEveryKernel(
        4, rng,
        [&](const ClassifierDatabase& db, const ScoringMatrix& matrix, double* scratch, int n,
            int mode) {
            for (int trial = 0; trial < 20; ++trial) {
                FragmentProfile reads[together];
                // The row's word counts repeat across the kReadsTogether reads: {7, 60} gives 7,
                // 60, 7, 60, and so on.
                for (int r = 0; r < together; ++r)
                    reads[r] = RandomProfile(4, words[r % words.size()], mode, rng);
                int best[together];
                double margins[together];
                // One call scores the whole group. Each read is then checked against its own
                // item-by-item result.
                matrix.BestItemsTogether(reads, best, margins, scratch);
                for (int r = 0; r < together; ++r) {
                    double reference = -2.0;
                    const int expected = classifier.FindBestItem(db, reads[r], &reference);
                    if (best[r] != expected || margins[r] != reference) {
                        QFAIL(qPrintable(QStringLiteral("items=%1 mode=%2 trial=%3 read %4: "
                                                        "item %5/%6, margin %7/%8")
                                             .arg(n)
                                             .arg(mode)
                                             .arg(trial)
                                             .arg(r)
                                             .arg(expected)
                                             .arg(best[r])
                                             .arg(reference, 0, 'g', 17)
                                             .arg(margins[r], 0, 'g', 17)));
                    }
                    ++compared;
                }
            }
        });
    QVERIFY(compared > 0);
}

void TestFragmentClassifier::plainResultsFile() {
    QTemporaryDir dir;
    ClassifierDatabase db;
    // The first item holds -10 at AA, -30 at GG and -1 at AC, and the second holds -20, -5 and -2.
    // So AA goes to first and GG to second.
    Load(&db, dir, 2, KeyItem("first", {-10, -30, -1}) + KeyItem("second", {-20, -5, -2}));
    // Text before the first '>' is passed over, the header "r 1 " keeps its spaces, and the CRLF
    // line ends of r2 do not reach the results.
    const QString in =
        WriteFile(dir, QStringLiteral("in.fa"), "text before\n>r 1 \nAA\n>r2\r\nGG\r\n>r3\nA\n");
    const QString out = dir.filePath(QStringLiteral("output.txt"));
    // An older, longer file at the results path must be wholly replaced, with no tail left over.
    WriteFile(dir, QStringLiteral("output.txt"), "an older and longer results file\n");
    FragmentClassifier classifier;
    // An interval of 0 shows every progress text, so each sequence's status appears.
    classifier.SetStatusInterval(0);
    MessageLog log(&classifier);
    QVERIFY(classifier.BinFragments(db, {in}, out, 100));
    // r3 has no word: it goes to the first item.
    QCOMPARE(ReadFile(out), QByteArray("%WORD_LENGTH:2\n>r 1 \nfirst\n>r2\nsecond\n>r3\nfirst\n"));
    QVERIFY(!Exists(out + ".temp"));
    // The log holds one status per sequence, an empty status that clears it, then the closing
    // line.
    QCOMPARE(log.lines, QStringList({
                            QStringLiteral("U:Binning DNA fragments..."),
                            "S:" + Progress(1, 1),
                            "S:" + Progress(2, 1),
                            "S:" + Progress(3, 1),
                            QStringLiteral("S:"),
                            QStringLiteral("U:Processing complete!"),
                        }));
}

void TestFragmentClassifier::resultsHeadersAsRead_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<QByteArray>>("headers");
    // mark is the UTF-8 form of U+FEFF, and replacement is that of U+FFFD.
    const QByteArray mark = "\xEF\xBB\xBF";
    const QByteArray replacement = "\xEF\xBF\xBD";
    // A U+FEFF that opens a header is text; only the file's first bytes can be a mark.
    QTest::newRow("mark opening the only header") << ">" + mark + "x\nACGTACGT\n"
                                                  << QList<QByteArray>{mark + "x"};
    QTest::newRow("mark opening a later header") << ">a\nAA\n>" + mark + "x\nAA\n"
                                                 << QList<QByteArray>{"a", mark + "x"};
    QTest::newRow("file's mark, then a header's") << mark + ">" + mark + "x\nAA\n"
                                                  << QList<QByteArray>{mark + "x"};
    QTest::newRow("file's mark alone") << mark + ">x\nAA\n" << QList<QByteArray>{"x"};
    QTest::newRow("mark inside a header") << ">a" + mark + "\nAA\n"
                                          << QList<QByteArray>{"a" + mark};
    // The lone lead byte before "x" comes back as one U+FFFD, and the \r before the newline does
    // not reach the header.
    QTest::newRow("mark, then a broken sequence") << ">" + mark + "\xC3x\r\nAA\n"
                                                  << QList<QByteArray>{mark + replacement + "x"};
    // Bytes that are not valid UTF-8 come back as U+FFFD, as many as the row lists.
    QTest::newRow("invalid bytes")
        << QByteArray(">\xFF\xC3x\xE2\x82\nAA\n")
        << QList<QByteArray>{replacement + replacement + "x" + replacement + replacement};
}

// The results file writes each header as the text stream decodes it, in UTF-8.
void TestFragmentClassifier::resultsHeadersAsRead() {
    QFETCH(QByteArray, content);
    QFETCH(QList<QByteArray>, headers);
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, KeyItem("bin", {-1}));
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), content);
    const QString out = dir.filePath(QStringLiteral("output.txt"));
    // The 50 pass writes the headers through the temporary file and must give the same bytes as
    // the 100 pass.
    for (const int threshold : {100, 50}) {
        FragmentClassifier classifier;
        QVERIFY(classifier.BinFragments(db, {in}, out, threshold));
        QByteArray expected = "%WORD_LENGTH:2\n";
        for (const QByteArray& header : headers) expected += ">" + header + "\nbin\n";
        QCOMPARE(ReadFile(out), expected);
    }
}

void TestFragmentClassifier::thresholdPass_data() {
    QTest::addColumn<int>("threshold");
    QTest::addColumn<QList<double>>("margins");
    QTest::addColumn<QList<bool>>("kept");
    // The rows keep a record when its margin reaches the item's largest margin times (100 -
    // threshold) / 100. At 50 the largest margin, 300, gives a bar of 150, so 150 stays and 149
    // becomes (unknown). At 75, 400 gives a bar of 100.
    QTest::newRow("50") << 50 << QList<double>{300, 150, 149} << QList<bool>{true, true, false};
    QTest::newRow("50, largest last")
        << 50 << QList<double>{150, 149, 300} << QList<bool>{true, false, true};
    QTest::newRow("75") << 75 << QList<double>{400, 100, 99} << QList<bool>{true, true, false};
    QTest::newRow("99") << 99 << QList<double>{1000, 10, 9} << QList<bool>{true, true, false};
    // With all margins 0 the bar is 0, which both records reach.
    QTest::newRow("zero margins") << 50 << QList<double>{0, 0} << QList<bool>{true, true};
    QTest::newRow("one record") << 1 << QList<double>{7} << QList<bool>{true};
    // Margins of a million and more are compared as the temporary file gives them
    // back: 1234567 as 1.23457e+06, 1234564 as 1.23456e+06; the largest margins
    // stay exact in memory (times 0.99: 1234567.62 and 1234563.66).
    QTest::newRow("read back above the exact margin")
        << 1 << QList<double>{1247038, 1234567} << QList<bool>{true, true};
    QTest::newRow("read back below the exact margin")
        << 1 << QList<double>{1247034, 1234564} << QList<bool>{true, false};
}

void TestFragmentClassifier::thresholdPass() {
    QFETCH(int, threshold);
    QFETCH(QList<double>, margins);
    QFETCH(QList<bool>, kept);
    // One item: each record's margin is the magnitude of the item's value at its word.
    QList<double> values;
    // KeyItem puts -m at the record's own word and 0 elsewhere, so the single item wins with
    // margin m.
    for (const double m : margins) values << -m;
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, KeyItem("bin", values));
    // KeyRecords(n) gives one record per margin, each on its own key word.
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), KeyRecords(int(margins.size())));
    const QString out = dir.filePath(QStringLiteral("output.txt"));
    FragmentClassifier classifier;
    MessageLog log(&classifier);
    QVERIFY(classifier.BinFragments(db, {in}, out, threshold));

    QByteArray expected = "%WORD_LENGTH:2\n";
    for (int i = 0; i < kept.size(); ++i)
        expected +=
            ">r" + QByteArray::number(i + 1) + "\n" + (kept[i] ? "bin" : "(unknown)") + "\n";
    QCOMPARE(ReadFile(out), expected);
    QVERIFY(!Exists(out + ".temp"));
    // No error is reported: the temporary file was read back and removed.
    QCOMPARE(log.User(), QStringList({QStringLiteral("Binning DNA fragments..."),
                                      QStringLiteral("Processing complete!")}));
}

void TestFragmentClassifier::thresholdPerItem() {
    // r1, r2 go to A with margins 100 and 40; r3, r4 go to B with margins 38 and 19
    // (the gap to A, which B displaced). Judged against one largest margin for all
    // items, both B records would be unknown.
    QTemporaryDir dir;
    ClassifierDatabase db;
    // At threshold 50, A's bar is 100 / 2 = 50, so r2 at 40 is unknown. B's bar is 38 / 2 = 19,
    // which r4 just reaches.
    Load(&db, dir, 2,
         KeyItem("A", {-100, -40, -1000, -1000}) + KeyItem("B", {-1000, -1000, -962, -981}));
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), KeyRecords(4));
    const QString out = dir.filePath(QStringLiteral("output.txt"));
    FragmentClassifier classifier;
    QVERIFY(classifier.BinFragments(db, {in}, out, 50));
    QCOMPARE(ReadFile(out), QByteArray("%WORD_LENGTH:2\n>r1\nA\n>r2\n(unknown)\n>r3\nB\n>r4\nB\n"));
}

void TestFragmentClassifier::temporaryFileFormat() {
    // The results name is a folder: the threshold pass cannot open it and leaves the
    // temporary file as the binning pass wrote it.
    QTemporaryDir dir;
    ClassifierDatabase db;
    // Each temporary record holds the header, the 0-based item position, the margin and the item
    // name. r1 (AA) scores -1234567.25 on A and -2e6 on B, so A wins with margin 1234567, written
    // in six significant digits. r4 (CA) stays with A at -7.9 against -8, and its margin 7.9 is
    // cut to 7.
    Load(&db, dir, 2, KeyItem("A", {-1234567.25, -30, 0, -7.9}) + KeyItem("B", {-2e6, -5, 0, -8}));
    // r5's single base holds no word, so it goes to A with margin 0.
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), KeyRecords(4) + ">r5\nA\n");
    const QString out = dir.filePath(QStringLiteral("output.txt"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("output.txt")));
    FragmentClassifier classifier;
    MessageLog log(&classifier);
    QVERIFY(classifier.BinFragments(db, {in}, out, 50));
    QCOMPARE(ReadFile(out + ".temp"), QByteArray("%WORD_LENGTH:2\n"
                                                 ">r1\n0\n1.23457e+06\nA\n"
                                                 ">r2\n1\n25\nB\n"
                                                 ">r3\n0\n0\nA\n"
                                                 ">r4\n0\n7\nA\n"
                                                 ">r5\n0\n0\nA\n"));
    // The closing line is still the last user text.
    QCOMPARE(log.User().last(), QStringLiteral("Processing complete!"));
}

void TestFragmentClassifier::binFailures_data() {
    QTest::addColumn<int>("threshold");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("user");
    QTest::addColumn<QStringList>("status");
    QTest::addColumn<QByteArray>("results");  // "<absent>" when no file is expected
    QTest::addColumn<QByteArray>("temp");

    const QString bin = QStringLiteral("Binning DNA fragments...");
    const QString done = QStringLiteral("Processing complete!");
    const QString noSeq =
        QStringLiteral("ERROR: No input sequences found in file! Program requires FASTA format.");
    const QString noCreate = QStringLiteral("ERROR: Could not create results/output file!");
    const QByteArray line1 = "%WORD_LENGTH:2\n";
    const QByteArray old = "OLD\n";  // what the results file held before the pass
    const QByteArray absent = "<absent>";
    const QByteArray goodPlain = line1 + ">g1\nA\n>g2\nB\n";
    // g1 is written with position 0 and margin 10, and g2 with position 1 and margin 25, as worked
    // below.
    const QByteArray goodTemp = line1 + ">g1\n0\n10\nA\n>g2\n1\n25\nB\n";
    const QStringList goodStatus = {Progress(1, 1), Progress(2, 1)};

    // With no input, threshold 100 writes the word-length line alone and succeeds.
    QTest::newRow("empty list, 100")
        << 100 << QStringList() << "out.txt" << true << QStringList{bin, done} << QStringList{""}
        << line1 << absent;
    // Files that cannot be opened are passed over without a message.
    QTest::newRow("none opens, 100")
        << 100 << QStringList{"missing", "missing"} << "out.txt" << true << QStringList{bin, done}
        << QStringList{""} << line1 << absent;
    // At 50 with no input, the threshold pass reports that it cannot reformat, yet the call still
    // returns true and the temporary file keeps the word-length line.
    QTest::newRow("empty list, 50") << 50 << QStringList() << "out.txt" << true
                                    << QStringList{bin, done, "ERROR: Could not reformat output."}
                                    << QStringList{"", ""} << QByteArray() << line1;
    QTest::newRow("none opens, 50") << 50 << QStringList{"missing"} << "out.txt" << true
                                    << QStringList{bin, done, "ERROR: Could not reformat output."}
                                    << QStringList{"", ""} << QByteArray() << line1;
    // A file without '>' stops the pass with false, and the records of the files before it stay in
    // the results.
    QTest::newRow("no '>' after a good file, 100")
        << 100 << QStringList{"good", "noGt", "good"} << "out.txt" << false
        << QStringList{bin, noSeq} << (goodStatus + QStringList{""}) << goodPlain << absent;
    // At 50 the results file keeps OLD, because the threshold pass never runs, while the temporary
    // file holds the good file's records.
    QTest::newRow("no '>' after a good file, 50")
        << 50 << QStringList{"good", "missing", "noGt", "good"} << "out.txt" << false
        << QStringList{bin, noSeq} << (goodStatus + QStringList{""}) << old << goodTemp;
    QTest::newRow("empty file, 100")
        << 100 << QStringList{"empty"} << "out.txt" << false << QStringList{bin, noSeq}
        << QStringList{""} << line1 << absent;
    QTest::newRow("'>' last, 100") << 100 << QStringList{"lastGt"} << "out.txt" << false
                                   << QStringList{bin, noSeq} << QStringList{""} << line1 << absent;
    QTest::newRow("'>' only, 50") << 50 << QStringList{"onlyGt"} << "out.txt" << false
                                  << QStringList{bin, noSeq} << QStringList{""} << old << line1;
    // The folder "nowhere" does not exist, so nothing is created and no status is posted.
    QTest::newRow("results cannot be created, 100")
        << 100 << QStringList{"good"} << "nowhere/out.txt" << false << QStringList{bin, noCreate}
        << QStringList() << absent << absent;
    QTest::newRow("temporary file cannot be created, 50")
        << 50 << QStringList{"good"} << "nowhere/out.txt" << false << QStringList{bin, noCreate}
        << QStringList() << absent << absent;
}

// Runs one row with an interval of 0, then compares the return value, the user and status texts,
// and both files.
void TestFragmentClassifier::binFailures() {
    QFETCH(int, threshold);
    QFETCH(QStringList, inputs);
    QFETCH(QString, target);
    QFETCH(bool, result);
    QFETCH(QStringList, user);
    QFETCH(QStringList, status);
    QFETCH(QByteArray, results);
    QFETCH(QByteArray, temp);

    QTemporaryDir dir;
    ClassifierDatabase db;
    // g1 (AA) goes to A with margin 10, g2 (AC) to B with margin 25.
    Load(&db, dir, 2, KeyItem("A", {-10, 0, -30}) + KeyItem("B", {-20, 0, -5}));
    WriteFile(dir, QStringLiteral("good"), ">g1\nAA\n>g2\nAC\n");
    WriteFile(dir, QStringLiteral("noGt"), "ACGT\nACGT\n");
    WriteFile(dir, QStringLiteral("empty"), "");
    WriteFile(dir, QStringLiteral("lastGt"), "ACGT\n>");
    WriteFile(dir, QStringLiteral("onlyGt"), ">");
    // out.txt holds OLD before every row, so rows can tell a kept file from a written one.
    WriteFile(dir, QStringLiteral("out.txt"), "OLD\n");
    QStringList files;
    for (const QString& name : inputs) files << dir.filePath(name);
    const QString out = dir.filePath(target);

    FragmentClassifier classifier;
    classifier.SetStatusInterval(0);
    MessageLog log(&classifier);
    QCOMPARE(classifier.BinFragments(db, files, out, threshold), result);
    QCOMPARE(log.User(), user);
    QCOMPARE(log.Status(), status);
    // "<absent>" marks a file that must not exist.
    if (results == "<absent>")
        QVERIFY(!Exists(out));
    else
        QCOMPARE(ReadFile(out), results);
    if (temp == "<absent>")
        QVERIFY(!Exists(out + ".temp"));
    else
        QCOMPARE(ReadFile(out + ".temp"), temp);
}

void TestFragmentClassifier::fileNumbersCountUnopenedFiles_data() {
    QTest::addColumn<bool>("refine");
    QTest::newRow("binning pass") << false;
    QTest::newRow("refinement pass") << true;
}

void TestFragmentClassifier::fileNumbersCountUnopenedFiles() {
    QFETCH(bool, refine);
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, StrandItems());
    const QString a = WriteFile(dir, QStringLiteral("a.fa"), ">x1\nAAAA\n>x2\nGGGG\n");
    const QString c = WriteFile(dir, QStringLiteral("c.fa"), ">y1\nGGG\n>y2\nAAA\n>y3\nTT\n");
    // A folder cannot be opened as a file either.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder.fa")));
    // The list positions are missing 1, a 2, folder 3 and c 4. Progress numbers keep these
    // positions, so a's records show as file 2 and c's as file 4.
    const QStringList files = {dir.filePath(QStringLiteral("missing.fa")), a,
                               dir.filePath(QStringLiteral("folder.fa")), c};
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    FragmentClassifier classifier;
    classifier.SetStatusInterval(0);
    MessageLog log(&classifier);
    RefinementArrays arrays;
    QVERIFY(arrays.Allocate(db.items.size(), 2));
    QVERIFY(refine ? classifier.BinAndRefine(db, files, out, &arrays)
                   : classifier.BinFragments(db, files, out, 100));
    QCOMPARE(log.Status().mid(0, 5), QStringList({Progress(1, 2), Progress(2, 2), Progress(1, 4),
                                                  Progress(2, 4), Progress(3, 4)}));
    QCOMPARE(log.Status().last(), QString());
    // AAAA and AAA go to at, GGGG and GGG go to gc, and TT, whose words are made of A and T, goes
    // to at.
    QCOMPARE(ReadFile(out),
             QByteArray("%WORD_LENGTH:2\n>x1\nat\n>x2\ngc\n>y1\ngc\n>y2\nat\n>y3\nat\n"));
    // These runs are far below the limit shown in refinementLimit, so no item is updated. The
    // entries from index 6 on follow the opening line and the five statuses.
    if (refine) {
        QCOMPARE(log.lines.mid(6), QStringList({
                                       QStringLiteral("U:Updating the database..."),
                                       QStringLiteral("U:Updated 0 item(s) in the database."),
                                       QStringLiteral("S:"),
                                       QStringLiteral("U:Processing complete!"),
                                   }));
    }
}

void TestFragmentClassifier::coalescedProgressShowsFirstAndLast_data() {
    QTest::addColumn<QString>("ending");
    QTest::newRow("binning pass ends") << QStringLiteral("end");
    QTest::newRow("next file holds no record") << QStringLiteral("noRecord");
    QTest::newRow("refinement pass ends") << QStringLiteral("refine");
}

void TestFragmentClassifier::coalescedProgressShowsFirstAndLast() {
    // With the default interval texts may be dropped, but the first and the last
    // one before the pass's next message are always shown, in order.
    QFETCH(QString, ending);
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, StrandItems());
    QByteArray fasta;
    // 3000 records at the default interval are enough for some status texts to be dropped.
    for (int i = 0; i < 3000; ++i) fasta += ">s\nACGTAGGT\n";
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), fasta);
    const QString noGt = WriteFile(dir, QStringLiteral("bad.fa"), "ACGT\n");
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    RefinementArrays arrays;
    QVERIFY(arrays.Allocate(db.items.size(), 2));
    FragmentClassifier classifier;
    MessageLog log(&classifier);
    if (ending == QLatin1String("end")) QVERIFY(classifier.BinFragments(db, {in}, out, 100));
    // bad.fa has no '>', so the pass fails after in.fa's 3000 records, whose last status must
    // still appear.
    if (ending == QLatin1String("noRecord"))
        QVERIFY(!classifier.BinFragments(db, {in, noGt}, out, 100));
    if (ending == QLatin1String("refine")) QVERIFY(classifier.BinAndRefine(db, {in}, out, &arrays));
    QStringList status = log.Status();
    QVERIFY(status.size() >= 3);
    QCOMPARE(status.first(), Progress(1, 1));
    // The text before the final clearing status is that of the last record.
    QCOMPARE(status[status.size() - 2], Progress(3000, 1));
    QCOMPARE(status.last(), QString());
    // No text is shown twice.
    QCOMPARE(status.removeDuplicates(), 0);
}

void TestFragmentClassifier::refuseDatabaseWithoutItems_data() {
    QTest::addColumn<int>("threshold");  // 0 for a refinement pass
    QTest::newRow("binning, 100") << 100;
    QTest::newRow("binning, 50") << 50;
    QTest::newRow("refinement") << 0;
}

void TestFragmentClassifier::refuseDatabaseWithoutItems() {
    QFETCH(int, threshold);
    QTemporaryDir dir;
    ClassifierDatabase db;
    // With no item lines, the database is valid but holds no items.
    Load(&db, dir, 2, QByteArray());
    QVERIFY(db.items.isEmpty());
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), ">r\nACGT\n");
    const QString out = WriteFile(dir, QStringLiteral("out.txt"), "OLD\n");
    FragmentClassifier classifier;
    MessageLog log(&classifier);
    RefinementArrays arrays;
    // The arrays are allocated for zero items, matching the database.
    QVERIFY(arrays.Allocate(0, 2));
    QVERIFY(threshold == 0 ? !classifier.BinAndRefine(db, {in}, out, &arrays)
                           : !classifier.BinFragments(db, {in}, out, threshold));
    // The refusal comes before any file is read or written.
    QCOMPARE(log.lines,
             QStringList(
                 {QStringLiteral("U:Binning DNA fragments..."),
                  QStringLiteral("U:ERROR: The database holds no items. Files not processed.")}));
    QCOMPARE(ReadFile(out), QByteArray("OLD\n"));
    QVERIFY(!Exists(out + ".temp"));
}

void TestFragmentClassifier::refuseJobBeyondAvailableMemory_data() {
    QTest::addColumn<int>("threshold");   // 0 for a refinement pass
    QTest::addColumn<qint64>("shortBy");  // bytes the available memory lacks
    QTest::newRow("binning, 100") << 100 << qint64(1);
    QTest::newRow("binning, 50") << 50 << qint64(1);
    QTest::newRow("refinement") << 0 << qint64(1);
    QTest::newRow("binning, nothing available") << 100 << qint64(-1);
}

void TestFragmentClassifier::refuseJobBeyondAvailableMemory() {
    QFETCH(int, threshold);
    QFETCH(qint64, shortBy);
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, KeyItem("A", {-1}) + KeyItem("B", {-2}));
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), ">r\nACGT\n");
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    RefinementArrays arrays;
    QVERIFY(arrays.Allocate(db.items.size(), 2));
    FragmentClassifier classifier;
    classifier.SetThreadCount(3);
    const qint64 need = BinningPipeline::MemoryNeed(2, 2, 3);
    // A shortBy of -1 leaves nothing available, and 1 leaves the job one byte short.
    const qint64 available = shortBy < 0 ? 0 : need - shortBy;
    classifier.SetAvailableMemory(available);
    MessageLog log(&classifier);
    QVERIFY(threshold == 0 ? !classifier.BinAndRefine(db, {in}, out, &arrays)
                           : !classifier.BinFragments(db, {in}, out, threshold));
    // The need is rounded up to whole MiB and the available amount down. For example, a need of 3
    // MiB plus one byte, with one byte less available, reads as 4 MiB needed against 3 available.
    const QString refusal =
        QStringLiteral(
            "ERROR: Not enough memory to bin against this database (needs about %1 "
            "MiB, %2 MiB available). Files not processed.")
            .arg((need + (1 << 20) - 1) >> 20)
            .arg(available >> 20);
    QCOMPARE(log.lines, QStringList({QStringLiteral("U:Binning DNA fragments..."),
                                     QStringLiteral("U:") + refusal}));
    // A refused job creates neither file.
    QVERIFY(!Exists(out));
    QVERIFY(!Exists(out + ".temp"));

    // Just enough: the same job runs.
    classifier.SetAvailableMemory(need);
    QVERIFY(threshold == 0 ? classifier.BinAndRefine(db, {in}, out, &arrays)
                           : classifier.BinFragments(db, {in}, out, threshold));
    // ACGT holds no AA, so both items score 0 and the tie keeps A.
    QCOMPARE(ReadFile(out), QByteArray("%WORD_LENGTH:2\n>r\nA\n"));
}

void TestFragmentClassifier::memoryOfRefinementArraysCounted() {
    // A refinement job also allocates 4^k doubles per item before its passes run.
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, KeyItem("A", {-1}) + KeyItem("B", {-2}));
    FragmentClassifier classifier;
    classifier.SetThreadCount(1);
    const qint64 pass = BinningPipeline::MemoryNeed(2, 2, 1);
    // The available memory is the binning need plus the refinement arrays' 2 × 16 doubles.
    classifier.SetAvailableMemory(pass + 2 * 16 * qint64(sizeof(double)));
    MessageLog log(&classifier);
    // The binning pass has enough, yet the refinement job is refused, and the refusal is logged
    // once.
    QVERIFY(classifier.EnoughMemory(db, false));
    QVERIFY(!classifier.EnoughMemory(db, true));
    QCOMPARE(log.User().size(), 1);
    QVERIFY(log.User()[0].startsWith(QLatin1String("ERROR: Not enough memory to bin")));
}

void TestFragmentClassifier::reformatDamagedTemporaryFile_data() {
    QTest::addColumn<QByteArray>("temp");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("results");
    const QByteArray line1 = "%WORD_LENGTH:2\n";
    // Each record holds the header, the item position, the margin and the item name. With largest
    // margins of 10 for A and 0 for B at threshold 50, h (10) reaches the bar of 5, i (4) falls
    // short, and j on B reaches its bar of 0.
    QTest::newRow("intact") << line1 + ">h\n0\n10\nA\n>i\n0\n4\nA\n>j\n1\n0\nB\n"
                            << true << line1 + ">h\nA\n>i\n(unknown)\n>j\nB\n";
    // Position 2 is past the two items.
    QTest::newRow("position past the items") << line1 + ">h\n2\n10\nA\n" << false << QByteArray();
    QTest::newRow("position far past the items") << line1 + ">h\n0\n10\nA\n>i\n1000000\n10\nA\n"
                                                 << false << QByteArray();
    QTest::newRow("negative position") << line1 + ">h\n-1\n10\nA\n" << false << QByteArray();
    QTest::newRow("position not a number") << line1 + ">h\nx\n10\nA\n" << false << QByteArray();
    QTest::newRow("empty position") << line1 + ">h\n\n10\nA\n" << false << QByteArray();
    // Records that are cut short or lack a number are refused the same way.
    QTest::newRow("record cut short") << line1 + ">h\n0\n10\n" << false << QByteArray();
    QTest::newRow("header only") << line1 + ">h\n" << false << QByteArray();
}

// Writes the row's temporary file by hand and reformats it against largest margins of 10 for A and
// 0 for B, at threshold 50.
void TestFragmentClassifier::reformatDamagedTemporaryFile() {
    QFETCH(QByteArray, temp);
    QFETCH(bool, ok);
    QFETCH(QByteArray, results);
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, KeyItem("A", {-1}) + KeyItem("B", {-1}));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    WriteFile(dir, QStringLiteral("out.txt.temp"), temp);
    QList<double> maxMargin = {10.0, 0.0};
    FragmentClassifier classifier;
    MessageLog log(&classifier);
    QCOMPARE(classifier.ReformatOutput(out, maxMargin, db, 50), ok);
    // A refused reformat leaves no results bytes.
    QCOMPARE(ReadFile(out), results);
    if (ok) {
        QVERIFY(log.User().isEmpty());
        // On success the temporary file is removed.
        QVERIFY(!Exists(out + ".temp"));
    } else {
        QCOMPARE(log.User().size(), 1);
        QVERIFY2(log.User()[0].startsWith(QStringLiteral("ERROR: Could not reformat output.")),
                 qPrintable(log.User()[0]));
    }
}

void TestFragmentClassifier::writeFailure_data() {
    QTest::addColumn<int>("pass");  // 100 or 50: binning; 0: refinement; -1: threshold pass only
    QTest::newRow("results file, 100") << 100;
    QTest::newRow("temporary file, 50") << 50;
    QTest::newRow("refinement results") << 0;
    QTest::newRow("threshold pass results") << -1;
}

// Each row runs one kind of pass under a 32 KB file size limit and expects a failure, with an
// error and no completion line.
void TestFragmentClassifier::writeFailure() {
    QFETCH(int, pass);
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, StrandItems());
    // About 150 KB of results against a limit of 32 KB.
    QByteArray fasta, temp = "%WORD_LENGTH:2\n";
    const QByteArray header(60, 'h');
    for (int i = 0; i < 2000; ++i) {
        fasta += ">" + header + "\nACGTTA\n";
        // The temporary file for row -1 follows the binning pass's format: each record has item
        // position 0, margin 12 and item at.
        temp += ">" + header + "\n0\n12\nat\n";
    }
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), fasta);
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    // Only the threshold-pass row starts from a prepared temporary file.
    if (pass == -1) WriteFile(dir, QStringLiteral("out.txt.temp"), temp);
    RefinementArrays arrays;
    QVERIFY(arrays.Allocate(db.items.size(), 2));
    QList<double> maxMargin = {12.0, 0.0};

    FragmentClassifier classifier;
    MessageLog log(&classifier);
    bool result = true;
    {
        // The limit lasts only for this block, so the file work after it is not limited.
        FileSizeLimit limit(32 * 1024);
        if (pass > 0)
            result = classifier.BinFragments(db, {in}, out, pass);
        else if (pass == 0)
            result = classifier.BinAndRefine(db, {in}, out, &arrays);
        else
            result = classifier.ReformatOutput(out, maxMargin, db, 50);
    }
    QVERIFY(!result);
    QVERIFY(!log.User().contains(QStringLiteral("Processing complete!")));
    bool reported = false;
    // Any error line is enough, since the wording differs from pass to pass.
    for (const QString& m : log.User())
        reported = reported || m.startsWith(QStringLiteral("ERROR: "));
    QVERIFY2(reported, qPrintable(log.User().join(QLatin1Char('|'))));
}

void TestFragmentClassifier::refinementLimit_data() {
    QTest::addColumn<QList<int>>("aRuns");
    QTest::addColumn<QList<int>>("gRuns");
    QTest::addColumn<QList<int>>("updated");  // 1-based item positions
    // An item is updated once its bases in the pass reach 250000. 249999 leaves A's item as it
    // was, while 250000 updates G's.
    QTest::newRow("249999 keeps, 250000 updates")
        << QList<int>{249999} << QList<int>{250000} << QList<int>{2};
    QTest::newRow("first item") << QList<int>{250000} << QList<int>{} << QList<int>{1};
    // Totals add up across records: 100000 + 149999 falls one short, while 125000 + 125000 reaches
    // the limit.
    QTest::newRow("records add up")
        << QList<int>{100000, 149999} << QList<int>{125000, 125000} << QList<int>{2};
    QTest::newRow("none") << QList<int>{5} << QList<int>{7} << QList<int>{};
    QTest::newRow("both") << QList<int>{250000} << QList<int>{300000} << QList<int>{1, 2};
}

void TestFragmentClassifier::refinementLimit() {
    QFETCH(QList<int>, aRuns);
    QFETCH(QList<int>, gRuns);
    QFETCH(QList<int>, updated);
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, StrandItems());
    const QList<QList<double>> before = {db.items[0].vector, db.items[1].vector};
    const QString in =
        WriteFile(dir, QStringLiteral("in.fa"), Runs('A', aRuns, "a") + Runs('G', gRuns, "g"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    RefinementArrays arrays;
    QVERIFY(arrays.Allocate(db.items.size(), 2));
    FragmentClassifier classifier;
    classifier.SetStatusInterval(0);
    MessageLog log(&classifier);
    QVERIFY(classifier.BinAndRefine(db, {in}, out, &arrays));

    QStringList expected = {QStringLiteral("U:Binning DNA fragments...")};
    // There is one status per record, a's records first, then g's.
    for (int s = 1; s <= aRuns.size() + gRuns.size(); ++s) expected << "S:" + Progress(s, 1);
    expected << QStringLiteral("U:Updating the database...");
    // Each updated item posts its 1-based position.
    for (const int j : updated) expected << QString::asprintf("S:Updating database item %d...", j);
    expected << QString::asprintf("U:Updated %d item(s) in the database.", int(updated.size()))
             << QStringLiteral("S:") << QStringLiteral("U:Processing complete!");
    QCOMPARE(log.lines, expected);

    QByteArray results = "%WORD_LENGTH:2\n";
    for (int i = 0; i < aRuns.size(); ++i) results += ">a" + QByteArray::number(i + 1) + "\nat\n";
    for (int i = 0; i < gRuns.size(); ++i) results += ">g" + QByteArray::number(i + 1) + "\ngc\n";
    QCOMPARE(ReadFile(out), results);

    const QList<int> runs[2] = {aRuns, gRuns};
    // In the kKeyWords encoding, AA is 0 and TT is 15, while GG is 5 and CC is 10.
    const int word[2] = {0, 5}, reverse[2] = {15, 10};  // AA/TT and GG/CC
    for (int item = 0; item < 2; ++item) {
        qint64 bases = 0, words = 0;
        // A run of n bases adds n to the base total and n - 1 words per strand.
        for (const int n : runs[item]) {
            bases += n;
            words += n - 1;
        }
        QCOMPARE(arrays.LengthTotals()[item], bases);
        // An updated item gets the profile of the pass's counts, and its row in the arrays holds
        // that profile too. An item left alone keeps its vector, and its row keeps the raw counts.
        if (updated.contains(item + 1)) {
            const QList<double> profile = RunProfile(word[item], reverse[item], words);
            QCOMPARE(db.items[item].vector, profile);
            QCOMPARE(ArrayOf(arrays, item), profile);
        } else {
            QCOMPARE(db.items[item].vector, before[item]);
            QList<double> counts(16, 0.0);
            counts[word[item]] = counts[reverse[item]] = double(words);
            QCOMPARE(ArrayOf(arrays, item), counts);
        }
    }
}

void TestFragmentClassifier::refinementRecordLength_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QByteArray>("item");
    // Spaces, '-' and 'N' are skipped, so "AC GT-NN" and "AA" count 6 bases. The header's letters
    // count for nothing.
    QTest::newRow("skipped characters")
        << QByteArray(">hdr ACGT\nAC GT-NN\nAA\n") << qint64(6) << QByteArray("at");
    // One base makes no word, so the record counts as length 0, and a record without words goes to
    // the first item.
    QTest::newRow("fewer than k bases")
        << QByteArray(">GGGGGG\nG\n") << qint64(0) << QByteArray("at");
    QTest::newRow("no base") << QByteArray(">GGGGGG\nNN--\n") << qint64(0) << QByteArray("at");
    // Lower-case letters count as bases.
    QTest::newRow("lower case") << QByteArray(">h\nggcc\n") << qint64(4) << QByteArray("gc");
}

// Bins one record with refinement, then checks its item, the base total credited to that item, and
// the count sum over both rows.
void TestFragmentClassifier::refinementRecordLength() {
    QFETCH(QByteArray, record);
    QFETCH(qint64, length);
    QFETCH(QByteArray, item);
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, StrandItems());
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), record);
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    RefinementArrays arrays;
    QVERIFY(arrays.Allocate(db.items.size(), 2));
    FragmentClassifier classifier;
    QVERIFY(classifier.BinAndRefine(db, {in}, out, &arrays));
    QVERIFY(ReadFile(out).endsWith("\n" + item + "\n"));
    const int best = item == "at" ? 0 : 1;
    QCOMPARE(arrays.LengthTotals()[best], length);
    QCOMPARE(arrays.LengthTotals()[1 - best], qint64(0));
    // Summed over both items' rows, 6 bases give 2 × 5 = 10, which holds only if the skipped
    // characters do not split the words.
    double sum = 0.0;
    for (int i = 0; i < 2; ++i)
        for (const double c : ArrayOf(arrays, i)) sum += c;
    // Both strands: two counts per word, k - 1 fewer words than bases.
    QCOMPARE(sum, length == 0 ? 0.0 : 2.0 * double(length - 1));
}

void TestFragmentClassifier::refinementTotalsBeyond32Bits() {
    // A total that has already come near 2^31 in this pass goes past it.
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, StrandItems());
    const QString in = WriteFile(dir, QStringLiteral("in.fa"), Runs('G', {100}, "g"));
    RefinementArrays arrays;
    QVERIFY(arrays.Allocate(db.items.size(), 2));
    // The total is set 47 below 2147483647, and the record's 100 bases carry it past that value.
    arrays.LengthTotals()[1] = 2147483600;
    FragmentClassifier classifier;
    MessageLog log(&classifier);
    QVERIFY(classifier.BinAndRefine(db, {in}, dir.filePath(QStringLiteral("out.txt")), &arrays));
    QCOMPARE(arrays.LengthTotals()[1], qint64(2147483700));
    QVERIFY(log.User().contains(QStringLiteral("Updated 1 item(s) in the database.")));
    // The arrays' counts started at 0, so the profile is of this record's 99 words per strand
    // alone.
    QCOMPARE(db.items[1].vector, RunProfile(5, 10, 99));
}

void TestFragmentClassifier::refinementUpdatesOnceAfterLastFile_data() {
    QTest::addColumn<QList<int>>("firstFile");
    QTest::addColumn<QList<int>>("secondFile");
    // In the first row, 150000 + 150000 passes the limit only across both files. In the second,
    // 250000 passes it within the first file.
    QTest::newRow("limit reached over two files") << QList<int>{150000} << QList<int>{150000};
    QTest::newRow("limit reached in the first file") << QList<int>{250000} << QList<int>{10};
}

void TestFragmentClassifier::refinementUpdatesOnceAfterLastFile() {
    QFETCH(QList<int>, firstFile);
    QFETCH(QList<int>, secondFile);
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, StrandItems());
    const QString f1 = WriteFile(dir, QStringLiteral("f1.fa"), Runs('G', firstFile, "p"));
    const QString f2 = WriteFile(dir, QStringLiteral("f2.fa"), Runs('G', secondFile, "q"));
    RefinementArrays arrays;
    QVERIFY(arrays.Allocate(db.items.size(), 2));
    FragmentClassifier classifier;
    MessageLog log(&classifier);
    QVERIFY(
        classifier.BinAndRefine(db, {f1, f2}, dir.filePath(QStringLiteral("out.txt")), &arrays));
    const QStringList user = log.User();
    QCOMPARE(user.count(QStringLiteral("Updating the database...")), 1);
    // There is one update step after the last file, not one per file.
    QCOMPARE(user.mid(1), QStringList({QStringLiteral("Updating the database..."),
                                       QStringLiteral("Updated 1 item(s) in the database."),
                                       QStringLiteral("Processing complete!")}));
    QCOMPARE(log.Status().count(QStringLiteral("Updating database item 2...")), 1);
    qint64 words = 0;
    // 150000 + 150000 bases give 299998 words per strand.
    for (const int n : firstFile + secondFile) words += n - 1;
    // The profile of all counts of the pass, not of a profile with counts added on.
    QCOMPARE(db.items[1].vector, RunProfile(5, 10, words));
}

void TestFragmentClassifier::refinementFailures() {
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, StrandItems());
    const QList<double> before = db.items[1].vector;
    const QString good = WriteFile(dir, QStringLiteral("good.fa"), Runs('G', {300000}, "g"));
    const QString noGt = WriteFile(dir, QStringLiteral("bad.fa"), "GGGG\n");
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    RefinementArrays arrays;
    QVERIFY(arrays.Allocate(db.items.size(), 2));
    FragmentClassifier classifier;
    classifier.SetStatusInterval(0);

    {  // The results file cannot be created: nothing is read, nothing changes.
        MessageLog log(&classifier);
        // The folder "no" does not exist.
        QVERIFY(!classifier.BinAndRefine(db, {good}, dir.filePath(QStringLiteral("no/out.txt")),
                                         &arrays));
        QCOMPARE(log.lines,
                 QStringList({QStringLiteral("U:Binning DNA fragments..."),
                              QStringLiteral("U:ERROR: Could not create results/output file!")}));
        // Nothing was read, so item 1's total and counts stay at 0.
        QCOMPARE(arrays.LengthTotals()[1], qint64(0));
        QCOMPARE(ArrayOf(arrays, 1), QList<double>(16, 0.0));
    }
    {  // A file without records stops the pass before any update step.
        MessageLog log(&classifier);
        // good.fa's run of 300000 bases is binned before bad.fa stops the pass.
        QVERIFY(!classifier.BinAndRefine(db, {good, noGt, good}, out, &arrays));
        QCOMPARE(log.lines,
                 QStringList({QStringLiteral("U:Binning DNA fragments..."), "S:" + Progress(1, 1),
                              QStringLiteral("S:"),
                              QStringLiteral("U:ERROR: No input sequences found in file! Program "
                                             "requires FASTA format.")}));
        QCOMPARE(ReadFile(out), QByteArray("%WORD_LENGTH:2\n>g1\ngc\n"));
        // Item 1's total is past the limit, yet its vector is unchanged, because the pass ends
        // before its update step.
        QCOMPARE(arrays.LengthTotals()[1], qint64(300000));
        QCOMPARE(db.items[1].vector, before);
    }
    {  // An empty list: the first line alone, no update step.
        // The arrays are cleared so this block starts from zero counts and totals.
        arrays.Clear();
        MessageLog log(&classifier);
        QVERIFY(classifier.BinAndRefine(db, {}, out, &arrays));
        QCOMPARE(log.lines,
                 QStringList({QStringLiteral("U:Binning DNA fragments..."), QStringLiteral("S:"),
                              QStringLiteral("U:Processing complete!")}));
        QCOMPARE(ReadFile(out), QByteArray("%WORD_LENGTH:2\n"));
    }
}

void TestFragmentClassifier::refinementStoppedLeavesDatabase_data() {
    QTest::addColumn<int>("threads");
    QTest::newRow("1 thread") << 1;
    QTest::newRow("4 threads") << 4;
}

// Stopped after the first records were written: the chunks scored meanwhile were
// added to the arrays, but the pass ends before its update.
void TestFragmentClassifier::refinementStoppedLeavesDatabase() {
    QFETCH(int, threads);
    QTemporaryDir dir;
    ClassifierDatabase db;
    Load(&db, dir, 2, StrandItems());
    const QList<DatabaseItem> before = db.items;
    // 5000 runs of 300 G total 1.5 million bases, far past the limit, so only the stop keeps item
    // gc from being updated.
    const QString in =
        WriteFile(dir, QStringLiteral("in.fa"), Runs('G', QList<int>(5000, 300), "g"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    RefinementArrays arrays;
    QVERIFY(arrays.Allocate(db.items.size(), 2));
    FragmentClassifier classifier;
    classifier.SetThreadCount(threads);
    classifier.SetStatusInterval(0);
    MessageLog log(&classifier);
    // The stop is requested at the first progress status.
    log.hook = [&](const QString& status) {
        if (status.startsWith(QLatin1String("Processing sequence"))) classifier.RequestStop();
    };
    QVERIFY(!classifier.BinAndRefine(db, {in}, out, &arrays));
    // No message follows the opening one, and the results file is removed.
    QCOMPARE(log.User(), QStringList{QStringLiteral("Binning DNA fragments...")});
    QVERIFY(!Exists(out));
    for (int i = 0; i < before.size(); ++i) QCOMPARE(db.items[i].vector, before[i].vector);
}

QTEST_GUILESS_MAIN(TestFragmentClassifier)
#include "tst_fragmentclassifier.moc"
