/*
 * Loads, saves, creates and extends the classifier database held in `items`, reporting progress
 * and errors through the AlertStatus and AlertUser signals. ReadDatabase checks the word-length
 * header and hands the rest of the file to LoadItems, which splits each line into a name and its
 * 4^k values; every load failure goes through Refuse, so no partial database is left valid.
 * CreateDatabase and AddItems run the profiler over FASTA inputs through ProfileInputs, then write
 * the header and items with WriteHeader and WriteItem into a QSaveFile, preferring an atomic
 * replace over writing in place. The atomic stop flag is checked before each load, create or add
 * and before each loaded line, and the constructor hands it to the profiler.
 */
#include "classifierdatabase.h"

#include <QByteArray>
#include <QFileInfo>
#include <QSaveFile>
#include <new>
#include <vector>

#include "realtext.h"
#include "textfilereader.h"
#include "textfilewriter.h"

namespace {

// Written without the ':' that follows it; ReadDatabase compares it against the part of the first
// line before ':'.
const char kWordLengthField[] = "%WORD_LENGTH";

// Failed: neither way opened. Atomic: writes go to a temporary file that commit renames over the
// target. InPlace: writes go straight into the target, so a failure can leave it cut short.
enum class Replace { Failed, Atomic, InPlace };

// Opens `file` to replace its target through a temporary file beside it; where the
// folder refuses that file, to write the target in place (Qt's direct-write
// fallback), as a file the user may write in a folder they may not.
Replace OpenForReplace(QSaveFile* file) {
    // Fallback off first, so a temporary file beside the target is tried before any write straight
    // into the target.
    file->setDirectWriteFallback(false);
    if (file->open(QIODevice::WriteOnly | QIODevice::Text)) return Replace::Atomic;
    file->setDirectWriteFallback(true);
    if (file->open(QIODevice::WriteOnly | QIODevice::Text)) return Replace::InPlace;
    return Replace::Failed;
}

// Whether `name` is a file that could be written in place, found without changing it.
bool CanWriteInPlace(const QString& name) {
    // False for a missing name or a folder, so only an existing file is ever reported writable in
    // place.
    if (!QFileInfo(name).isFile()) return false;
    QFile probe(name);
    // Append mode opens for writing without truncating, so the probe leaves the contents as they
    // were; the file closes when `probe` goes out of scope.
    return probe.open(QIODevice::WriteOnly | QIODevice::Append);
}

// Only in-place writing can damage the old file; in atomic mode the uncommitted temporary file is
// discarded and the target is untouched.
QString WriteFailedMessage(Replace mode) {
    return mode == Replace::InPlace
               ? QStringLiteral(
                     "ERROR: Could not write database file. Its folder allows no "
                     "safe replace, so it was written in place and may be incomplete.")
               : QStringLiteral(
                     "ERROR: Could not write database file. It was left as it was "
                     "before the save.");
}

QString ProfilingStatus(int file, int files) {
    return QString::asprintf("Profiling sequences from file %lu of %d...", (unsigned long)file,
                             files);
}

QString AddingStatus(int file, int files) {
    return QString::asprintf("Adding sequences from file %d of %d...", file, files);
}

}  // namespace

ClassifierDatabase::ClassifierDatabase() : QObject(nullptr) {
    // Passes the profiler the address of the flag that RequestStop sets.
    profiler.WatchStop(&stopRequested);
}

// Leaves no items and an invalid database; an empty message clears the status line without
// alerting the user, as a stop does.
void ClassifierDatabase::Refuse(const QString& message) {
    items.clear();
    valid = false;
    emit AlertStatus(QString());
    if (!message.isEmpty()) emit AlertUser(message);
}

void ClassifierDatabase::ReadDatabase(const QString& name) {
    if (StopRequested()) return;
    TextFileReader reader;
    // On open failure the current items are kept, only marked invalid.
    if (!reader.Open(name)) {
        valid = false;
        emit AlertUser(QStringLiteral("ERROR: Could not open database file for reading."));
        return;
    }
    items.clear();
    valid = false;

    QByteArray line;
    reader.ReadLine(&line);
    const QStringList fields =
        TextFileReader::Decode(line).split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (fields.size() != 2 || fields[0] != QLatin1String(kWordLengthField)) {
        emit AlertUser(
            QStringLiteral("ERROR: Problem reading database. Database missing word length field."));
        return;
    }
    // toInt gives 0 for text that is no number, which falls below kMinWordLength and is refused
    // like any out-of-range length.
    const int k = fields[1].toInt();
    if (k < kMinWordLength || k > kMaxWordLength) {
        emit AlertUser(QStringLiteral("ERROR: Problem reading database. Word length %1 is not "
                                      "supported (%2 to %3).")
                           .arg(fields[1])
                           .arg(kMinWordLength)
                           .arg(kMaxWordLength));
        return;
    }
    // Set before the items load, so a refused load still leaves the new length and name in place.
    wordLength = k;
    filename = name;

    if (!LoadItems(&reader, k)) return;
    valid = true;
    emit AlertStatus(QString());
    emit AlertUser(
        QString::asprintf("Database loaded successfully!  (%d items).", int(items.size())));
}

bool ClassifierDatabase::LoadItems(TextFileReader* reader, int k) {
    // 4^k values per line, e.g. k = 4 gives 256; the shift stays in range because k was checked
    // against kMaxWordLength.
    const qsizetype values = qsizetype(1) << (2 * k);
    std::vector<qsizetype> colons;
    QByteArray line;
    unsigned long count = 0;
    try {
        while (reader->ReadLine(&line)) {
            if (StopRequested()) {
                Refuse(QString());  // no half-loaded database, and nothing to say
                return false;
            }
            emit AlertStatus(QString::asprintf("Loading item %lu of database...", count));
            colons.clear();
            const char* text = line.constData();
            for (qsizetype i = 0; i < line.size(); ++i) {
                if (text[i] == ':') colons.push_back(i);
            }
            // The last 4^k fields are the values; all before them is the name, which
            // may hold ':' itself.
            if (qsizetype(colons.size()) < values) {
                Refuse(
                    QString::asprintf("ERROR: Problem reading database. Line %lu holds %d "
                                      "values instead of %lld.",
                                      count + 2, int(colons.size()), (long long)values));
                return false;
            }
            // With k = 2 (16 values) and the name "a:b", the line has 17 colons; first = 1 and the
            // name is the text before colons[1].
            const size_t first = colons.size() - size_t(values);
            DatabaseItem item;
            item.name = TextFileReader::Decode(text, colons[first]);
            item.vector.resize(values);
            double* out = item.vector.data();
            for (size_t c = first; c < colons.size(); ++c) {
                const char* begin = text + colons[c] + 1;
                // The last value runs to the end of the line, having no ':' after it.
                const char* end = c + 1 < colons.size() ? text + colons[c + 1] : text + line.size();
                *out++ = RealText::Parse(begin, end);
            }
            items.append(std::move(item));
            ++count;
        }
    } catch (const std::bad_alloc&) {
        // The resize and append above can throw when the vectors outgrow memory.
        Refuse(QStringLiteral("ERROR: Problem reading database. Not enough memory to load it."));
        return false;
    }
    // ReadLine returning false ends the loop on end of file and on error alike; HasError tells
    // them apart.
    if (reader->HasError()) {
        Refuse(QStringLiteral("ERROR: Problem reading database. The file could not be read."));
        return false;
    }
    return true;
}

void ClassifierDatabase::WriteHeader(TextFileWriter* writer, int k) {
    writer->Write(kWordLengthField, sizeof kWordLengthField - 1);
    writer->WriteChar(':');
    writer->WriteInt(k);
    writer->EndLine();
}

void ClassifierDatabase::WriteItem(TextFileWriter* writer, const DatabaseItem& item) {
    writer->Write(item.name);
    for (const double value : item.vector) {
        writer->WriteChar(':');
        writer->WriteReal(value);
    }
    writer->EndLine();
}

bool ClassifierDatabase::SaveDatabase() {
    emit AlertUser(QStringLiteral("Saving updated database..."));
    QSaveFile file(filename);
    // An empty name is never opened, so a database never read or created reports that it cannot be
    // updated.
    const Replace mode = filename.isEmpty() ? Replace::Failed : OpenForReplace(&file);
    if (mode == Replace::Failed) {
        emit AlertUser(CannotUpdateMessage());
        return false;
    }
    TextFileWriter writer(&file);
    WriteHeader(&writer, wordLength);
    for (const DatabaseItem& item : items) WriteItem(&writer, item);
    // commit is reached only after a successful flush; an uncommitted atomic save leaves the
    // target file as it was.
    if (!writer.Flush() || !file.commit()) {
        emit AlertUser(WriteFailedMessage(mode));
        return false;
    }
    emit AlertUser(QStringLiteral("Database successfully updated."));
    return true;
}

bool ClassifierDatabase::CanSave() const {
    if (filename.isEmpty()) return false;
    QSaveFile probe(filename);
    // Fallback off, so open succeeds only if a temporary file can be made beside the target.
    probe.setDirectWriteFallback(false);
    // Never committed: the temporary file goes with the probe.
    if (probe.open(QIODevice::WriteOnly | QIODevice::Text)) return true;
    // Falls back to the in-place test, matching what OpenForReplace tries second.
    return CanWriteInPlace(filename);
}

QString ClassifierDatabase::CannotUpdateMessage() {
    return QStringLiteral("ERROR: Could not open database file for updating.");
}

bool ClassifierDatabase::ProfileInputs(const QStringList& inFilenames, int k,
                                       QString (*status)(int file, int files),
                                       QList<DatabaseItem>* items) {
    // Items from every file accumulate in `items`; the first file the profiler does not finish
    // ends the loop with false, after its message is shown.
    const int files = int(inFilenames.size());
    for (int i = 0; i < files; ++i) {
        // status receives the one-based file number, e.g. "Profiling sequences from file 1 of
        // 3...".
        emit AlertStatus(status(i + 1, files));
        bool finished = true;
        const QString text = profiler.ProfileFastaFile(inFilenames[i], k, items, &finished);
        if (!finished) {
            emit AlertStatus(QString());
            if (!text.isEmpty()) emit AlertUser(text);
            return false;
        }
        if (!text.isEmpty()) emit AlertUser(text);
    }
    return true;
}

void ClassifierDatabase::CreateDatabase(const QStringList& inFilenames, const QString& outFilename,
                                        int k) {
    if (StopRequested()) return;
    // Where the file must be written in place, it is opened only once every input
    // has been read: it may be one of them.
    QSaveFile file(outFilename);
    bool opened = false;
    bool inPlace = false;
    // An empty name or an out-of-range k leaves opened false and refuses before any input is read.
    if (!outFilename.isEmpty() && k >= kMinWordLength && k <= kMaxWordLength) {
        file.setDirectWriteFallback(false);
        opened = file.open(QIODevice::WriteOnly | QIODevice::Text);
        // When no temporary file can be made, only checks that the target can be written in place,
        // without opening it yet.
        if (!opened) opened = inPlace = CanWriteInPlace(outFilename);
    }
    if (!opened) {
        emit AlertUser(QStringLiteral("ERROR: Could not open file to create database."));
        return;
    }

    // The new items replace the database only once its file is complete, so that a
    // failed create leaves both the database and the old file as they were.
    QList<DatabaseItem> created;
    if (!ProfileInputs(inFilenames, k, ProfilingStatus, &created)) {
        // A stop ends quietly; other failures have already shown the profiler's message and add
        // this one.
        if (!StopRequested())
            emit AlertUser(QStringLiteral("ERROR: The database was not created."));
        return;
    }
    // An atomic file is already open from the check above.
    Replace mode = Replace::Atomic;
    // Tries the atomic replace again before writing in place, so mode ends as Atomic, InPlace or
    // Failed.
    if (inPlace) mode = OpenForReplace(&file);
    if (mode == Replace::Failed) {
        emit AlertStatus(QString());
        emit AlertUser(QStringLiteral("ERROR: Could not open file to create database."));
        return;
    }
    TextFileWriter writer(&file);
    WriteHeader(&writer, k);
    const int total = int(created.size());
    for (int a = 0; a < total; ++a) {
        emit AlertStatus(QString::asprintf("Writing database vector %lu of %d...",
                                           (unsigned long)(a + 1), total));
        WriteItem(&writer, created[a]);
    }
    if (!writer.Flush() || !file.commit()) {
        emit AlertStatus(QString());
        // Only an in-place write can have altered the old file; otherwise it was never touched.
        emit AlertUser(mode == Replace::InPlace
                           ? WriteFailedMessage(mode)
                           : QStringLiteral("ERROR: Could not write database file. The database "
                                            "was not created."));
        return;
    }
    // wordLength and filename change only here, together with the items, after a successful
    // commit.
    items = std::move(created);
    valid = true;
    wordLength = k;
    filename = outFilename;
    emit AlertUser(QString::asprintf("Database successfully created (%d items).", total));
    emit AlertStatus(QString());
}

void ClassifierDatabase::AddItems(const QStringList& inFilenames) {
    if (StopRequested()) return;
    emit AlertUser(QStringLiteral("Adding new items to the database..."));
    QList<DatabaseItem> added;
    // Profiled with the loaded database's word length, so new vectors match the existing ones.
    if (!ProfileInputs(inFilenames, wordLength, AddingStatus, &added)) {
        if (!StopRequested())
            emit AlertUser(
                QStringLiteral("ERROR: No items were added. The database file is as it was."));
        return;
    }
    // Added items join the in-memory database before the save and stay there even when
    // SaveDatabase fails.
    items.append(added);
    emit AlertStatus(QString());
    emit AlertUser(QString::asprintf("Added %d items to the database.", int(added.size())));
    SaveDatabase();
}

void ClassifierDatabase::UpdateItemVector(int index, double* counts) {
    // Also rejects wordLength -1, the value before any load or create, which would make the shift
    // below undefined.
    if (wordLength < kMinWordLength || wordLength > kMaxWordLength) return;
    // n = 4^k counts, e.g. 256 for k = 4.
    const int n = 1 << (2 * wordLength);
    profiler.ComputeProfile(counts, n, wordLength);
    // The profile is computed into `counts` before the index is checked, so the caller's buffer
    // changes either way.
    if (index < 0 || index >= items.size()) return;
    QList<double>& vector = items[index].vector;
    // Copies at most as many values as the item's vector holds.
    const qsizetype m = std::min<qsizetype>(n, vector.size());
    std::copy(counts, counts + m, vector.data());
}
