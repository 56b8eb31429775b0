#ifndef FUZZSUPPORT_H
#define FUZZSUPPORT_H

#include <unistd.h>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>

// A folder of this process under /dev/shm (memory, not disk), removed at exit.
inline const QString& WorkDir() {
    static const QString dir = [] {
        std::string pattern = "/dev/shm/tavlen-fuzz-XXXXXX";
        if (access("/dev/shm", W_OK) != 0) pattern = "/tmp/tavlen-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        const QString path = QString::fromStdString(pattern);
        static QString removeAtExit;
        removeAtExit = path;
        std::atexit([] { QDir(removeAtExit).removeRecursively(); });
        return path;
    }();
    return dir;
}

// The bytes of a UTF-8 sequence that the end of the text cuts short (a lead byte
// C2-F4 and fewer continuation bytes than it needs): the decoder drops them.
inline qsizetype CutShortTail(const QByteArray& text) {
    qsizetype lead = text.size();
    while (lead > 0 && text.size() - lead < 3 && (uchar(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return 0;
    const uchar c = uchar(text[lead - 1]);
    const qsizetype need = c >= 0xC2 && c <= 0xDF   ? 2
                           : c >= 0xE0 && c <= 0xEF ? 3
                           : c >= 0xF0 && c <= 0xF4 ? 4
                                                    : 0;
    const qsizetype have = text.size() - lead + 1;
    return need > have ? have : 0;
}

inline QString WorkPath(const char* name) {
    return WorkDir() + QLatin1Char('/') + QLatin1String(name);
}

inline void WriteBytes(const QString& path, const char* data, size_t size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data, qint64(size)) != qint64(size))
        std::abort();
}

inline QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return file.readAll();
}

// A wrong outcome is a finding like a crash: print it and abort, so that libFuzzer
// keeps the input.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

#endif
