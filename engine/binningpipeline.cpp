#include "binningpipeline.h"

#include <QString>
#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "classifierdatabase.h"
#include "fragmentclassifier.h"
#include "profiler.h"
#include "textfilereader.h"

namespace {

// A batch is what one thread scores at a time. Many small batches in flight keep
// every thread busy while this thread reads and writes, and bound the memory.
constexpr int kBatchRecords = 512;
constexpr size_t kBatchBytes = size_t(128) << 10;  // bytes read per batch; bounds its profiles
constexpr size_t kLongRecord = size_t(1) << 20;    // longer bodies are counted as they are read
// Each scoring thread keeps two sets of 4^k counters for the records it counts beyond
// WordCounter::kSortedBases while those counters are this small; at longer words
// such records are counted as they are read, by the one counter of this thread.
constexpr size_t kThreadCounterBytes = size_t(2) << 20;
constexpr qint64 kMiB = qint64(1) << 20;
constexpr qsizetype kKeptProfileEntries = qsizetype(WordCounter::kKeyCapacity);

// Bodies longer than this are counted on reading.
size_t LongRecordBytes(int wordLength) {
    return WordCounter::CounterBytes(wordLength) <= kThreadCounterBytes ? kLongRecord
                                                                        : WordCounter::kSortedBases;
}

bool IsAscii(const char* p, size_t n) {
    unsigned char any = 0;
    for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
    return any < 0x80;
}

}  // namespace

struct BinningPipeline::Batch {
    int count = 0;
    size_t bytes = 0;
    std::vector<char> headers;
    std::vector<size_t> headerEnd;  // header i is [headerEnd[i - 1], headerEnd[i])
    std::vector<char> bodies;
    std::vector<size_t> bodyEnd;
    std::vector<uint8_t> counted;  // profile and length already filled while reading
    std::vector<uint32_t> lengths;
    std::vector<FragmentProfile> profiles;  // kept across batches for their capacity
    std::vector<int> best;
    std::vector<double> margins;
    std::vector<uint8_t> ascii;
    std::vector<QByteArray> encoded;  // headers that are not plain ASCII, re-encoded
    bool scored = false;              // guarded by the pipeline's scoredMutex

    void Clear() {
        // A record counted on reading can leave a profile of up to 4^k entries; its
        // slot does not keep that room for later batches.
        for (int i = 0; i < count; ++i) {
            if (profiles[size_t(i)].indices.capacity() > kKeptProfileEntries)
                profiles[size_t(i)] = FragmentProfile();
        }
        count = 0;
        bytes = 0;
        headers.clear();
        headerEnd.clear();
        bodies.clear();
        bodyEnd.clear();
        counted.clear();
        lengths.clear();
    }
    void AddSlot() {
        ++count;
        if (profiles.size() < size_t(count)) {
            profiles.resize(size_t(count));
            best.resize(size_t(count));
            margins.resize(size_t(count));
            ascii.resize(size_t(count));
            encoded.resize(size_t(count));
        }
        counted.push_back(0);
        lengths.push_back(0);
    }
    size_t HeaderBegin(int i) const { return i == 0 ? 0 : headerEnd[size_t(i) - 1]; }
    size_t BodyBegin(int i) const { return i == 0 ? 0 : bodyEnd[size_t(i) - 1]; }
};

struct BinningPipeline::Scratch {
    WordCounter counters[2];
    CacheLineVector<double> scores;
    ScoringMatrix::BatchScratch batch;
};

BinningPipeline::BinningPipeline(const FragmentClassifier* classifier,
                                 const ClassifierDatabase& database, int threads,
                                 const std::atomic<bool>* stop)
    : classifier(classifier),
      database(database),
      stop(stop),
      wordLength(database.GetWordLength()),
      longRecordBytes(LongRecordBytes(wordLength)),
      threads(std::max(1, threads)) {
    // Without the word-major copy (too few items to pay for it, or no room), score
    // item by item: same results.
    wordMajor = ScoringMatrix::PaysOff(int(database.items.size())) && matrix.Build(database);
    // With a pool, this thread only reads and writes: that serial work, not the
    // scoring, is what limits many threads.
    pool.setMaxThreadCount(this->threads);
}

BinningPipeline::~BinningPipeline() {
    pool.waitForDone();
}

qint64 BinningPipeline::MemoryNeed(int items, int wordLength, int threads) {
    const qint64 counter = qint64(WordCounter::CounterBytes(wordLength));
    const qint64 threadCounters =
        counter <= qint64(kThreadCounterBytes) ? 2 * counter * std::max(1, threads) : 0;
    // A batch holds its text and profiles of up to two entries of 8 bytes per base.
    const qint64 batches = qint64(RingSize(threads)) * qint64(kBatchBytes) * 18;
    const qint64 copy =
        ScoringMatrix::PaysOff(items) ? ScoringMatrix::CopyBytes(items, wordLength) : 0;
    return copy + counter + threadCounters + batches + 16 * kMiB;
}

size_t BinningPipeline::RingSize(int threads) {
    return threads <= 1 ? 1 : size_t(2 * threads + 2);
}

std::unique_ptr<BinningPipeline::Scratch> BinningPipeline::TakeScratch() {
    {
        std::lock_guard<std::mutex> lock(scratchMutex);
        if (!scratches.empty()) {
            std::unique_ptr<Scratch> scratch = std::move(scratches.back());
            scratches.pop_back();
            return scratch;
        }
    }
    auto scratch = std::make_unique<Scratch>();
    scratch->scores.resize(size_t(std::max(1, matrix.ScratchSize())));
    return scratch;
}

void BinningPipeline::ReturnScratch(std::unique_ptr<Scratch> scratch) {
    std::lock_guard<std::mutex> lock(scratchMutex);
    scratches.push_back(std::move(scratch));
}

void BinningPipeline::ReadRecord(TextFileReader* reader, Batch* batch) {
    const int i = batch->count;
    batch->AddSlot();
    reader->ReadLine(&line);
    batch->headers.insert(batch->headers.end(), line.constData(), line.constData() + line.size());
    batch->headerEnd.push_back(batch->headers.size());

    const size_t start = batch->bodies.size();
    bool counting = false;
    reader->ScanTo('>', [&](const char* p, size_t n) {
        if (!counting && batch->bodies.size() - start + n > longRecordBytes) {
            // Keep a long record's words, not its text: memory stays bounded.
            counting = true;
            longRecordCounter.Begin(wordLength);
            longRecordCounter.Add(batch->bodies.data() + start, batch->bodies.size() - start);
            batch->bodies.resize(start);
        }
        if (counting) {
            longRecordCounter.Add(p, n);
        } else {
            batch->bodies.insert(batch->bodies.end(), p, p + n);
        }
        batch->bytes += n;
    });
    batch->bodyEnd.push_back(batch->bodies.size());
    batch->bytes += size_t(line.size());
    if (counting) {
        batch->lengths[size_t(i)] = Profiler::WordBases(longRecordCounter.Bases(), wordLength);
        longRecordCounter.FinishProfile(&batch->profiles[size_t(i)]);
        batch->counted[size_t(i)] = 1;
    }
}

bool BinningPipeline::ReadBatch(TextFileReader* reader, Batch* batch) {
    batch->Clear();
    while (batch->count < kBatchRecords && batch->bytes < kBatchBytes && !reader->AtEnd()) {
        ReadRecord(reader, batch);
    }
    return batch->count > 0;
}

void BinningPipeline::ScoreBatch(Batch* batch) {
    std::unique_ptr<Scratch> scratch = TakeScratch();
    const int count = batch->count;
    // Records are counted two at a time, so that their sorts interleave.
    FragmentProfile* pending[2];
    int waiting = 0;
    for (int i = 0; i < count; ++i) {
        const size_t r = size_t(i);
        if (!batch->counted[r]) {
            const size_t begin = batch->BodyBegin(i);
            WordCounter& counter = scratch->counters[waiting];
            counter.Begin(wordLength);
            counter.Add(batch->bodies.data() + begin, batch->bodyEnd[r] - begin);
            batch->lengths[r] = Profiler::WordBases(counter.Bases(), wordLength);
            pending[waiting++] = &batch->profiles[r];
            if (waiting == 2) {
                WordCounter::FinishProfiles(scratch->counters, pending);
                waiting = 0;
            }
        }
        // The results file holds the header as decoded and written back as UTF-8.
        const size_t begin = batch->HeaderBegin(i);
        const char* header = batch->headers.data() + begin;
        const size_t size = batch->headerEnd[r] - begin;
        batch->ascii[r] = IsAscii(header, size);
        if (!batch->ascii[r])
            batch->encoded[r] = QString::fromUtf8(header, qsizetype(size)).toUtf8();
    }
    if (waiting) scratch->counters[0].FinishProfile(pending[0]);
    if (wordMajor && matrix.PrefersBatches()) {
        matrix.BestItems(batch->profiles.data(), count, batch->best.data(), batch->margins.data(),
                         &scratch->batch);
    } else if (wordMajor) {
        // Records a few at a time, the last ones alone.
        constexpr int together = ScoringMatrix::kReadsTogether;
        int r = 0;
        for (; r + together <= count; r += together) {
            matrix.BestItemsTogether(&batch->profiles[size_t(r)], &batch->best[size_t(r)],
                                     &batch->margins[size_t(r)], scratch->scores.data());
        }
        for (; r < count; ++r) {
            batch->best[size_t(r)] = matrix.BestItem(
                batch->profiles[size_t(r)], &batch->margins[size_t(r)], scratch->scores.data());
        }
    } else {
        for (size_t r = 0; r < size_t(count); ++r) {
            batch->best[r] =
                classifier->FindBestItem(database, batch->profiles[r], &batch->margins[r]);
        }
    }
    ReturnScratch(std::move(scratch));
}

void BinningPipeline::Submit(Batch* batch) {
    batch->scored = false;
    if (threads == 1) {
        ScoreBatch(batch);
        batch->scored = true;
        return;
    }
    pool.start([this, batch]() {
        ScoreBatch(batch);
        std::lock_guard<std::mutex> lock(scoredMutex);
        batch->scored = true;
        scoredSignal.notify_one();
    });
}

bool BinningPipeline::IsScored(Batch* batch) {
    std::lock_guard<std::mutex> lock(scoredMutex);
    return batch->scored;
}

void BinningPipeline::WaitScored(Batch* batch) {
    std::unique_lock<std::mutex> lock(scoredMutex);
    scoredSignal.wait(lock, [batch]() { return batch->scored; });
}

BinningPipeline::Record BinningPipeline::MakeRecord(const Batch& batch, int i) {
    const size_t r = size_t(i);
    Record record;
    if (batch.ascii[r]) {
        const size_t begin = batch.HeaderBegin(i);
        record.header = batch.headers.data() + begin;
        record.headerSize = batch.headerEnd[r] - begin;
    } else {
        record.header = batch.encoded[r].constData();
        record.headerSize = size_t(batch.encoded[r].size());
    }
    record.length = batch.lengths[r];
    record.profile = &batch.profiles[r];
    record.best = batch.best[r];
    record.margin = batch.margins[r];
    record.firstOfBatch = i == 0;
    return record;
}

BinningPipeline::FileOutcome BinningPipeline::BinFile(const QString& filename, const Sink& sink) {
    TextFileReader reader;
    if (!reader.Open(filename)) return FileOutcome::NotOpened;
    if (!reader.SkipPast('>') || reader.AtEnd()) {
        return reader.HasError() ? FileOutcome::ReadFailed : FileOutcome::NoRecords;
    }

    // A ring of batches: this thread reads batches into free slots and hands each
    // to the pool, and writes out the oldest as soon as it is scored, so records
    // leave in input order while the pool always has batches waiting.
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
            if (!ReadBatch(&reader, batch) || reader.HasError()) {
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
    // Batches still with the pool refer to this file's buffers.
    for (size_t n = 0; n < inFlight; ++n) WaitScored(ring[(oldest + n) % ringSize].get());
    return outcome;
}
