// The database reader, then, when the load succeeds with items, a binning pass
// over a small fixed FASTA file at thresholds 100 and 50, and a save that must
// load back to the same text.
#include <QFile>
#include <QObject>
#include <QStringList>

#include "classifierdatabase.h"
#include "fragmentclassifier.h"
#include "fuzzsupport.h"

namespace {

const char kFasta[] =
    "some notes\n>r1 first\nACGTACGTTAGCCATG\n>r2\nggggcccccattt\nNNNACGT\n>r3 empty\n"
    ">r4\r\nTTTTTTTTTTTTAAAAAAAAAAAA\r\n>r5>inline\nACG";
constexpr int kRecords = 5;  // "r5>inline" is one header

int CountLines(const QByteArray& text) {
    return int(text.count('\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString dbPath = WorkPath("db.txt");
    WriteBytes(dbPath, reinterpret_cast<const char*>(data), size);
    ClassifierDatabase db;
    QStringList dbMessages;
    QObject::connect(&db, &ClassifierDatabase::AlertUser,
                     [&dbMessages](const QString& m) { dbMessages << m; });
    db.ReadDatabase(dbPath);
    FUZZ_CHECK(!dbMessages.isEmpty());
    if (!db.IsValid()) {
        // A failed load must leave no items behind, and its final message must begin with the
        // error prefix.
        FUZZ_CHECK(db.items.isEmpty());
        FUZZ_CHECK(dbMessages.last().startsWith(QStringLiteral("ERROR: ")));
        return 0;
    }
    const int k = db.GetWordLength();
    FUZZ_CHECK(k >= ClassifierDatabase::kMinWordLength && k <= ClassifierDatabase::kMaxWordLength);
    for (const DatabaseItem& item : db.items)
        FUZZ_CHECK(item.vector.size() == (qsizetype(1) << (2 * k)));
    FUZZ_CHECK(dbMessages.last() == QString::asprintf("Database loaded successfully!  (%d items).",
                                                      int(db.items.size())));

    // Binning runs only when the database has items to bin against, but the save check below runs
    // either way.
    if (!db.items.isEmpty()) {
        const QString fasta = WorkPath("in.fa");
        WriteBytes(fasta, kFasta, sizeof kFasta - 1);
        const QString out = WorkPath("out.txt");
        // A fresh classifier for each threshold means its message list holds only that pass's two
        // messages.
        for (const int threshold : {100, 50}) {
            FragmentClassifier classifier;
            QStringList messages;
            QObject::connect(&classifier, &FragmentClassifier::AlertUser,
                             [&messages](const QString& m) { messages << m; });
            FUZZ_CHECK(classifier.BinFragments(db, {fasta}, out, threshold));
            FUZZ_CHECK(messages == QStringList({QStringLiteral("Binning DNA fragments..."),
                                                QStringLiteral("Processing complete!")}));
            const QByteArray results = ReadBytes(out);
            FUZZ_CHECK(results.startsWith("%WORD_LENGTH:" + QByteArray::number(k) + "\n"));
            // Expects the word-length line plus two lines for each of the five records: 1 + 2 * 5
            // = 11 newlines. A last line without a trailing '\n' is not counted.
            FUZZ_CHECK(CountLines(results) == 1 + 2 * kRecords);
            // No file named after the output with ".temp" appended may be left once binning
            // returns.
            FUZZ_CHECK(!QFile::exists(out + QStringLiteral(".temp")));
            // Removing the output keeps the threshold-50 pass from meeting the threshold-100
            // results.
            QFile::remove(out);
        }
    }

    // A save writes text that loads back to the same database: a second save of the
    // reloaded file gives the same bytes.
    dbMessages.clear();
    // The list was just cleared, so last() can only be a message from this save.
    FUZZ_CHECK(db.SaveDatabase());
    FUZZ_CHECK(dbMessages.last() == QStringLiteral("Database successfully updated."));
    const QByteArray saved = ReadBytes(dbPath);
    ClassifierDatabase reloaded;
    reloaded.ReadDatabase(dbPath);
    FUZZ_CHECK(reloaded.IsValid());
    // Only item counts and names are compared directly; the byte comparison of the second save
    // covers everything else.
    FUZZ_CHECK(reloaded.items.size() == db.items.size());
    for (qsizetype i = 0; i < db.items.size(); ++i)
        FUZZ_CHECK(reloaded.items[i].name == db.items[i].name);
    FUZZ_CHECK(reloaded.SaveDatabase());
    FUZZ_CHECK(ReadBytes(dbPath) == saved);
    return 0;
}
