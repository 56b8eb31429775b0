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

// A field of the cgroup's memory.stat in bytes; 0 when absent.
qint64 CgroupStat(const char* field) {
    const QByteArray prefix = QByteArray(field) + ' ';
    for (const QByteArray& line : ReadSmallFile("/sys/fs/cgroup/memory.stat").split('\n'))
        if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed().toLongLong();
    return 0;
}

// The cgroup (v2) limit less its current use; -1 without a limit. The use counts
// the page cache of the files read, of which the inactive part is given back on
// demand: a job that reads gigabytes of input must not look short of memory.
qint64 CgroupLeft() {
    bool ok = false;
    const qint64 limit = ReadSmallFile("/sys/fs/cgroup/memory.max").trimmed().toLongLong(&ok);
    if (!ok) return -1;  // "max" or no cgroup v2
    qint64 used = ReadSmallFile("/sys/fs/cgroup/memory.current").trimmed().toLongLong(&ok);
    if (!ok) return -1;
    used = std::max<qint64>(0, used - CgroupStat("inactive_file"));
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
