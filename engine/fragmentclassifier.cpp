/*
 * Bins DNA fragments against the classifier database and writes the results file. BinInputs drives
 * a BinningPipeline over the input files, throttling progress texts and handing each scored record
 * to a writer callback. BinFragments writes item names directly, or at thresholds below 100 writes
 * index and margin to a temporary file that ReformatOutput then rewrites, marking records whose
 * margin falls below a per-item cutoff as "(unknown)". BinAndRefine also tallies scored chunks
 * into refinement arrays and, after a finished pass, replaces the vectors of heavily binned items.
 * Before any file is opened, clash and memory checks refuse inputs, database or temporary file
 * that are the results file, and jobs that would exceed available memory.
 */
#include "fragmentclassifier.h"

#include <QFile>
#include <QThread>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <vector>

#include "binningpipeline.h"
#include "leader.h"
#include "realtext.h"
#include "refinementarrays.h"
#include "refinementtally.h"
#include "samefile.h"
#include "statusthrottle.h"
#include "systemmemory.h"
#include "textfilereader.h"
#include "textfilewriter.h"

namespace {

// Holds its ':' so one Write puts out the whole prefix before the number.
const char kWordLengthField[] = "%WORD_LENGTH:";
// Compared with the bases binned to each item: 250,000 or more triggers an update, 249,999 does
// not.
constexpr qint64 kUpdateLimit = 249999;  // items with more bases binned get a new vector

QString NoSequencesMessage() {
    return QStringLiteral(
        "ERROR: No input sequences found in file! Program requires FASTA format.");
}
QString CreateFailedMessage() {
    return QStringLiteral("ERROR: Could not create results/output file!");
}
QString WriteFailedMessage() {
    return QStringLiteral("ERROR: Could not write results/output file!");
}
QString NoItemsMessage() {
    return QStringLiteral("ERROR: The database holds no items. Files not processed.");
}
// need is rounded up and available down to whole MiB, e.g. a need of 1 MiB plus one byte shows as
// 2.
QString NoMemoryMessage(qint64 need, qint64 available) {
    return QString::asprintf(
        "ERROR: Not enough memory to bin against this database (needs about %lld MiB, %lld "
        "MiB available). Files not processed.",
        (long long)((need + (1 << 20) - 1) >> 20), (long long)(available >> 20));
}

void WriteWordLengthLine(TextFileWriter* writer, int k) {
    writer->Write(kWordLengthField, sizeof kWordLengthField - 1);
    writer->WriteInt(k);
    writer->EndLine();
}

void WriteHeaderLine(TextFileWriter* writer, const BinningPipeline::Record& r) {
    writer->WriteChar('>');
    writer->Write(r.header, r.headerSize);
    writer->EndLine();
}

// Encoded once per job, so each record writes its item's name as bytes, indexed by item position.
std::vector<QByteArray> EncodedNames(const ClassifierDatabase& database) {
    std::vector<QByteArray> names;
    names.reserve(size_t(database.items.size()));
    for (const DatabaseItem& item : database.items) names.push_back(item.name.toUtf8());
    return names;
}

QString TempName(const QString& outFilename) {
    return outFilename + QStringLiteral(".temp");
}

// The refusal when the results file, or below threshold 100 its temporary file, is
// `file` on disk; "" when neither is. `kind` names what `file` is to the user.
QString SameFileRefusal(const QString& outFilename, int classificationThreshold,
                        const QString& file, const char* kind) {
    const QString text = QStringLiteral("ERROR: The %1 %2 is the %3 %4. Files not processed.");
    if (IsSameFile(outFilename, file)) {
        return text.arg(QStringLiteral("results file"), outFilename, QLatin1String(kind), file);
    }
    // Thresholds of 100 and above write the results directly and make no temporary file, so it is
    // compared only below that.
    if (classificationThreshold <= 99 && IsSameFile(TempName(outFilename), file)) {
        return text.arg(QStringLiteral("temporary file"), TempName(outFilename),
                        QLatin1String(kind), file);
    }
    return QString();
}

enum class PassOutcome { Done, NoRecords, Stopped, WriteFailed, ReadFailed };

// Bins the input files in list order, handing each record to `write` and showing
// the coalesced progress texts; file numbers count files that cannot be opened
// too. A file without records ends the pass with its message.
PassOutcome BinInputs(FragmentClassifier* classifier, const ClassifierDatabase& database,
                      const QStringList& inFilenames, int threads, int statusIntervalMs,
                      const std::atomic<bool>* stop, const BinningPipeline::Tally& tally,
                      TextFileWriter* writer,
                      const std::function<void(const BinningPipeline::Record&)>& write) {
    BinningPipeline pipeline(classifier, database, threads, stop, tally);
    // Progress texts are coalesced to at most one per statusIntervalMs; Flush puts out any text
    // still held.
    StatusThrottle status(statusIntervalMs, [classifier](int s, int f) {
        emit classifier->AlertStatus(
            QString::asprintf("Processing sequence %d of file %d...", s, f));
    });
    // Captured by reference in the sink, so the status names the file the loop is on.
    int file = 0;
    const BinningPipeline::Sink sink = [&](int sequence, const BinningPipeline::Record& r) {
        status.Post(sequence, file, r.firstOfBatch);
        write(r);
        if (r.firstOfBatch) writer->FlushIfDue();
        // Returning false tells the pipeline to abort the file, on a failed write or a stop.
        return writer->Ok() && !stop->load(std::memory_order_relaxed);
    };
    PassOutcome outcome = PassOutcome::Done;
    // One-based, so `file` also serves as the number shown; files that cannot be opened still
    // advance it.
    for (file = 1; file <= inFilenames.size(); ++file) {
        const BinningPipeline::FileOutcome result = pipeline.BinFile(inFilenames[file - 1], sink);
        // A file with no records ends the whole pass, even when earlier files were binned.
        if (result == BinningPipeline::FileOutcome::NoRecords) {
            status.Flush();
            emit classifier->AlertStatus(QString());
            emit classifier->AlertUser(NoSequencesMessage());
            writer->Flush();
            return PassOutcome::NoRecords;
        }
        // Checked before the read failure, so a stopped pass shows no read error.
        if (stop->load(std::memory_order_relaxed)) return PassOutcome::Stopped;
        if (result == BinningPipeline::FileOutcome::ReadFailed) {
            status.Flush();
            emit classifier->AlertStatus(QString());
            emit classifier->AlertUser(TextFileReader::FailureMessage(inFilenames[file - 1]));
            return PassOutcome::ReadFailed;
        }
        // Aborted without a stop means the sink saw a failed write; later files are not binned and
        // the caller's final Flush check follows.
        if (result == BinningPipeline::FileOutcome::Aborted) {
            outcome = PassOutcome::WriteFailed;
            break;
        }
    }
    status.Flush();
    return outcome;
}

}  // namespace

FragmentClassifier::FragmentClassifier() : QObject(nullptr) {}

FragmentClassifier::~FragmentClassifier() = default;

// Returns the first clash in input order; empty when none.
QString FragmentClassifier::InputClash(const QStringList& inFilenames, const QString& outFilename,
                                       int classificationThreshold) {
    for (const QString& input : inFilenames) {
        const QString clash =
            SameFileRefusal(outFilename, classificationThreshold, input, "input file");
        if (!clash.isEmpty()) return clash;
    }
    return QString();
}

QString FragmentClassifier::OutputClash(const ClassifierDatabase& database,
                                        const QStringList& inFilenames, const QString& outFilename,
                                        int classificationThreshold) {
    // Input clashes are checked before the database file.
    const QString clash = InputClash(inFilenames, outFilename, classificationThreshold);
    if (!clash.isEmpty()) return clash;
    return SameFileRefusal(outFilename, classificationThreshold, database.GetFilename(),
                           "database file");
}

bool FragmentClassifier::EnoughMemory(const ClassifierDatabase& database, bool refinementArrays) {
    const int k = database.GetWordLength();
    const qint64 items = database.items.size();
    // Pipeline need plus, with refinement arrays, 4^k + 1 doubles per item: 100 items at k = 4 add
    // 100 × 257 × 8 = 205,600 bytes.
    qint64 need = BinningPipeline::MemoryNeed(int(items), k, threadCount);
    if (refinementArrays) need += items * ((qint64(1) << (2 * k)) + 1) * qint64(sizeof(double));
    // A non-negative override replaces the system figure.
    const qint64 available =
        availableMemoryOverride >= 0 ? availableMemoryOverride : SystemMemory::AvailableBytes();
    if (available < 0 || need <= available) return true;  // unknown: let the job try
    emit AlertUser(NoMemoryMessage(need, available));
    return false;
}

bool FragmentClassifier::MayCreateOutput(const ClassifierDatabase& database,
                                         const QStringList& inFilenames, const QString& outFilename,
                                         int classificationThreshold) {
    const QString clash = OutputClash(database, inFilenames, outFilename, classificationThreshold);
    if (!clash.isEmpty()) {
        emit AlertUser(clash);
        return false;
    }
    // No refinement arrays are counted here.
    return EnoughMemory(database, false);
}

int FragmentClassifier::FindBestItem(const ClassifierDatabase& database,
                                     const FragmentProfile& profile, double* margin) const {
    // The profile is sparse: indices[j] is a word index and counts[j] its count, so a score is a
    // dot product over the fragment's words only.
    const int* indices = profile.indices.constData();
    const int* counts = profile.counts.constData();
    const qsizetype n = profile.counts.size();
    auto score = [&](const DatabaseItem& item) {
        const double* vector = item.vector.constData();
        double sum = 0.0;
        for (qsizetype j = 0; j < n; ++j) sum += double(counts[j]) * vector[indices[j]];
        return sum;
    };
    Leader leader;
    // Every item is offered in database order; the leader's best index and margin become the
    // result.
    for (int i = 0; i < database.items.size(); ++i) leader.Offer(i, score(database.items[i]));
    *margin = leader.Margin();
    return leader.best;
}

bool FragmentClassifier::BinFragments(const ClassifierDatabase& database,
                                      const QStringList& inFilenames, const QString& outFilename,
                                      int classificationThreshold) {
    emit AlertUser(QStringLiteral("Binning DNA fragments..."));
    if (StopRequested()) return false;
    if (database.items.isEmpty()) {
        emit AlertUser(NoItemsMessage());
        return false;
    }
    if (!MayCreateOutput(database, inFilenames, outFilename, classificationThreshold)) return false;
    // Above 99 no margins are kept: each record's line holds just the item name.
    const bool plain = classificationThreshold > 99;
    const QString outputName = plain ? outFilename : TempName(outFilename);
    QList<double> maxMargin;
    // One running maximum margin per item, raised as records are written.
    if (!plain) maxMargin.fill(0.0, database.items.size());

    QFile output(outputName);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Text)) {
        emit AlertUser(CreateFailedMessage());
        return false;
    }
    const int k = database.GetWordLength();
    TextFileWriter writer(&output);
    WriteWordLengthLine(&writer, k);

    const std::vector<QByteArray> names = EncodedNames(database);
    // Closes and deletes the partial output, returning false for the caller.
    auto abandon = [&]() {
        output.close();
        output.remove();
        return false;
    };
    const PassOutcome outcome =
        BinInputs(this, database, inFilenames, threadCount, statusIntervalMs, &stopRequested,
                  nullptr, &writer, [&](const BinningPipeline::Record& r) {
                      WriteHeaderLine(&writer, r);
                      // Temporary records are four lines: header, item index, margin, name, the
                      // layout ReformatOutput reads back.
                      if (!plain) {
                          writer.WriteInt(r.best);
                          writer.EndLine();
                          writer.WriteReal(r.margin);
                          writer.EndLine();
                          if (r.margin > maxMargin[r.best]) maxMargin[r.best] = r.margin;
                      }
                      writer.Write(names[size_t(r.best)]);
                      writer.EndLine();
                  });
    // BinInputs has already shown the no-sequences message.
    if (outcome == PassOutcome::NoRecords) return false;
    if (outcome == PassOutcome::Stopped || outcome == PassOutcome::ReadFailed) return abandon();
    emit AlertStatus(QString());
    if (!writer.Flush()) {
        emit AlertUser(WriteFailedMessage());
        return abandon();
    }
    output.close();
    emit AlertUser(QStringLiteral("Processing complete!"));
    // The results file is built from the temporary file only after the binning output is flushed
    // and closed.
    if (!plain) ReformatOutput(outFilename, maxMargin, database, classificationThreshold);
    return true;
}

bool FragmentClassifier::ReformatOutput(const QString& outFilename, QList<double>& maxMargin,
                                        const ClassifierDatabase& database,
                                        int classificationThreshold) {
    QFile results(outFilename);
    // The results file is opened and truncated before the temporary file is checked.
    if (!results.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    const QString tempName = TempName(outFilename);
    TextFileReader temp;
    if (!temp.Open(tempName)) return false;

    // Threshold 90 gives factor 0.1: an item whose largest margin was 2.0 keeps records with
    // margin at least 0.2. Threshold 0 keeps only records at the item's largest margin.
    const double factor = double(100 - classificationThreshold) / 100.0;
    for (double& m : maxMargin) m *= factor;

    TextFileWriter writer(&results);
    QByteArray line;
    temp.ReadLine(&line);
    // After the word-length line, a file at its end with no read error holds no records to
    // reformat.
    if (temp.AtEnd() && !temp.HasError()) {
        emit AlertStatus(QString());
        emit AlertUser(QStringLiteral("ERROR: Could not reformat output."));
        return false;
    }
    writer.Write(line);
    writer.EndLine();

    // Bounds the index check below so that both maxMargin and the item list stay in range.
    const int items = int(std::min<qsizetype>(database.items.size(), maxMargin.size()));
    QByteArray header, position, marginText;
    bool damaged = false;
    // A stop does not end this pass: "Processing complete!" has been reported, and
    // the results are written whole.
    while (!temp.AtEnd()) {
        temp.ReadLine(&header);
        int index = -1;
        // The temporary file was written moments ago by the binning pass; a record cut
        // short or naming no item means another program changed it.
        if (!temp.ReadLine(&position) || !temp.ReadLine(&marginText) || !temp.ReadLine(&line)) {
            damaged = true;
            break;
        }
        const char* first = position.constData();
        const char* last = first + position.size();
        // from_chars must consume the whole line and give the index of a known item; anything else
        // counts as damage.
        const auto r = std::from_chars(first, last, index);
        if (r.ec != std::errc() || r.ptr != last || index < 0 || index >= items) {
            damaged = true;
            break;
        }
        const double margin =
            RealText::Parse(marginText.constData(), marginText.constData() + marginText.size());
        writer.Write(header);
        writer.EndLine();
        // Records below their item's cutoff are written with "(unknown)" instead of the name.
        if (margin >= maxMargin[index]) {
            writer.Write(line);
        } else {
            writer.Write("(unknown)", 9);
        }
        writer.EndLine();
        writer.FlushIfDue();
    }
    // A read error removes the partial results file and keeps the temporary file.
    if (temp.HasError()) {
        results.close();
        results.remove();
        emit AlertUser(TextFileReader::FailureMessage(tempName));
        return false;
    }
    if (damaged) {
        // A damaged temporary file empties the results file and keeps the temporary file, whose
        // name the message gives.
        results.resize(0);
        emit AlertUser(
            QStringLiteral("ERROR: Could not reformat output. The temporary file is damaged: ") +
            tempName);
        return false;
    }
    if (!writer.Flush()) {
        results.close();
        results.remove();
        emit AlertUser(WriteFailedMessage());
        return false;
    }
    results.close();
    temp.Close();
    // The temporary file is removed only after a complete, flushed rewrite.
    QFile::remove(tempName);
    return true;
}

bool FragmentClassifier::BinAndRefine(ClassifierDatabase& database, const QStringList& inFilenames,
                                      const QString& outFilename, RefinementArrays* arrays) {
    emit AlertUser(QStringLiteral("Binning DNA fragments..."));
    if (StopRequested()) return false;
    if (database.items.isEmpty()) {
        emit AlertUser(NoItemsMessage());
        return false;
    }
    const int k = database.GetWordLength();
    // The arrays must have one row per item and 4^k words per row, e.g. 256 for k = 4.
    if (arrays->ItemCount() != database.items.size() ||
        arrays->WordCount() != (qsizetype(1) << (2 * k))) {
        emit AlertUser(QStringLiteral("ERROR: The refinement arrays do not fit the database."));
        return false;
    }
    // Threshold 100 here: this pass makes no temporary file, so only the results file is compared.
    if (!MayCreateOutput(database, inFilenames, outFilename, 100)) return false;
    QFile output(outFilename);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Text)) {
        emit AlertUser(CreateFailedMessage());
        return false;
    }
    TextFileWriter writer(&output);
    WriteWordLengthLine(&writer, k);

    const std::vector<QByteArray> names = EncodedNames(database);
    RefinementTally tally(arrays);
    // Each scored chunk is added to the arrays as the pipeline produces it, apart from the write
    // callback.
    const PassOutcome outcome = BinInputs(
        this, database, inFilenames, threadCount, statusIntervalMs, &stopRequested,
        [&tally](const BinningPipeline::ScoredChunk& chunk) { tally.Add(chunk); }, &writer,
        [&](const BinningPipeline::Record& r) {
            WriteHeaderLine(&writer, r);
            writer.Write(names[size_t(r.best)]);
            writer.EndLine();
        });
    // Chunks read but never written were tallied too: a pass that does not finish
    // returns before the update, and its caller does not use the arrays again.
    if (outcome == PassOutcome::NoRecords) return false;
    if (outcome == PassOutcome::Stopped || outcome == PassOutcome::ReadFailed) {
        output.close();
        output.remove();
        return false;
    }
    const bool written = writer.Flush();
    if (!written) {
        emit AlertStatus(QString());
        emit AlertUser(WriteFailedMessage());
        output.close();
        output.remove();
        return false;
    }
    // Once, after the last input file: the arrays then still hold counts. Updating
    // after every file would count the next file onto the profile values.
    if (!inFilenames.isEmpty()) {
        emit AlertUser(QStringLiteral("Updating the database..."));
        // Per-item totals of bases binned, compared with kUpdateLimit.
        const qint64* totals = arrays->LengthTotals();
        int updated = 0;
        for (int j = 0; j < database.items.size(); ++j) {
            if (totals[j] <= kUpdateLimit) continue;
            ++updated;
            emit AlertStatus(QString::asprintf("Updating database item %d...", j + 1));
            // Turns the item's counts into a profile in place and stores it as the item's vector.
            database.UpdateItemVector(j, arrays->ItemCounts(j));
        }
        emit AlertUser(QString::asprintf("Updated %d item(s) in the database.", updated));
    }
    emit AlertStatus(QString());
    emit AlertUser(QStringLiteral("Processing complete!"));
    output.close();
    return true;
}

int FragmentClassifier::DefaultThreadCount() {
    // At least one thread, whatever Qt reports.
    return std::max(1, QThread::idealThreadCount());
}
