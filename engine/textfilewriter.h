#ifndef TEXTFILEWRITER_H
#define TEXTFILEWRITER_H

#include <QElapsedTimer>
#include <QFileDevice>
#include <QString>
#include <cstring>
#include <memory>

// Buffered writing of a text file (results, temporary and database files) to an
// open device. Lines reach the disk when the buffer fills and, through FlushIfDue,
// at least every fraction of a second, rather than after every line. A failed
// write is remembered: Ok() stays false from then on, so a full disk can be
// reported instead of a success.
class TextFileWriter {
public:
    explicit TextFileWriter(QFileDevice* device);
    ~TextFileWriter();
    TextFileWriter(const TextFileWriter&) = delete;
    TextFileWriter& operator=(const TextFileWriter&) = delete;

    void Write(const char* text, size_t n) {
        if (n == 0) return;
        if (capacity - used < n) MakeRoom(n);
        std::memcpy(buffer.get() + used, text, n);
        used += n;
    }
    void Write(const QByteArray& text) { Write(text.constData(), size_t(text.size())); }
    void Write(const QString& text) { Write(text.toUtf8()); }
    void WriteChar(char c) {
        if (used == capacity) MakeRoom(1);
        buffer[used++] = c;
    }
    void WriteInt(long long value);
    void WriteReal(double value);
    void EndLine() { WriteChar('\n'); }

    // Hands the buffered bytes to the device; false once any write has failed.
    bool Flush();
    // Flushes when the last flush is older than kFlushIntervalMs.
    void FlushIfDue() {
        if (clock.elapsed() >= kFlushIntervalMs) Flush();
    }
    bool Ok() const { return ok; }

    static constexpr qint64 kFlushIntervalMs = 250;
    static constexpr size_t kBufferSize = 1 << 20;

private:
    void MakeRoom(size_t n);

    QFileDevice* device;
    std::unique_ptr<char[]> buffer;  // not zero-filled: a writer per pass stays cheap
    size_t capacity;
    size_t used = 0;
    bool ok = true;
    QElapsedTimer clock;
};

#endif
