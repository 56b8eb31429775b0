// The FASTA reader with word counting, at word lengths 2, 3 and 7: every way of
// reading a file (ProfileFastaFile, the ProfileSequence loop, and the binning
// passes' chunks at several sizes) against a plain model of the format, record by
// record.
#include <QList>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "databaseitem.h"
#include "fragmentprofile.h"
#include "fuzzsupport.h"
#include "profiler.h"
#include "recordchunker.h"
#include "textfilereader.h"
#include "wordcounter.h"

namespace {

struct ModelRecord {
    QByteArray header;
    uint64_t bases = 0;
    // Ascending word indices and their counts, both strands.
    std::vector<int> indices;
    std::vector<int> counts;
};

template <typename A, typename B>
bool SameValues(const A* a, const B& b, size_t n) {
    return n == size_t(b.size()) && (n == 0 || std::memcmp(a, b.data(), n * sizeof(A)) == 0);
}

// The file as text mode sees it (leading UTF-8 BOM, a sequence cut short at the
// end and every CR dropped), cut into records: header = rest of the line after
// '>', body up to the next '>' or the end, only a, c, g, t (either case) are bases
// and nothing else breaks a word.
struct Model {
    bool empty = false;     // no byte at all
    bool noRecord = false;  // text, but no '>' that another byte follows
    std::vector<ModelRecord> records;
};

int Code(unsigned char c) {
    switch (c) {
        case 'A':
        case 'a':
            return 0;
        case 'G':
        case 'g':
            return 1;
        case 'C':
        case 'c':
            return 2;
        case 'T':
        case 't':
            return 3;
        default:
            return -1;
    }
}

// A header's text: its bytes decoded behind another character, where a U+FEFF is
// no byte order mark to skip.
QString HeaderText(const QByteArray& header) {
    return QString::fromUtf8(">" + header).mid(1);
}

Model Read(const uint8_t* data, size_t size, int k) {
    Model model;
    if (size == 0) {
        model.empty = true;
        return model;
    }
    QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);
    text.chop(CutShortTail(text));
    text.replace('\r', QByteArray());
    qsizetype pos = text.indexOf('>');
    if (pos < 0 || pos + 1 == text.size()) {
        model.noRecord = true;
        return model;
    }
    ++pos;
    const int mask = (1 << (2 * k)) - 1;
    while (pos < text.size()) {
        ModelRecord r;
        qsizetype eol = text.indexOf('\n', pos);
        if (eol < 0) eol = text.size();
        r.header = text.mid(pos, eol - pos);
        pos = eol + 1;
        std::vector<int> codes;
        while (pos < text.size() && text[pos] != '>') {
            const int c = Code(uchar(text[pos++]));
            if (c >= 0) codes.push_back(c);
        }
        if (pos < text.size()) ++pos;  // the '>' that ends the record begins the next
        std::vector<int> words;
        for (size_t i = 0; i + size_t(k) <= codes.size(); ++i) {
            int forward = 0, reverse = 0;
            for (int j = 0; j < k; ++j) {
                forward = (forward << 2) | codes[i + size_t(j)];
                reverse |= (3 - codes[i + size_t(j)]) << (2 * j);
            }
            words.push_back(forward & mask);
            words.push_back(reverse & mask);
        }
        std::sort(words.begin(), words.end());
        for (size_t i = 0; i < words.size(); ++i) {
            if (i == 0 || words[i] != words[i - 1]) {
                r.indices.push_back(words[i]);
                r.counts.push_back(0);
            }
            ++r.counts.back();
        }
        r.bases = codes.size() >= size_t(k) ? codes.size() : 0;
        model.records.push_back(std::move(r));
    }
    return model;
}

// The binning passes' reading: blocks of and chunks of about `chunkBytes`, each
// split into records on its own; bodies of over kLongBody bytes counted as the
// reader passes over them.
void CheckChunks(const QString& path, int k, size_t chunkBytes, const Model& model) {
    constexpr size_t kLongBody = 8;
    TextFileReader reader(chunkBytes);
    FUZZ_CHECK(reader.Open(path));
    const bool hasRecord = reader.SkipPast('>') && !reader.AtEnd();
    FUZZ_CHECK(hasRecord == !model.records.empty());
    RecordChunker chunker(&reader, chunkBytes, kLongBody);
    static WordCounter counter;
    static FragmentProfile profile;
    std::vector<char> text;
    size_t n = 0;
    auto check = [&](const char* header, size_t headerSize) {
        counter.FinishProfile(&profile);
        FUZZ_CHECK(n < model.records.size());
        const ModelRecord& expected = model.records[n++];
        FUZZ_CHECK(QByteArray(header, qsizetype(headerSize)) == expected.header);
        FUZZ_CHECK(Profiler::WordBases(counter.Bases(), k) == expected.bases);
        FUZZ_CHECK(SameValues(profile.indices.constData(), expected.indices,
                              size_t(profile.indices.size())));
        FUZZ_CHECK(
            SameValues(profile.counts.constData(), expected.counts, size_t(profile.counts.size())));
    };
    if (hasRecord) chunker.CountRecords(&text, &counter, k, check);
    FUZZ_CHECK(n == model.records.size());
    FUZZ_CHECK(!reader.HasError());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString path = WorkPath("input.fa");
    WriteBytes(path, reinterpret_cast<const char*>(data), size);
    // One profiler for all inputs, as a pass keeps one for all its files.
    static Profiler profiler;
    for (const int k : {2, 3, 7}) {
        const Model model = Read(data, size, k);

        // The binning passes' loop: skip to the first '>', then one record per call.
        TextFileReader reader;
        FUZZ_CHECK(reader.Open(path));
        const bool hasRecord = reader.SkipPast('>') && !reader.AtEnd();
        FUZZ_CHECK(hasRecord == !model.records.empty());
        size_t n = 0;
        DatabaseItem record;
        FragmentProfile profile;
        while (hasRecord && !reader.AtEnd()) {
            profiler.ProfileSequence(&reader, &record, k, &profile);
            FUZZ_CHECK(n < model.records.size());
            const ModelRecord& expected = model.records[n++];
            FUZZ_CHECK(record.name == HeaderText(expected.header));
            FUZZ_CHECK(record.length == expected.bases);
            FUZZ_CHECK(record.vector.isEmpty());
            FUZZ_CHECK(SameValues(profile.indices.constData(), expected.indices,
                                  size_t(profile.indices.size())));
            FUZZ_CHECK(SameValues(profile.counts.constData(), expected.counts,
                                  size_t(profile.counts.size())));
        }
        FUZZ_CHECK(n == model.records.size());
        FUZZ_CHECK(!reader.HasError());
        reader.Close();
        for (const size_t chunkBytes : {size_t(1), size_t(7), size_t(64), size_t(4096)})
            CheckChunks(path, k, chunkBytes, model);

        // Whole-file reading: one item per record, each a profile of 4^k values.
        QList<DatabaseItem> items;
        items.append(DatabaseItem{QStringLiteral("kept"), {}, 1});
        const QString result = profiler.ProfileFastaFile(path, k, &items);
        if (model.empty || !model.records.empty()) {
            FUZZ_CHECK(result.isEmpty());
        } else {
            FUZZ_CHECK(result == QStringLiteral("ERROR: Invalid Fasta file."));
        }
        FUZZ_CHECK(items.size() == qsizetype(model.records.size()) + 1);
        FUZZ_CHECK(items[0].name == QStringLiteral("kept"));
        const int words = 1 << (2 * k);
        for (size_t i = 0; i < model.records.size(); ++i) {
            const DatabaseItem& item = items[qsizetype(i) + 1];
            FUZZ_CHECK(item.name == HeaderText(model.records[i].header));
            FUZZ_CHECK(item.length == model.records[i].bases);
            FUZZ_CHECK(item.vector.size() == words);
            // The transform costs 4^k logarithms: at k = 7 a few records suffice.
            if (k == 7 && i >= 4) continue;
            std::vector<double> counts(size_t(words), 0.0);
            const ModelRecord& r = model.records[i];
            for (size_t j = 0; j < r.indices.size(); ++j)
                counts[size_t(r.indices[j])] = r.counts[j];
            profiler.ComputeProfile(counts.data(), words, k);
            FUZZ_CHECK(SameValues(item.vector.constData(), counts, size_t(item.vector.size())));
        }
    }
    return 0;
}
