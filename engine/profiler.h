#ifndef PROFILER_H
#define PROFILER_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <array>
#include <cstdint>
#include <vector>

#include "databaseitem.h"
#include "fragmentprofile.h"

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
    static constexpr int kMaxWordLength = 12;

    Profiler();
    ~Profiler() override;

    // Reads one record. Before the call the reader stands just after the record's
    // '>'; after it, just after the '>' that ended the record, or at the end of the
    // file. Fills record->name and record->length (vector left empty) and the
    // record's fragment profile. 1 <= k <= kMaxWordLength.
    void ProfileSequence(TextFileReader* reader, DatabaseItem* record, int k,
                         FragmentProfile* profile);

    // Appends one item per record of the file, with its profile vector. Returns ""
    // when the file was read to its end (an empty file included) or cannot be
    // opened, "ERROR: Invalid Fasta file." when it is not empty but holds no record.
    // 2 <= k <= kMaxWordLength.
    QString ProfileFastaFile(const QString& filename, int k, QList<DatabaseItem>* items);

    // Replaces n = 4^k word counts in place by the profile values. Does nothing for
    // k < 2 (the transform needs groups of four prefixes) or n != 4^k.
    void ComputeProfile(double* values, int n, int k);

    // Base codes: A=0, G=1, C=2, T=3 in either case; kSkip for every other byte.
    static constexpr uint8_t kSkip = 4;

private:
    // Reads the body of the current record into the counters; returns the number of
    // bases read.
    uint64_t CountRecord(TextFileReader* reader, int k);
    void PrepareCounters(int k);
    void SpillKeys(size_t n);
    void SortedProfile(FragmentProfile* profile, int k);
    void CounterProfile(FragmentProfile* profile);

    // Word indices of the record being read (both strands), kept until kKeyCapacity
    // of them have gathered; beyond that they are counted into `counters`.
    static constexpr size_t kKeyCapacity = 1 << 14;

    std::array<uint8_t, 256> codes;
    // Word counters of the record being read, both strands; reused record after
    // record. `touched` has one bit per counter, so that only the entries a short
    // record touched are scanned and reset.
    int counterWordLength = 0;
    std::vector<uint32_t> counters;
    std::vector<uint64_t> touched;
    std::vector<uint64_t> touchedWords;  // one bit per 64-bit word of `touched`
    std::vector<double> profileScratch;
    std::vector<uint32_t> keys;
    std::vector<uint32_t> sortScratch;
    size_t keyCount = 0;
    bool spilled = false;  // some of the record's keys went into `counters`
    QByteArray header;
};

#endif
