#include "binningpipeline.h"

#include <QRunnable>
#include <QString>
#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "classifierdatabase.h"
#include "fragmentclassifier.h"
#include "profiler.h"
#include "recordchunker.h"
#include "textfilereader.h"

namespace {

// A chunk is what one thread splits into records and scores at a time. Many small
// chunks in flight keep every thread busy while this thread reads and writes, and
// bound the memory: about 500 reads of 150 bases; larger ones only hold more
// profiles in flight.
constexpr size_t kChunkBytes = size_t(96) << 10;
constexpr size_t kReadBlock = size_t(256) << 10;  // bytes read from the file at a time
constexpr size_t kLongRecord = size_t(1) << 20;   // longer bodies are counted as they are read
// Each scoring thread keeps two sets of 4^k counters for the records it counts beyond
// WordCounter::kSortedBases while those counters are this small; at longer words
// such records are counted by the one counter of the pipeline.
constexpr size_t kThreadCounterBytes = size_t(2) << 20;
constexpr qint64 kMiB = qint64(1) << 20;
constexpr qsizetype kKeptProfileEntries = qsizetype(WordCounter::kKeyCapacity);
constexpr int kSliceRecords = 16;  // records counted, then scored, at a time
// Long records read ahead of their scoring: two let the reading thread count the
// next while the last is scored; more would only hold more 4^k profiles.
constexpr int kLongProfilesInFlight = 2;

std::atomic<size_t> chunkBytesForTests{0};
std::atomic<size_t> longRecordBytesForTests{0};

size_t ChunkBytesOr(size_t bytes) {
    const size_t forTests = chunkBytesForTests.load();
    return forTests ? forTests : bytes;
}

// Bodies longer than this are counted by the one counter of the pipeline.
size_t LongRecordBytes(int wordLength) {
    const size_t forTests = longRecordBytesForTests.load();
    if (forTests) return forTests;
    return WordCounter::CounterBytes(wordLength) <= kThreadCounterBytes ? kLongRecord
                                                                        : WordCounter::kSortedBases;
}

int LongProfilesInFlight(int threads) {
    return threads <= 1 ? 1 : kLongProfilesInFlight;
}

// The most a profile can take: an index and a count for each of the 4^k words.
qint64 LongProfileBytes(int wordLength) {
    return (qint64(1) << (2 * wordLength)) * qint64(2 * sizeof(int));
}

bool IsAscii(const char* p, size_t n) {
    unsigned char any = 0;
    for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
    return any < 0x80;
}

}  // namespace

struct BinningPipeline::Batch {
    struct Span {
        size_t header, headerEnd, body, bodyEnd;  // offsets into text
    };
    std::vector<char> text;   // whole records, or a long record's header line alone
    bool longRecord = false;  // its one record was counted as it was read, into longProfile
    uint32_t longRecordLength = 0;
    FragmentProfile longProfile;  // from the pipeline's LongProfilePool, until scored
    int count = 0;
    std::vector<Span> spans;
    std::vector<uint32_t> lengths;
    std::vector<int> best;
    std::vector<double> margins;
    std::vector<uint8_t> ascii;
    std::vector<QByteArray> encoded;  // headers that are not plain ASCII, re-encoded
    bool scored = false;              // guarded by the pipeline's scoredMutex
    std::unique_ptr<QRunnable> task;  // scores this chunk; kept and handed to the pool again

    // Per-record bytes of the arrays above and of a record's profile, which lives in
    // the scratch of the thread that scores the chunk.
    static constexpr size_t kRecordBytes = sizeof(Span) + sizeof(uint32_t) +
                                           sizeof(FragmentProfile) + sizeof(int) + sizeof(double) +
                                           sizeof(uint8_t) + sizeof(QByteArray);

    void Clear(size_t chunkBytes) {
        // A long record's chunk can hold a megabyte; its slot does not keep that room.
        if (text.capacity() > 2 * chunkBytes) std::vector<char>().swap(text);
        count = 0;
        longRecord = false;
        spans.clear();
    }
    void Resize(int records) {
        count = records;
        if (lengths.size() < size_t(count)) {
            lengths.resize(size_t(count));
            best.resize(size_t(count));
            margins.resize(size_t(count));
            ascii.resize(size_t(count));
            encoded.resize(size_t(count));
        }
    }
};

struct BinningPipeline::Scratch {
    WordCounter counters[2];
    CacheLineVector<double> scores;
    ScoringMatrix::BatchScratch batch;
    std::vector<FragmentProfile> profiles;  // the chunk's
    std::vector<int> itemStarts;            // for grouping the chunk's records by item
    std::vector<int> byItem;
};

BinningPipeline::BinningPipeline(const FragmentClassifier* classifier,
                                 const ClassifierDatabase& database, int threads,
                                 const std::atomic<bool>* stop, Tally tally)
    : classifier(classifier),
      database(database),
      stop(stop),
      tally(std::move(tally)),
      wordLength(database.GetWordLength()),
      longRecordBytes(LongRecordBytes(wordLength)),
      chunkBytes(ChunkBytesOr(kChunkBytes)),
      readBlock(ChunkBytesOr(kReadBlock)),
      threads(std::max(1, threads)),
      longProfiles(LongProfilesInFlight(this->threads)) {
    // This thread reads and writes, and scores queued chunks while it would wait for
    // the oldest: `threads` threads in all, not one more than the cores.
    pool.setMaxThreadCount(std::max(1, this->threads - 1));
    pool.setExpiryTimeout(-1);  // the same threads, and so their scratch, for the whole pass
    // Without the word-major copy (too few items to pay for it, or no room), score
    // item by item: same results.
    wordMajor = ScoringMatrix::PaysOff(int(database.items.size())) &&
                matrix.Build(database, &pool, this->threads);
}

BinningPipeline::~BinningPipeline() {
    pool.waitForDone();
}

qint64 BinningPipeline::MemoryNeed(int items, int wordLength, int threads) {
    const qint64 counter = qint64(WordCounter::CounterBytes(wordLength));
    const qint64 threadCounters =
        counter <= qint64(kThreadCounterBytes) ? 2 * counter * std::max(1, threads) : 0;
    // A chunk holds its text, profiles of up to two entries of 8 bytes per base and
    // the arrays of its records, of two bytes at the least (">" and a line end); the
    // reader holds a block and the start of the next chunk.
    const qint64 chunk = qint64(kChunkBytes) * 17 + qint64(kChunkBytes / 2 * Batch::kRecordBytes);
    const qint64 batches = qint64(RingSize(threads)) * chunk + qint64(kReadBlock + kChunkBytes);
    const qint64 copy =
        ScoringMatrix::PaysOff(items) ? ScoringMatrix::CopyBytes(items, wordLength) : 0;
    const qint64 longProfileBytes = LongProfilesInFlight(threads) * LongProfileBytes(wordLength);
    return copy + counter + threadCounters + batches + longProfileBytes + 16 * kMiB;
}

void BinningPipeline::SetChunkBytes(size_t bytes) {
    chunkBytesForTests.store(bytes);
}

void BinningPipeline::SetLongRecordBytes(size_t bytes) {
    longRecordBytesForTests.store(bytes);
}

size_t BinningPipeline::RingSize(int threads) {
    return threads <= 1 ? 1 : size_t(2 * threads + 2);
}

BinningPipeline::Scratch* BinningPipeline::ScratchOfThisThread() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(scratchMutex);
    for (auto& [thread, scratch] : scratches) {
        if (thread == self) return scratch.get();
    }
    scratches.emplace_back(self, std::make_unique<Scratch>());
    Scratch* scratch = scratches.back().second.get();
    scratch->scores.resize(size_t(std::max(1, matrix.ScratchSize())));
    return scratch;
}

bool BinningPipeline::ReadChunk(RecordChunker* chunker, Batch* batch) {
    batch->Clear(chunkBytes);
    const RecordChunker::Chunk chunk = chunker->Next(&batch->text);
    if (chunk == RecordChunker::Chunk::LongRecord) CountLongRecord(chunker, batch);
    return chunk != RecordChunker::Chunk::None;
}

template <typename Feed>
uint32_t BinningPipeline::CountOnSharedCounter(Feed&& feed, FragmentProfile* profile) {
    std::lock_guard<std::mutex> lock(longRecordMutex);
    longRecordCounter.Begin(wordLength);
    feed(&longRecordCounter);
    const uint32_t length = Profiler::WordBases(longRecordCounter.Bases(), wordLength);
    longRecordCounter.FinishProfile(profile);
    return length;
}

void BinningPipeline::CountLongRecord(RecordChunker* chunker, Batch* batch) {
    // Keep a long record's words, not its text: memory stays bounded.
    longProfiles.Take(&batch->longProfile);
    batch->longRecord = true;
    batch->longRecordLength = CountOnSharedCounter(
        [&](WordCounter* counter) {
            chunker->ReadLongBody(&batch->text,
                                  [counter](const char* p, size_t n) { counter->Add(p, n); });
        },
        &batch->longProfile);
}

void BinningPipeline::SplitRecords(Batch* batch) {
    batch->spans.clear();
    if (batch->longRecord) {
        // The chunk is the header line alone, which may be empty.
        const size_t size = batch->text.size();
        batch->spans.push_back({0, size, size, size});
        batch->Resize(1);
        return;
    }
    RecordChunker::ForEachRecord(
        batch->text.data(), batch->text.size(),
        [batch](size_t header, size_t headerEnd, size_t body, size_t bodyEnd) {
            batch->spans.push_back({header, headerEnd, body, bodyEnd});
        });
    batch->Resize(int(batch->spans.size()));
}

void BinningPipeline::CountRecords(Batch* batch, Scratch* scratch, FragmentProfile* profiles,
                                   int begin, int end) {
    // Records are counted two at a time, so that their sorts interleave.
    FragmentProfile* pending[2];
    int waiting = 0;
    for (int i = begin; i < end; ++i) {
        const size_t r = size_t(i);
        FragmentProfile* profile = &profiles[i - begin];
        const Batch::Span& span = batch->spans[r];
        const char* body = batch->text.data() + span.body;
        const size_t size = span.bodyEnd - span.body;
        if (size > longRecordBytes) {
            batch->lengths[r] = CountOnSharedCounter(
                [body, size](WordCounter* counter) { counter->Add(body, size); }, profile);
            continue;
        }
        WordCounter& counter = scratch->counters[waiting];
        counter.Begin(wordLength);
        counter.Add(body, size);
        batch->lengths[r] = Profiler::WordBases(counter.Bases(), wordLength);
        pending[waiting++] = profile;
        if (waiting == 2) {
            WordCounter::FinishProfiles(scratch->counters, pending);
            waiting = 0;
        }
    }
    if (waiting) scratch->counters[0].FinishProfile(pending[0]);
}

void BinningPipeline::ScoreRecords(Batch* batch, Scratch* scratch, const FragmentProfile* profiles,
                                   int begin, int end) {
    int* best = batch->best.data();
    double* margins = batch->margins.data();
    if (wordMajor && matrix.PrefersBatches()) {
        matrix.BestItems(profiles, end - begin, best + begin, margins + begin, &scratch->batch);
    } else if (wordMajor) {
        // Records a few at a time, the last ones alone.
        constexpr int together = ScoringMatrix::kReadsTogether;
        int r = begin;
        for (; r + together <= end; r += together) {
            matrix.BestItemsTogether(&profiles[r - begin], best + r, margins + r,
                                     scratch->scores.data());
        }
        for (; r < end; ++r)
            best[r] = matrix.BestItem(profiles[r - begin], margins + r, scratch->scores.data());
    } else {
        for (int r = begin; r < end; ++r)
            best[r] = classifier->FindBestItem(database, profiles[r - begin], margins + r);
    }
}

void BinningPipeline::TallyRecords(const Batch& batch, Scratch* scratch,
                                   const FragmentProfile* profiles) {
    // A counting sort by best item: a tally that locks per item locks each once.
    const int count = batch.count;
    const int* best = batch.best.data();
    scratch->itemStarts.assign(size_t(database.items.size()) + 1, 0);
    if (scratch->byItem.size() < size_t(count)) scratch->byItem.resize(size_t(count));
    int* starts = scratch->itemStarts.data();
    int* byItem = scratch->byItem.data();
    for (int r = 0; r < count; ++r) ++starts[best[r] + 1];
    for (size_t j = 1; j < scratch->itemStarts.size(); ++j) starts[j] += starts[j - 1];
    for (int r = 0; r < count; ++r) byItem[starts[best[r]]++] = r;
    tally({profiles, best, batch.lengths.data(), byItem, count});
}

void BinningPipeline::ScoreBatch(Batch* batch) {
    Scratch* scratch = ScratchOfThisThread();
    SplitRecords(batch);
    const int count = batch->count;
    for (int i = 0; i < count; ++i) {
        // The results file holds the header as decoded and written back as UTF-8.
        const size_t r = size_t(i);
        const char* header = batch->text.data() + batch->spans[r].header;
        const size_t size = batch->spans[r].headerEnd - batch->spans[r].header;
        batch->ascii[r] = IsAscii(header, size);
        if (!batch->ascii[r])
            batch->encoded[r] = TextFileReader::Decode(header, qsizetype(size)).toUtf8();
    }
    if (batch->longRecord) {
        ScoreLongRecord(batch, scratch);
    } else {
        ScoreChunkRecords(batch, scratch);
    }
}

void BinningPipeline::ScoreChunkRecords(Batch* batch, Scratch* scratch) {
    // A few records at a time where nothing needs all of the chunk's profiles at once
    // (a batch, a tally): each slice's profiles are scored while still in the cache,
    // and a thread keeps a few instead of a chunk's.
    const int count = batch->count;
    const bool whole = tally || (wordMajor && matrix.PrefersBatches());
    const int slice = whole ? count : std::min(count, kSliceRecords);
    if (scratch->profiles.size() < size_t(slice)) scratch->profiles.resize(size_t(slice));
    FragmentProfile* profiles = scratch->profiles.data();
    for (int begin = 0; begin < count; begin += slice) {
        const int end = std::min(count, begin + slice);
        CountRecords(batch, scratch, profiles, begin, end);
        ScoreRecords(batch, scratch, profiles, begin, end);
    }
    if (tally) TallyRecords(*batch, scratch, profiles);
    // A record counted on the shared counter can leave up to 4^k entries: not kept.
    for (int i = 0; i < slice; ++i) {
        if (profiles[i].indices.capacity() > kKeptProfileEntries) profiles[i] = FragmentProfile();
    }
}

void BinningPipeline::ScoreLongRecord(Batch* batch, Scratch* scratch) {
    batch->lengths[0] = batch->longRecordLength;
    ScoreRecords(batch, scratch, &batch->longProfile, 0, 1);
    if (tally) TallyRecords(*batch, scratch, &batch->longProfile);
    longProfiles.Give(&batch->longProfile);
}

void BinningPipeline::Submit(Batch* batch) {
    batch->scored = false;
    if (threads == 1) {
        ScoreBatch(batch);
        batch->scored = true;
        return;
    }
    if (!batch->task) {
        batch->task.reset(QRunnable::create([this, batch]() { ScoreAndSignal(batch); }));
        batch->task->setAutoDelete(false);
    }
    pool.start(batch->task.get());
}

void BinningPipeline::ScoreAndSignal(Batch* batch) {
    ScoreBatch(batch);
    std::lock_guard<std::mutex> lock(scoredMutex);
    batch->scored = true;
    scoredSignal.notify_one();
}

bool BinningPipeline::IsScored(Batch* batch) {
    std::lock_guard<std::mutex> lock(scoredMutex);
    return batch->scored;
}

void BinningPipeline::WaitScored(Batch* batch) {
    std::unique_lock<std::mutex> lock(scoredMutex);
    scoredSignal.wait(lock, [batch]() { return batch->scored; });
}

bool BinningPipeline::ScoreOneQueued(size_t oldest, size_t inFlight) {
    // The youngest first: the pool takes chunks oldest first.
    for (size_t n = inFlight; n-- > 0;) {
        Batch* batch = ring[(oldest + n) % ring.size()].get();
        if (!IsScored(batch) && pool.tryTake(batch->task.get())) {
            ScoreAndSignal(batch);
            return true;
        }
    }
    return false;
}

void BinningPipeline::Settle(Batch* batch) {
    // A chunk no pool thread has taken is not scored at all.
    if (!IsScored(batch) && pool.tryTake(batch->task.get())) {
        if (batch->longRecord) longProfiles.Give(&batch->longProfile);
        std::lock_guard<std::mutex> lock(scoredMutex);
        batch->scored = true;
        return;
    }
    WaitScored(batch);
}

BinningPipeline::Record BinningPipeline::MakeRecord(const Batch& batch, int i) const {
    const size_t r = size_t(i);
    Record record;
    if (batch.ascii[r]) {
        record.header = batch.text.data() + batch.spans[r].header;
        record.headerSize = batch.spans[r].headerEnd - batch.spans[r].header;
    } else {
        record.header = batch.encoded[r].constData();
        record.headerSize = size_t(batch.encoded[r].size());
    }
    record.length = batch.lengths[r];
    record.best = batch.best[r];
    record.margin = batch.margins[r];
    record.firstOfBatch = i == 0;
    return record;
}

BinningPipeline::FileOutcome BinningPipeline::BinFile(const QString& filename, const Sink& sink) {
    TextFileReader reader(readBlock);
    if (!reader.Open(filename)) return FileOutcome::NotOpened;
    if (!reader.SkipPast('>') || reader.AtEnd()) {
        return reader.HasError() ? FileOutcome::ReadFailed : FileOutcome::NoRecords;
    }
    RecordChunker chunker(&reader, chunkBytes, longRecordBytes);

    // A ring of chunks: this thread reads chunks into free slots and hands each to
    // the pool, and writes out the oldest as soon as it is scored, so records leave
    // in input order while the pool always has chunks waiting.
    const size_t ringSize = RingSize(threads);
    while (ring.size() < ringSize) ring.push_back(std::make_unique<Batch>());
    size_t oldest = 0;
    size_t inFlight = 0;
    bool reading = true;
    int sequence = 0;
    FileOutcome outcome = FileOutcome::Done;
    for (;;) {
        while (reading && inFlight < ringSize) {
            Batch* batch = ring[(oldest + inFlight) % ringSize].get();
            if (!ReadChunk(&chunker, batch) || reader.HasError()) {
                if (batch->longRecord) longProfiles.Give(&batch->longProfile);  // never scored
                reading = false;
                break;
            }
            Submit(batch);
            ++inFlight;
            if (IsScored(ring[oldest].get())) break;
        }
        if (reader.HasError()) {
            // What was read before the error is not the file's content: none of it
            // is written.
            outcome = FileOutcome::ReadFailed;
            break;
        }
        if (inFlight == 0) break;
        Batch* batch = ring[oldest].get();
        // Rather than wait, this thread scores chunks no pool thread has taken yet.
        while (threads > 1 && !IsScored(batch) && ScoreOneQueued(oldest, inFlight)) {
        }
        WaitScored(batch);
        if (stop->load(std::memory_order_relaxed)) {
            outcome = FileOutcome::Aborted;
            break;
        }
        bool written = true;
        for (int i = 0; i < batch->count && written; ++i) {
            written = sink(++sequence, MakeRecord(*batch, i));
        }
        if (!written) {
            outcome = FileOutcome::Aborted;
            break;
        }
        oldest = (oldest + 1) % ringSize;
        --inFlight;
    }
    // Chunks still with the pool refer to this file's buffers.
    for (size_t n = 0; n < inFlight; ++n) Settle(ring[(oldest + n) % ringSize].get());
    return outcome;
}
