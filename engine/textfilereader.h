#ifndef TEXTFILEREADER_H
#define TEXTFILEREADER_H

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstring>
#include <vector>

// Buffered reading of a text file in fixed blocks, seen the way a text-mode
// QTextStream sees it: every CR byte is dropped (so CR LF reads as LF), a leading
// UTF-8 byte order mark is skipped, and an incomplete UTF-8 sequence at the very
// end of the file is dropped, as the stream's decoder drops it. The scanning loops
// of the FASTA reader work directly on the window [Data(), Data() + Available()).
class TextFileReader {
public:
    // Reads the file in blocks of `blockSize` bytes (at least kMinBlockSize).
    explicit TextFileReader(size_t blockSize = kBlockSize);
    TextFileReader(const TextFileReader&) = delete;
    TextFileReader& operator=(const TextFileReader&) = delete;

    // Opens the file read-only; false when it cannot be opened (a folder included).
    bool Open(const QString& filename);
    void Close();
    bool IsOpen() const { return file.isOpen(); }

    // True when no byte is left, neither buffered nor in the file. May refill.
    bool AtEnd();

    const char* Data() const { return buffer.data() + pos; }
    size_t Available() const { return end - pos; }
    void Consume(size_t n) { pos += n; }
    // Reads the next block behind the buffered bytes; false at the end of the file.
    bool Refill();

    // Reads up to the next LF (consumed, not stored) or the end of the file.
    // Returns false only when nothing at all was left to read.
    bool ReadLine(QByteArray* line);

    // Hands the bytes up to the next `c` to piece(const char*, size_t), one buffered
    // run at a time, and consumes them and the `c`. Returns false if the file ends
    // first.
    template <typename Piece>
    bool ScanTo(char c, Piece&& piece) {
        for (;;) {
            if (Available() == 0 && !Refill()) return false;
            const char* p = Data();
            const size_t available = Available();
            const char* hit = static_cast<const char*>(std::memchr(p, c, available));
            const size_t n = hit ? size_t(hit - p) : available;
            piece(p, n);
            Consume(n + (hit ? 1 : 0));
            if (hit) return true;
        }
    }

    // Consumes bytes up to and including the next `c`; false if the file ends first.
    bool SkipPast(char c);

    // True once any byte of the file has been read, also one that the text view
    // drops (a leading byte order mark, a CR, a cut-short sequence): a file of such
    // bytes alone is not empty, though it holds no text.
    bool ReadAnyByte() const { return bytesRead > 0; }

    // Decodes bytes of a line read here as the text stream decodes them inside a
    // file: a U+FEFF at the start of the bytes stays (the stream drops a byte order
    // mark only at the start of the file, which the reader has skipped already), and
    // invalid bytes become U+FFFD just as QString::fromUtf8 makes them.
    static QString Decode(const char* text, qsizetype size);
    static QString Decode(const QByteArray& text) { return Decode(text.constData(), text.size()); }

    // True when a read of the file failed (as opposed to reaching its end).
    bool HasError() const { return readError; }
    // The "ERROR: " text for such a failure.
    static QString FailureMessage(const QString& filename) {
        return QStringLiteral("ERROR: Could not read file: ") + filename;
    }

    // For tests: readers that open `filename` (compared as given) fail with a read
    // error once `afterBytes` bytes of it have been read, as on an I/O error part
    // way through. An empty name ends the injection.
    static void InjectReadFailure(const QString& filename, qint64 afterBytes);

    static constexpr size_t kBlockSize = 1 << 16;
    // Room for the bytes of a UTF-8 sequence held back from a block, and one more.
    static constexpr size_t kMinBlockSize = 4;

private:
    qint64 ReadBlock(char* out, qint64 capacity);
    size_t HoldIncompleteTail(const char* first, size_t n);

    QFile file;
    size_t blockSize;
    std::vector<char> buffer;
    size_t pos = 0;
    size_t end = 0;
    bool eof = false;
    bool readError = false;
    bool atStart = true;
    // Bytes at the end of the last block that begin a UTF-8 sequence the block cut
    // short: they join the next block, or are dropped if the file ends there.
    char held[3] = {};
    size_t heldCount = 0;
    qint64 bytesRead = 0;
    qint64 failAfter = -1;  // injected read failure, -1 for none
};

#endif
