#include "textfilereader.h"

#include <algorithm>
#include <cstring>

TextFileReader::TextFileReader() : buffer(kBlockSize) {}

bool TextFileReader::Open(const QString& filename) {
    Close();
    file.setFileName(filename);
    // Unbuffered: we keep our own block buffer, so QFile need not keep a second one.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return false;
    return true;
}

void TextFileReader::Close() {
    if (file.isOpen()) file.close();
    pos = end = 0;
    eof = false;
    readError = false;
    atStart = true;
}

bool TextFileReader::Refill() {
    if (eof) return false;
    // Keep the unread bytes at the front; grow only when a caller holds a full block.
    if (pos > 0) {
        std::memmove(buffer.data(), buffer.data() + pos, end - pos);
        end -= pos;
        pos = 0;
    }
    if (buffer.size() - end < kBlockSize / 2) buffer.resize(buffer.size() * 2);
    for (;;) {
        const qint64 n = file.read(buffer.data() + end, qint64(buffer.size() - end));
        if (n < 0) readError = true;
        if (n <= 0) {
            eof = true;
            return false;
        }
        char* first = buffer.data() + end;
        char* last = first + n;
        if (atStart) {
            atStart = false;
            if (n >= 3 && std::memcmp(first, "\xEF\xBB\xBF", 3) == 0) first += 3;
        }
        // Text mode drops every CR; the common case holds none.
        char* cr = static_cast<char*>(std::memchr(first, '\r', size_t(last - first)));
        char* out = first;
        if (cr) {
            out = std::remove(cr, last, '\r');
        } else {
            out = last;
        }
        if (first != buffer.data() + end) {
            std::memmove(buffer.data() + end, first, size_t(out - first));
            out -= first - (buffer.data() + end);
        }
        const size_t added = size_t(out - (buffer.data() + end));
        end += added;
        if (added > 0) return true;
    }
}

bool TextFileReader::AtEnd() {
    return pos == end && !Refill();
}

bool TextFileReader::ReadLine(QByteArray* line) {
    line->resize(0);  // keeps the buffer: no allocation per line
    if (AtEnd()) return false;
    for (;;) {
        const char* p = Data();
        const size_t n = Available();
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
        if (nl) {
            line->append(p, qsizetype(nl - p));
            Consume(size_t(nl - p) + 1);
            return true;
        }
        line->append(p, qsizetype(n));
        Consume(n);
        if (!Refill()) return true;
    }
}

bool TextFileReader::SkipPast(char c) {
    return ScanTo(c, [](const char*, size_t) {});
}
