#include "textfilereader.h"

#include <QStringDecoder>
#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// An injected read failure (tests only), picked up by readers when they open.
std::mutex faultMutex;
QString faultName;
qint64 faultAfter = -1;

// The length of the UTF-8 sequence that a lead byte begins, as the text stream's
// decoder takes it; 0 for a byte that begins no multi-byte sequence.
size_t SequenceLength(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

}  // namespace

TextFileReader::TextFileReader(size_t blockSize)
    : blockSize(std::max(blockSize, kMinBlockSize)), buffer(this->blockSize) {}

void TextFileReader::InjectReadFailure(const QString& filename, qint64 afterBytes) {
    std::lock_guard<std::mutex> lock(faultMutex);
    faultName = filename;
    faultAfter = filename.isEmpty() ? -1 : afterBytes;
}

QString TextFileReader::Decode(const char* text, qsizetype size) {
    // QString::fromUtf8 would skip a leading U+FEFF as a byte order mark.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(text, size));
}

bool TextFileReader::Open(const QString& filename) {
    Close();
    file.setFileName(filename);
    {
        std::lock_guard<std::mutex> lock(faultMutex);
        failAfter = !faultName.isEmpty() && faultName == filename ? faultAfter : -1;
    }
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
    heldCount = 0;
    bytesRead = 0;
}

qint64 TextFileReader::ReadBlock(char* out, qint64 capacity) {
    if (failAfter >= 0) {
        if (bytesRead >= failAfter) return -1;
        capacity = std::min(capacity, failAfter - bytesRead);
    }
    const qint64 n = file.read(out, capacity);
    if (n > 0) bytesRead += n;
    return n;
}

size_t TextFileReader::HoldIncompleteTail(const char* first, size_t n) {
    // Back over the continuation bytes at the end to the lead byte they follow.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(first);
    size_t lead = n;
    size_t continuations = 0;
    while (lead > 0 && continuations < 3 && (p[lead - 1] & 0xC0) == 0x80) {
        --lead;
        ++continuations;
    }
    if (lead == 0) return 0;
    const size_t length = SequenceLength(p[lead - 1]);
    if (continuations + 1 >= length) return 0;  // complete, or no sequence at all
    heldCount = continuations + 1;
    std::memcpy(held, first + lead - 1, heldCount);
    return heldCount;
}

bool TextFileReader::Refill() {
    if (eof) return false;
    // Keep the unread bytes at the front; grow only when a caller holds a full block.
    if (pos > 0) {
        std::memmove(buffer.data(), buffer.data() + pos, end - pos);
        end -= pos;
        pos = 0;
    }
    if (buffer.size() - end < std::max(blockSize / 2, kMinBlockSize))
        buffer.resize(buffer.size() * 2);
    for (;;) {
        char* first = buffer.data() + end;
        const size_t carried = heldCount;
        std::memcpy(first, held, carried);
        heldCount = 0;
        const qint64 n = ReadBlock(first + carried, qint64(buffer.size() - end - carried));
        if (n < 0) readError = true;
        if (n <= 0) {
            // Bytes still held are a sequence that the end of the file cut short.
            eof = true;
            return false;
        }
        char* last = first + carried + n;
        last -= HoldIncompleteTail(first, size_t(last - first));
        if (atStart && last > first) {
            atStart = false;
            if (last - first >= 3 && std::memcmp(first, "\xEF\xBB\xBF", 3) == 0) first += 3;
        }
        // Text mode drops every CR; the common case holds none.
        char* cr = static_cast<char*>(std::memchr(first, '\r', size_t(last - first)));
        char* out = cr ? std::remove(cr, last, '\r') : last;
        char* const target = buffer.data() + end;
        if (first != target) {
            std::memmove(target, first, size_t(out - first));
            out -= first - target;
        }
        const size_t added = size_t(out - target);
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
