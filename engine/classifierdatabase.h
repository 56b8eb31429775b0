#ifndef CLASSIFIERDATABASE_H
#define CLASSIFIERDATABASE_H

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>

#include "databaseitem.h"
#include "profiler.h"

class TextFileWriter;

// The classifier database: named profile vectors of one word length, and its file.
//
// File: a first line "%WORD_LENGTH:<k>", then one line per item: its name, then
// each of its 4^k values preceded by ':'. A name may itself hold ':'; the last 4^k
// fields of a line are its values. Files are replaced atomically, so that a
// failed save leaves the old file whole; where the folder allows no temporary
// file beside it (a folder the user may not write), the file is written in place.
class ClassifierDatabase : public QObject {
    Q_OBJECT

public:
    // Word lengths accepted from a file: 4^12 values make an item line of about
    // 150 MB and an item of 128 MiB, beyond any useful database.
    static constexpr int kMinWordLength = 2;
    static constexpr int kMaxWordLength = Profiler::kMaxWordLength;

    ClassifierDatabase();

    bool IsValid() const { return valid; }
    int GetWordLength() const { return wordLength; }
    const QString& GetFilename() const { return filename; }

    // Loads the file; the outcome is IsValid(). Refuses files whose lines do not
    // hold 4^k values or whose word length is outside [kMinWordLength, kMaxWordLength].
    void ReadDatabase(const QString& filename);
    // Writes the database under its file name; false when that failed.
    bool SaveDatabase();
    // Whether SaveDatabase could open its file, found without changing it: the
    // atomic replace (probed with a temporary file beside it, removed again) or,
    // where the folder refuses that file, writing the file in place.
    bool CanSave() const;
    // What SaveDatabase reports when it cannot open its file.
    static QString CannotUpdateMessage();

    // Profiles the FASTA files (one item per record) and writes a new database file.
    // When the file cannot be written, or an input cannot be read to its end, the
    // database and the old file stay as they were.
    void CreateDatabase(const QStringList& inFilenames, const QString& outFilename, int wordLength);
    // Appends one item per record of the files and saves the database. An input
    // that cannot be read to its end adds nothing and leaves the file as it was.
    void AddItems(const QStringList& inFilenames);
    // Turns the 4^k word counts at `counts` into a profile (in place) and makes it
    // the vector of item `index`.
    void UpdateItemVector(int index, double* counts);

    // May be called from any thread: a running load, create or add ends before its
    // next line or record, leaving the database file as it was and no half-loaded
    // database; every later load, create or add does nothing.
    void RequestStop() { stopRequested.store(true, std::memory_order_relaxed); }
    bool StopRequested() const { return stopRequested.load(std::memory_order_relaxed); }

    // In database order; an item's position is its index everywhere.
    QList<DatabaseItem> items;

signals:
    void AlertUser(QString message);
    void AlertStatus(QString status);

private:
    bool LoadItems(class TextFileReader* reader, int k);
    bool ProfileInputs(const QStringList& inFilenames, int k,
                       QString (*status)(int file, int files), QList<DatabaseItem>* items);
    void Refuse(const QString& message);
    static void WriteHeader(TextFileWriter* writer, int k);
    static void WriteItem(TextFileWriter* writer, const DatabaseItem& item);

    QString filename;
    bool valid = false;
    int wordLength = -1;
    Profiler profiler;
    std::atomic<bool> stopRequested{false};
};

#endif
