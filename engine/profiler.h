#ifndef PROFILER_H
#define PROFILER_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "databaseitem.h"
#include "fragmentprofile.h"
#include "wordcounter.h"

class TextFileReader;

// Reads FASTA records and counts their words (k-mers) on both strands, and turns
// word counts into profile vectors.
//
// FASTA: text before the first '>' is ignored; a '>' followed by at least one more
// character begins a record whose header is the rest of that line (not trimmed);
// the body runs to the next '>' (also inside a line) or the end of the file, and
// only a, c, g, t in either case are bases. Every other byte is skipped without
// breaking a word.
class Profiler : public QObject {
public:
    // Word lengths the counters support; a database refuses others earlier.
    static constexpr int kMaxWordLength = WordCounter::kMaxWordLength;

    Profiler();
    ~Profiler() override;

    // Reads one record. Before the call the reader stands just after the record's
    // '>'; after it, just after the '>' that ended the record, or at the end of the
    // file. Fills record->name and record->length (vector left empty) and the
    // record's fragment profile. 1 <= k <= kMaxWordLength.
    void ProfileSequence(TextFileReader* reader, DatabaseItem* record, int k,
                         FragmentProfile* profile);

    // Appends one item per record of the file, with its profile vector. Returns ""
    // when the file was read to its end (a file of no byte included) or cannot be
    // opened, "ERROR: Invalid Fasta file." when it is not empty but holds no record.
    // When the file cannot be read to its end (a read error, with its "ERROR: "
    // text, or a stop request, with none) it appends nothing and sets *finished to
    // false. 2 <= k <= kMaxWordLength.
    QString ProfileFastaFile(const QString& filename, int k, QList<DatabaseItem>* items,
                             bool* finished = nullptr);

    // A flag, set from any thread, that ends ProfileFastaFile before its next record.
    void WatchStop(const std::atomic<bool>* flag) { stop = flag; }

    // Replaces n = 4^k word counts in place by the profile values. Does nothing for
    // k < 2 (the transform needs groups of four prefixes) or n != 4^k.
    void ComputeProfile(double* values, int n, int k);

    // Reads the body of the record the reader stands in, up to and including the
    // next '>' or to the end of the file, into `counter`; returns its bases.
    static uint64_t CountBody(TextFileReader* reader, WordCounter* counter, int k);

    // Bases taken into words: the record's bases when it holds a word, else 0.
    static uint32_t WordBases(uint64_t bases, int k) {
        return bases >= uint64_t(k) ? uint32_t(bases) : 0;
    }

private:
    // The base codes: A=0, G=1, C=2, T=3 in either case; every other byte is no base.
    const std::array<uint8_t, 256>& codes = WordCounter::Codes();
    WordCounter counter;
    std::vector<double> prefixScratch;
    QByteArray header;
    const std::atomic<bool>* stop = nullptr;
};

#endif
