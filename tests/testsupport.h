#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <sys/resource.h>

#include <QFile>
#include <QObject>
#include <QStringList>
#include <csignal>
#include <cstring>
#include <functional>

// Both signals of one or more senders in the order emitted: "U:" log lines, "S:"
// status texts. A hook sees every status text first, so that a test can change
// the files while a job runs.
class MessageLog {
public:
    MessageLog() = default;
    template <typename Sender>
    explicit MessageLog(Sender* sender) {
        Watch(sender);
    }
    template <typename Sender>
    void Watch(Sender* sender) {
        QObject::connect(sender, &Sender::AlertUser, &context,
                         [this](const QString& m) { lines << QStringLiteral("U:") + m; });
        QObject::connect(sender, &Sender::AlertStatus, &context, [this](const QString& s) {
            lines << QStringLiteral("S:") + s;
            if (hook) hook(s);
        });
    }
    QStringList User() const { return Filter(QStringLiteral("U:")); }
    QStringList Status() const { return Filter(QStringLiteral("S:")); }
    int FirstError() const {
        const QStringList user = User();
        for (int i = 0; i < user.size(); ++i)
            if (user[i].startsWith(QLatin1String("ERROR: "))) return i;
        return -1;
    }
    QStringList lines;
    std::function<void(const QString&)> hook;

private:
    QStringList Filter(const QString& prefix) const {
        QStringList out;
        for (const QString& l : lines)
            if (l.startsWith(prefix)) out << l.mid(2);
        return out;
    }
    QObject context;
};

// A full disk: the file-size limit of the process, with SIGXFSZ ignored so that
// writes fail with EFBIG instead of ending the test. Restored on leaving the scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved{};
    void (*savedHandler)(int) = SIG_DFL;
};

// Sanitizer builds keep freed memory in quarantine: peak memory says nothing there.
#if defined(__SANITIZE_ADDRESS__)
#define TAVLEN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVLEN_ASAN 1
#endif
#endif

// A field of /proc/self/status in KiB (VmHWM: peak resident memory), and a reset
// of that peak to the current size (clear_refs 5).
inline qint64 StatusKb(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ')[0].toLongLong();
    return -1;
}
inline bool ResetPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

#endif
