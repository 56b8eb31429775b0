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

constexpr int kBatchRecords = 8192;
constexpr size_t kBatchBytes = size_t(2) << 20;  // bytes read per batch; bounds its profiles too
constexpr size_t kLongRecord = size_t(1) << 20;  // longer bodies are counted as they are read
constexpr int kChunkRecords = 512;               // records a thread takes at a time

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

    void Clear() {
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

struct BinningPipeline::Round {
    Batch* batch = nullptr;
    int chunks = 0;
    std::atomic<int> next{0};
    std::atomic<int> remaining{0};
    std::mutex mutex;
    std::condition_variable done;
};

struct BinningPipeline::Scratch {
    WordCounter counter;
    std::vector<double> scores;
    ScoringMatrix::BatchScratch batch;
};

BinningPipeline::BinningPipeline(const FragmentClassifier* classifier,
                                 const ClassifierDatabase& database, int threads,
                                 const std::atomic<bool>* stop)
    : classifier(classifier),
      database(database),
      stop(stop),
      wordLength(database.GetWordLength()),
      threads(std::max(1, threads)) {
    // Without room for the word-major copy, score item by item: slower, same results.
    wordMajor = matrix.Build(database);
    // With a pool, this thread only reads and writes: that serial work, not the
    // scoring, is what limits many threads.
    pool.setMaxThreadCount(this->threads);
    batches[0] = std::make_unique<Batch>();
    batches[1] = std::make_unique<Batch>();
}

BinningPipeline::~BinningPipeline() {
    pool.waitForDone();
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
        if (!counting && batch->bodies.size() - start + n > kLongRecord) {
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

void BinningPipeline::ScoreChunk(Batch* batch, int first, int last) {
    std::unique_ptr<Scratch> scratch = TakeScratch();
    for (int i = first; i < last; ++i) {
        const size_t r = size_t(i);
        if (!batch->counted[r]) {
            const size_t begin = batch->BodyBegin(i);
            scratch->counter.Begin(wordLength);
            scratch->counter.Add(batch->bodies.data() + begin, batch->bodyEnd[r] - begin);
            batch->lengths[r] = Profiler::WordBases(scratch->counter.Bases(), wordLength);
            scratch->counter.FinishProfile(&batch->profiles[r]);
        }
        // The results file holds the header as decoded and written back as UTF-8.
        const size_t begin = batch->HeaderBegin(i);
        const char* header = batch->headers.data() + begin;
        const size_t size = batch->headerEnd[r] - begin;
        batch->ascii[r] = IsAscii(header, size);
        if (!batch->ascii[r])
            batch->encoded[r] = QString::fromUtf8(header, qsizetype(size)).toUtf8();
    }
    if (wordMajor && matrix.PrefersBatches()) {
        matrix.BestItems(&batch->profiles[size_t(first)], last - first, &batch->best[size_t(first)],
                         &batch->margins[size_t(first)], &scratch->batch);
    } else {
        for (int i = first; i < last; ++i) {
            const size_t r = size_t(i);
            batch->best[r] = wordMajor ? matrix.BestItem(batch->profiles[r], &batch->margins[r],
                                                         scratch->scores.data())
                                       : classifier->FindBestItem(database, batch->profiles[r],
                                                                  &batch->margins[r]);
        }
    }
    ReturnScratch(std::move(scratch));
}

std::shared_ptr<BinningPipeline::Round> BinningPipeline::StartScoring(Batch* batch) {
    auto round = std::make_shared<Round>();
    round->batch = batch;
    round->chunks = (batch->count + kChunkRecords - 1) / kChunkRecords;
    round->remaining.store(round->chunks);
    const int helpers = threads > 1 ? std::min(threads, round->chunks) : 0;
    for (int h = 0; h < helpers; ++h) {
        pool.start([this, round]() { Work(round.get()); });
    }
    return round;
}

void BinningPipeline::Work(Round* round) {
    for (;;) {
        const int chunk = round->next.fetch_add(1);
        if (chunk >= round->chunks) return;
        const int first = chunk * kChunkRecords;
        ScoreChunk(round->batch, first, std::min(round->batch->count, first + kChunkRecords));
        if (round->remaining.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> lock(round->mutex);
            round->done.notify_all();
        }
    }
}

void BinningPipeline::Wait(Round* round) {
    if (threads == 1) Work(round);
    std::unique_lock<std::mutex> lock(round->mutex);
    round->done.wait(lock, [round]() { return round->remaining.load() == 0; });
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
    return record;
}

BinningPipeline::FileOutcome BinningPipeline::BinFile(const QString& filename, const Sink& sink) {
    TextFileReader reader;
    if (!reader.Open(filename)) return FileOutcome::NotOpened;
    if (!reader.SkipPast('>') || reader.AtEnd()) return FileOutcome::NoRecords;

    // While the pool scores one batch, this thread writes out the batch before it
    // and reads the one after: two buffers, every stage busy.
    Batch* current = batches[0].get();
    Batch* next = batches[1].get();
    if (!ReadBatch(&reader, current)) return FileOutcome::Done;
    std::shared_ptr<Round> round = StartScoring(current);
    ReadBatch(&reader, next);
    int sequence = 0;
    for (;;) {
        Wait(round.get());
        round = next->count > 0 ? StartScoring(next) : nullptr;
        const bool stopped = stop->load(std::memory_order_relaxed);
        for (int i = 0; i < current->count && !stopped; ++i) {
            if (!sink(++sequence, MakeRecord(*current, i))) {
                if (round) Wait(round.get());
                return FileOutcome::Aborted;
            }
        }
        if (stopped || !round) {
            if (round) Wait(round.get());
            return stopped ? FileOutcome::Aborted : FileOutcome::Done;
        }
        ReadBatch(&reader, current);
        std::swap(current, next);
    }
}
