#include "textfilewriter.h"

#include <charconv>

#include "realtext.h"

TextFileWriter::TextFileWriter(QFileDevice* device)
    : device(device), buffer(new char[kBufferSize]), capacity(kBufferSize) {
    clock.start();
}

TextFileWriter::~TextFileWriter() = default;

void TextFileWriter::MakeRoom(size_t n) {
    Flush();
    if (capacity < n) {
        buffer.reset(new char[n]);
        capacity = n;
    }
}

bool TextFileWriter::Flush() {
    clock.restart();
    if (used == 0) return ok;
    if (ok) {
        size_t done = 0;
        while (done < used) {
            const qint64 n = device->write(buffer.get() + done, qint64(used - done));
            if (n <= 0) {
                ok = false;
                break;
            }
            done += size_t(n);
        }
        // QFile keeps a buffer of its own; push it to the system now so that errors
        // such as a full disk show here and not only at close.
        if (ok && !device->flush()) ok = false;
    }
    used = 0;
    return ok;
}

void TextFileWriter::WriteInt(long long value) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, value);
    Write(text, size_t(r.ptr - text));
}

void TextFileWriter::WriteReal(double value) {
    char text[RealText::kMaxLength];
    Write(text, size_t(RealText::Format(value, text) - text));
}
