#ifndef FUZZSUPPORT_H
#define FUZZSUPPORT_H

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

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
#define FUZZ_CHECK(condition)                                                             \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

#endif
