#ifndef BINNINGPIPELINE_H
#define BINNINGPIPELINE_H

#include <QString>
#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "fragmentprofile.h"
#include "longprofilepool.h"
#include "scoringmatrix.h"
#include "wordcounter.h"

class ClassifierDatabase;
class FragmentClassifier;
class RecordChunker;

// Bins the records of one input file after another: the calling thread reads the
// text in chunks that begin where records begin, while a pool of threads splits
// the chunks before into records, counts and scores them (the calling thread too,
// rather than wait), and every record is handed back in input order. A record's
// result does not depend on the thread that scored it, so the output is the same
// for any number of threads. Memory is bounded by the chunks in flight, whatever
// the size of the input.
class BinningPipeline {
public:
    // One binned record, valid during the callback.
    struct Record {
        const char* header;  // the header line as the results file holds it (UTF-8)
        size_t headerSize;
        uint32_t length;  // bases taken into words
        int best;
        double margin;
        bool firstOfBatch;  // time-based work (flushing, progress) looks at the clock here
    };
    // Return false to stop reading (a failed write, a stop request).
    using Sink = std::function<bool(int sequence, const Record& record)>;

    // ReadFailed: the file could not be read to its end (an I/O error part way).
    enum class FileOutcome { NotOpened, NoRecords, Done, Aborted, ReadFailed };

    // A scored chunk, valid during the tally: its records' profiles, best items and
    // lengths, and their positions grouped by best item, in input order within an item.
    struct ScoredChunk {
        const FragmentProfile* profiles;
        const int* best;
        const uint32_t* lengths;
        const int* byItem;
        int count;
    };
    // Runs on the thread that scored the chunk, before any of its records reach the
    // sink; also for chunks that a stopped or failed file never hands to the sink.
    // The profiles live in that thread's scratch, which stays in its core's cache.
    using Tally = std::function<void(const ScoredChunk& chunk)>;

    BinningPipeline(const FragmentClassifier* classifier, const ClassifierDatabase& database,
                    int threads, const std::atomic<bool>* stop, Tally tally = nullptr);
    ~BinningPipeline();

    FileOutcome BinFile(const QString& filename, const Sink& sink);

    // Bytes a pipeline allocates beyond the database it scores against: the
    // word-major copy, counters and the batches in flight. An estimate on the safe
    // side, for refusing a job the machine cannot hold.
    static qint64 MemoryNeed(int items, int wordLength, int threads);

    // For tests: pipelines created from now on read blocks of and cut chunks of about
    // `bytes` bytes; 0 restores the default.
    static void SetChunkBytes(size_t bytes);
    // For tests: pipelines created from now on count bodies of over `bytes` bytes on
    // the pipeline's one counter, and read a body that long out of a chunk of its own
    // (as a long record); 0 restores the default.
    static void SetLongRecordBytes(size_t bytes);

private:
    struct Batch;
    struct Scratch;

    static size_t RingSize(int threads);
    Record MakeRecord(const Batch& batch, int i) const;
    bool ReadChunk(RecordChunker* chunker, Batch* batch);
    void CountLongRecord(RecordChunker* chunker, Batch* batch);
    template <typename Feed>
    uint32_t CountOnSharedCounter(Feed&& feed, FragmentProfile* profile);
    void Submit(Batch* batch);
    void SplitRecords(Batch* batch);
    // Records [begin, end) of the chunk, their profiles at profiles[0 .. end - begin).
    void CountRecords(Batch* batch, Scratch* scratch, FragmentProfile* profiles, int begin,
                      int end);
    void ScoreRecords(Batch* batch, Scratch* scratch, const FragmentProfile* profiles, int begin,
                      int end);
    void TallyRecords(const Batch& batch, Scratch* scratch, const FragmentProfile* profiles);
    void ScoreBatch(Batch* batch);
    void ScoreChunkRecords(Batch* batch, Scratch* scratch);
    void ScoreLongRecord(Batch* batch, Scratch* scratch);
    bool IsScored(Batch* batch);
    void WaitScored(Batch* batch);
    void ScoreAndSignal(Batch* batch);
    bool ScoreOneQueued(size_t oldest, size_t inFlight);
    void Settle(Batch* batch);
    Scratch* ScratchOfThisThread();

    const FragmentClassifier* classifier;
    const ClassifierDatabase& database;
    const std::atomic<bool>* stop;
    const Tally tally;
    const int wordLength;
    const size_t longRecordBytes;
    const size_t chunkBytes;
    const size_t readBlock;
    int threads;
    ScoringMatrix matrix;
    bool wordMajor = false;
    QThreadPool pool;
    std::vector<std::unique_ptr<Batch>> ring;
    std::mutex scoredMutex;
    std::condition_variable scoredSignal;
    // Records too long for the counters of a thread, one at a time: the reading
    // thread counts those too long to keep as text as it reads them.
    std::mutex longRecordMutex;
    WordCounter longRecordCounter;
    // The profiles of the long records read but not yet scored.
    LongProfilePool longProfiles;
    std::mutex scratchMutex;
    // One scratch per thread that scores, kept to that thread: its buffers stay in
    // that core's cache instead of moving between cores chunk after chunk.
    std::vector<std::pair<std::thread::id, std::unique_ptr<Scratch>>> scratches;
};

#endif
