// The threshold pass over a fuzzed temporary file. The first input byte picks the
// threshold (1 to 99), the rest is "<results>.temp"; the database holds three items.
#include <QFile>
#include <QList>
#include <QStringList>

#include "classifierdatabase.h"
#include "fragmentclassifier.h"
#include "fuzzsupport.h"

namespace {

const ClassifierDatabase& Database() {
    static ClassifierDatabase* db = [] {
        QByteArray text = "%WORD_LENGTH:2\n";
        for (const char* name : {"alpha", "beta", "gamma"}) {
            text += name;
            for (int i = 0; i < 16; ++i) text += ":-20";
            text += '\n';
        }
        const QString path = WorkPath("db.txt");
        WriteBytes(path, text.constData(), size_t(text.size()));
        auto* loaded = new ClassifierDatabase;
        loaded->ReadDatabase(path);
        FUZZ_CHECK(loaded->IsValid() && loaded->items.size() == 3);
        return loaded;
    }();
    return *db;
}

// Lines as the reader gives them: a leading UTF-8 BOM and a sequence cut short at
// the end (of the file read, not of the one written) and every CR dropped, split at
// LF, a last line without LF counts.
QList<QByteArray> Lines(QByteArray text, bool read) {
    if (read && text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);
    if (read) text.chop(CutShortTail(text));
    text.replace('\r', QByteArray());
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int threshold = 1 + data[0] % 99;
    const QString out = WorkPath("out.txt");
    const QString temp = out + QStringLiteral(".temp");
    WriteBytes(temp, reinterpret_cast<const char*>(data) + 1, size - 1);
    const QByteArray tempText = ReadBytes(temp);

    FragmentClassifier classifier;
    QStringList messages;
    QObject::connect(&classifier, &FragmentClassifier::AlertUser,
                     [&messages](const QString& m) { messages << m; });
    QList<double> maxMargin = {0.0, 25.0, 1234567.0};
    const bool ok = classifier.ReformatOutput(out, maxMargin, Database(), threshold);
    const QByteArray results = ReadBytes(out);

    if (ok) {
        FUZZ_CHECK(messages.isEmpty());
        FUZZ_CHECK(!QFile::exists(temp));
        const QList<QByteArray> in = Lines(tempText, true);
        const QList<QByteArray> got = Lines(results, false);
        // Line 1, then per four-line record its header and the name or "(unknown)".
        FUZZ_CHECK(!in.isEmpty() && (in.size() - 1) % 4 == 0);
        FUZZ_CHECK(got.size() == 1 + (in.size() - 1) / 2);
        FUZZ_CHECK(got[0] == in[0]);
        for (qsizetype r = 0; 1 + 4 * r < in.size(); ++r) {
            FUZZ_CHECK(got[1 + 2 * r] == in[1 + 4 * r]);
            FUZZ_CHECK(got[2 + 2 * r] == in[4 + 4 * r] || got[2 + 2 * r] == "(unknown)");
        }
    } else {
        FUZZ_CHECK(messages.size() == 1);
        FUZZ_CHECK(messages[0].startsWith(QStringLiteral("ERROR: Could not reformat output.")));
    }
    QFile::remove(out);
    QFile::remove(temp);
    return 0;
}
