#ifndef FASTAFIXTURES_H
#define FASTAFIXTURES_H

#include <QByteArray>
#include <QList>

// Deterministic DNA for the application tests: three genomes of clearly different
// word statistics, so that reads cut from one of them bin to it.
namespace FastaFixtures {

// Genome 0 is GC-rich, 1 AT-rich, 2 follows a cyclic A->G->C->T preference.
QByteArray Genome(int which, int length);

// One FASTA record; the body wrapped at 60 columns.
QByteArray Record(const QByteArray& header, const QByteArray& bases);

// The three genomes, headers "GenomeA", "GenomeB", "GenomeC".
QByteArray ReferenceFasta(int genomeLength = 20000);

// `count` reads of `length` bases cut from genome `which`, headers "<prefix><n>".
QByteArray Reads(int which, int count, int length, const QByteArray& prefix);

}  // namespace FastaFixtures

#endif
