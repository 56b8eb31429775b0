/*
 * Builds reproducible DNA from a small 32-bit LCG seeded by genome index, so equal arguments
 * always give equal bytes. Genome draws each base through PickBase, Record wraps a body as FASTA,
 * and ReferenceFasta joins the three genomes. Reads regenerates one genome at the fixed fixture
 * length and cuts reads from it with a second generator of its own seed.
 */
#include "fastafixtures.h"

#include <QtGlobal>

namespace FastaFixtures {

namespace {

constexpr int kGenomeLength = 20000;

// Small LCG: the same bytes on every machine.
class Lcg {
public:
    explicit Lcg(quint32 seed) : state(seed) {}
    // Arithmetic wraps modulo 2^32, and only the upper 24 bits are returned.
    quint32 Next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    int Below(int n) { return int(Next() % quint32(n)); }

private:
    quint32 state;
};

// Genome 0 gives G 40%, C 40%, A 10%, T 10%; genome 1 is the AT mirror. Any other index gives, 70%
// of the time, the base after the previous one in "AGCT", wrapping from T to A, and otherwise a
// uniform base.
char PickBase(int which, char previous, Lcg* random) {
    static const char kBases[] = "AGCT";
    const int roll = random->Below(100);
    if (which == 0) return roll < 40 ? 'G' : roll < 80 ? 'C' : roll < 90 ? 'A' : 'T';
    if (which == 1) return roll < 40 ? 'A' : roll < 80 ? 'T' : roll < 90 ? 'G' : 'C';
    const int at = int(QByteArray(kBases).indexOf(previous));
    return roll < 70 ? kBases[(at + 1) % 4] : kBases[random->Below(4)];
}

}  // namespace

QByteArray Genome(int which, int length) {
    // The bases depend only on the seed, so Genome(which, n) is a prefix of any longer call with
    // the same index.
    Lcg random(quint32(7919 * (which + 1)));
    QByteArray bases;
    bases.reserve(length);
    char previous = 'A';
    for (int i = 0; i < length; ++i) {
        previous = PickBase(which, previous, &random);
        bases.append(previous);
    }
    return bases;
}

QByteArray Record(const QByteArray& header, const QByteArray& bases) {
    QByteArray text = ">" + header + "\n";
    // A body of 130 bases gives lines of 60, 60 and 10; an empty body gives only the header line.
    for (qsizetype at = 0; at < bases.size(); at += 60) text += bases.mid(at, 60) + "\n";
    return text;
}

QByteArray ReferenceFasta(int genomeLength) {
    return Record("GenomeA", Genome(0, genomeLength)) + Record("GenomeB", Genome(1, genomeLength)) +
           Record("GenomeC", Genome(2, genomeLength));
}

QByteArray Reads(int which, int count, int length, const QByteArray& prefix) {
    // Reads always come from the first 20000 bases, whatever length ReferenceFasta was given.
    const QByteArray genome = Genome(which, kGenomeLength);
    Lcg random(quint32(104729 + which));
    QByteArray text;
    text.reserve(qsizetype(count) * (length + length / 60 + 16 + prefix.size()));
    for (int n = 1; n <= count; ++n) {
        // The start lies in [0, 20000 - length), so for length 150 it is at most 19849 and the
        // read fits.
        const int start = random.Below(kGenomeLength - length);
        text += Record(prefix + QByteArray::number(n), genome.mid(start, length));
    }
    return text;
}

}  // namespace FastaFixtures
