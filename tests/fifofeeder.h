#ifndef FIFOFEEDER_H
#define FIFOFEEDER_H

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Input generated on the fly: a named pipe fed by a thread, so that inputs of
// gigabytes need neither disk space nor the test's memory. `next` fills the next
// chunk and returns false once the input is complete.
class FifoFeeder {
public:
    using Producer = std::function<bool(QByteArray* chunk)>;

    FifoFeeder(const QString& path, Producer next) : path(path), next(std::move(next)) {
        // A reader that stops early must end the feed, not the process.
        std::signal(SIGPIPE, SIG_IGN);
        created = mkfifo(path.toLocal8Bit().constData(), 0600) == 0;
        if (created) worker = std::thread([this] { Run(); });
    }
    ~FifoFeeder() { Finish(); }
    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;

    bool Created() const { return created; }
    // Stops feeding (if the reader never came or stopped early) and waits.
    void Finish() {
        stop = true;
        if (worker.joinable()) worker.join();
    }
    qint64 BytesFed() const { return fed; }
    bool Complete() const { return complete; }

private:
    void Run() {
        const QByteArray name = path.toLocal8Bit();
        int fd = -1;
        // Non-blocking open fails until a reader has opened the pipe.
        while (!stop) {
            fd = open(name.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd < 0) return;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        QByteArray chunk;
        bool more = true;
        while (more && !stop) {
            chunk.resize(0);  // keeps its capacity: no allocation per chunk
            more = next(&chunk);
            const char* p = chunk.constData();
            qsizetype left = chunk.size();
            while (left > 0) {
                const ssize_t n = write(fd, p, size_t(left));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    close(fd);
                    return;
                }
                p += n;
                left -= n;
                fed += n;
            }
        }
        complete = !more;
        close(fd);
    }

    QString path;
    Producer next;
    bool created = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> complete{false};
    std::atomic<qint64> fed{0};
    std::thread worker;
};

#endif
