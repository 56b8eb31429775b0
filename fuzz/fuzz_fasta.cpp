// The FASTA reader with word counting, at word lengths 2, 3 and 7: the binning
// pipeline (small chunks and long-record limits, one and several threads, with and
// without a tally) against reading one record at a time and scoring it item by item;
// that reading and ProfileFastaFile against a plain model of the format, record by
// record.
#include <QList>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "binningpipeline.h"
#include "classifierdatabase.h"
#include "databaseitem.h"
#include "fragmentclassifier.h"
#include "fragmentprofile.h"
#include "fuzzsupport.h"
#include "profiler.h"
#include "scoringmatrix.h"
#include "textfilereader.h"

namespace {

constexpr size_t kMaxInputBytes = size_t(64) << 10;
constexpr size_t kTransformedRecords = 1;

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

// One record read alone, the plain way: ProfileSequence, then FindBestItem scoring
// item by item.
struct PlainRecord {
    QByteArray header;  // UTF-8, as the results file holds it
    uint32_t length = 0;
    int best = -1;
    double margin = 0.0;
};

// What a tally sees of a record.
struct Tallied {
    int best;
    uint32_t length;
    QList<int> indices;
    QList<int> counts;
    bool operator==(const Tallied& o) const {
        return best == o.best && length == o.length && indices == o.indices && counts == o.counts;
    }
    bool operator<(const Tallied& o) const {
        return std::tie(best, length, indices, counts) <
               std::tie(o.best, o.length, o.indices, o.counts);
    }
};

struct PlainReading {
    std::vector<PlainRecord> records;
    std::vector<Tallied> tallied;        // in input order
    std::vector<Tallied> talliedSorted;  // as several threads may tally chunks
};

QByteArray ItemBases(uint32_t seed, const char* alphabet) {
    QByteArray bases;
    uint32_t x = seed;
    for (int i = 0; i < 600; ++i) {
        x = x * 1664525u + 1013904223u;
        bases += alphabet[(x >> 24) % 8];
    }
    return bases;
}

const FragmentClassifier& Classifier() {
    static const FragmentClassifier classifier;
    return classifier;
}

// Three items of distinct composition, made once per process and word length. Few
// enough that the pipeline scores item by item, as the plain reading does.
const ClassifierDatabase& DatabaseOf(int k) {
    static std::unique_ptr<ClassifierDatabase> databases[Profiler::kMaxWordLength + 1];
    std::unique_ptr<ClassifierDatabase>& database = databases[k];
    if (!database) {
        const QByteArray fasta = ">at rich\n" + ItemBases(1, "AAATTTGC") + "\n>gc rich\n" +
                                 ItemBases(2, "GGGCCCAT") + "\n>even\n" + ItemBases(3, "ACGTACGT") +
                                 "\n";
        const QString path = WorkPath("items.fa");
        WriteBytes(path, fasta.constData(), size_t(fasta.size()));
        database = std::make_unique<ClassifierDatabase>();
        database->CreateDatabase({path}, WorkPath("items.txt"), k);
        FUZZ_CHECK(database->IsValid() && database->items.size() == 3);
    }
    return *database;
}

// A way of running the pipeline; 0 bytes: the default.
struct Setting {
    size_t chunkBytes;
    size_t longRecordBytes;
    int threads;
    bool tally;
};

uint64_t Hash(const uint8_t* data, size_t size) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// Chunks and long-record limits small enough that a few hundred bytes cross every
// edge: bodies longer than the limit are counted on the pipeline's shared counter,
// and those longer than a chunk too read out of a chunk of their own.
constexpr size_t kChunkBytes[] = {1, 2, 3, 5, 9, 17, 50, 200};
constexpr size_t kLongRecordBytes[] = {1, 2, 4, 9, 30, 100};
constexpr size_t kMostReads = 256;
// Several threads, and the defaults, cost far more per file than one thread over
// small chunks: an input meets one of these, at one word length.
constexpr Setting kCostlySettings[] = {
    {0, 0, 1, true},  {0, 0, 3, false},  {1, 1, 3, true},  {5, 4, 2, false},
    {17, 9, 3, true}, {50, 30, 2, true}, {0, 30, 3, true}, {9, 0, 2, false},
};
constexpr int kWordLengths[] = {2, 3, 7};

// The pipelines that an input of `size` bytes runs through at word length k, chosen
// from its hash. A chunk size is also the size of the reads from the file: a large
// input gets no chunk it would need more than kMostReads reads of.
std::vector<Setting> SettingsOf(uint64_t h, size_t size, int k) {
    const bool costly = kWordLengths[h % std::size(kWordLengths)] == k;
    h = (h / std::size(kWordLengths) + uint64_t(k)) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    auto pick = [&h](size_t n) {
        const size_t i = size_t(h % n);
        h /= n;
        return i;
    };
    const size_t* chunks = std::begin(kChunkBytes);
    while (chunks + 1 < std::end(kChunkBytes) && *chunks * kMostReads < size) ++chunks;
    const size_t chunkCount = size_t(std::end(kChunkBytes) - chunks);
    const size_t chunk = chunks[pick(chunkCount)];
    const size_t limit = kLongRecordBytes[pick(std::size(kLongRecordBytes))];
    std::vector<Setting> settings{{chunk, limit, 1, pick(2) == 0}};
    if (costly) settings.push_back(kCostlySettings[pick(std::size(kCostlySettings))]);
    return settings;
}

// The tally's view of a chunk: each record once, each item's records in one run, in
// input order within it.
bool GroupedByItem(const BinningPipeline::ScoredChunk& chunk, int items) {
    std::vector<char> recordSeen(size_t(chunk.count), 0), itemSeen(size_t(items), 0);
    for (int i = 0; i < chunk.count; ++i) {
        const int r = chunk.byItem[i];
        if (r < 0 || r >= chunk.count || recordSeen[size_t(r)]) return false;
        const int best = chunk.best[r];
        if (best < 0 || best >= items) return false;
        const bool sameRun = i > 0 && chunk.best[chunk.byItem[i - 1]] == best;
        if (sameRun ? r < chunk.byItem[i - 1] : bool(itemSeen[size_t(best)])) return false;
        recordSeen[size_t(r)] = itemSeen[size_t(best)] = 1;
    }
    return true;
}

// What the tallies saw during the current BinFile.
struct TallyLog {
    std::mutex mutex;
    std::vector<Tallied> records;
};

TallyLog& Log() {
    static TallyLog log;
    return log;
}

// Pipelines live for the process, as a pass keeps its one for file after file: the
// threads and counters are made once, and what one file leaves behind meets the next.
BinningPipeline& PipelineOf(const ClassifierDatabase& database, const Setting& setting) {
    static const FragmentClassifier& classifier = Classifier();
    static const std::atomic<bool> stop{false};
    static TallyLog& log = Log();
    using Key = std::tuple<int, size_t, size_t, int, bool>;
    static std::map<Key, std::unique_ptr<BinningPipeline>> pipelines;
    std::unique_ptr<BinningPipeline>& pipeline =
        pipelines[Key(database.GetWordLength(), setting.chunkBytes, setting.longRecordBytes,
                      setting.threads, setting.tally)];
    if (!pipeline) {
        BinningPipeline::Tally tally;
        if (setting.tally) {
            tally = [items =
                         int(database.items.size())](const BinningPipeline::ScoredChunk& chunk) {
                FUZZ_CHECK(GroupedByItem(chunk, items));
                std::lock_guard<std::mutex> lock(log.mutex);
                for (int r = 0; r < chunk.count; ++r) {
                    const FragmentProfile& profile = chunk.profiles[r];
                    log.records.push_back(
                        {chunk.best[r], chunk.lengths[r], profile.indices, profile.counts});
                }
            };
        }
        BinningPipeline::SetChunkBytes(setting.chunkBytes);
        BinningPipeline::SetLongRecordBytes(setting.longRecordBytes);
        pipeline = std::make_unique<BinningPipeline>(&classifier, database, setting.threads, &stop,
                                                     std::move(tally));
        BinningPipeline::SetChunkBytes(0);
        BinningPipeline::SetLongRecordBytes(0);
    }
    return *pipeline;
}

// BinFile as a bin or refinement job runs it: every record the sink gets, and every
// one the tally gets, must be the plain reading's.
void CheckPipeline(const QString& path, const ClassifierDatabase& database,
                   const PlainReading& plain, const Setting& setting) {
    // With a few items the pipeline scores item by item: margins to the bit.
    const bool exactMargins = !ScoringMatrix::PaysOff(int(database.items.size()));
    BinningPipeline& pipeline = PipelineOf(database, setting);
    TallyLog& log = Log();
    log.records.clear();
    size_t n = 0;
    const BinningPipeline::FileOutcome outcome =
        pipeline.BinFile(path, [&](int sequence, const BinningPipeline::Record& record) {
            FUZZ_CHECK(n < plain.records.size());
            FUZZ_CHECK(sequence == int(n) + 1);
            FUZZ_CHECK(n > 0 || record.firstOfBatch);
            const PlainRecord& expected = plain.records[n++];
            FUZZ_CHECK(QByteArray(record.header, qsizetype(record.headerSize)) == expected.header);
            FUZZ_CHECK(record.length == expected.length);
            FUZZ_CHECK(record.best == expected.best);
            FUZZ_CHECK(!exactMargins || record.margin == expected.margin);
            return true;
        });
    FUZZ_CHECK(outcome == (plain.records.empty() ? BinningPipeline::FileOutcome::NoRecords
                                                 : BinningPipeline::FileOutcome::Done));
    FUZZ_CHECK(n == plain.records.size());
    if (!setting.tally) return;
    // One thread tallies the chunks in input order; several in any order.
    if (setting.threads == 1) {
        FUZZ_CHECK(log.records == plain.tallied);
    } else {
        std::sort(log.records.begin(), log.records.end());
        FUZZ_CHECK(log.records == plain.talliedSorted);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Small chunks and limits reach every edge within a few hundred bytes (run.sh
    // keeps inputs to 1 KiB); far longer inputs would only slow the search.
    if (size > kMaxInputBytes) return 0;
    const QString path = WorkPath("input.fa");
    WriteBytes(path, reinterpret_cast<const char*>(data), size);
    // One profiler for all inputs, as a pass keeps one for all its files.
    static Profiler profiler;
    const uint64_t h = Hash(data, size);
    for (const int k : kWordLengths) {
        const Model model = Read(data, size, k);
        const ClassifierDatabase& database = DatabaseOf(k);

        // The plain reading: skip to the first '>', then one record per call.
        static TextFileReader reader;
        FUZZ_CHECK(reader.Open(path));
        const bool hasRecord = reader.SkipPast('>') && !reader.AtEnd();
        FUZZ_CHECK(hasRecord == !model.records.empty());
        size_t n = 0;
        PlainReading plain;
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
            PlainRecord r{record.name.toUtf8(), record.length, -1, 0.0};
            r.best = Classifier().FindBestItem(database, profile, &r.margin);
            plain.tallied.push_back({r.best, r.length, profile.indices, profile.counts});
            plain.records.push_back(std::move(r));
        }
        FUZZ_CHECK(n == model.records.size());
        FUZZ_CHECK(!reader.HasError());
        reader.Close();
        plain.talliedSorted = plain.tallied;
        std::sort(plain.talliedSorted.begin(), plain.talliedSorted.end());
        for (const Setting& setting : SettingsOf(h, size, k))
            CheckPipeline(path, database, plain, setting);

        // Whole-file reading: one item per record, each a profile of 4^k values. The
        // transform costs 4^k logarithms: at k = 7 inputs of one record suffice.
        if (k == 7 && model.records.size() > kTransformedRecords) continue;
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
