#include "systemmemory.h"

#include <QByteArray>
#include <QFile>
#include <algorithm>

namespace {

QByteArray ReadSmallFile(const char* path) {
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return file.read(1 << 16);
}

qint64 MemAvailable() {
    for (const QByteArray& line : ReadSmallFile("/proc/meminfo").split('\n')) {
        if (!line.startsWith("MemAvailable:")) continue;
        bool ok = false;
        const qint64 kib = line.mid(13).trimmed().split(' ').value(0).toLongLong(&ok);
        return ok ? kib * 1024 : -1;
    }
    return -1;
}

// The cgroup (v2) limit less its current use; -1 without a limit.
qint64 CgroupLeft() {
    bool ok = false;
    const qint64 limit = ReadSmallFile("/sys/fs/cgroup/memory.max").trimmed().toLongLong(&ok);
    if (!ok) return -1;  // "max" or no cgroup v2
    const qint64 used = ReadSmallFile("/sys/fs/cgroup/memory.current").trimmed().toLongLong(&ok);
    if (!ok) return -1;
    return limit > used ? limit - used : 0;
}

}  // namespace

qint64 SystemMemory::AvailableBytes() {
    const qint64 available = MemAvailable();
    const qint64 left = CgroupLeft();
    if (available < 0) return left;
    if (left < 0) return available;
    return std::min(available, left);
}
