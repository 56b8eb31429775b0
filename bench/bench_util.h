#ifndef BENCH_UTIL_H
#define BENCH_UTIL_H

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdio>
#include <string>

// Helpers shared by the benchmark jobs. Every job prints readable lines and, for
// run.sh to collect, lines "RESULT <label>.<metric> <value>".
namespace bench {

class Stopwatch {
public:
    Stopwatch() : start(std::chrono::steady_clock::now()) {}
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    std::chrono::steady_clock::time_point start;
};

// Peak resident memory of this process so far (getrusage ru_maxrss), in MiB.
double PeakRssMiB();
// User plus system CPU seconds of this process so far.
double CpuSeconds();

void Result(const std::string& label, const char* metric, double value);
// Prints the peak memory and CPU time of the job as results of `label`.
void FinishJob(const std::string& label);

// Forwards "ERROR: " messages of an engine object to stderr and counts them, so a
// job that silently failed cannot report a figure.
class ErrorWatch {
public:
    template <class T>
    void Watch(T* object) {
        QObject::connect(object, &T::AlertUser, [this](const QString& message) {
            if (message.startsWith(QLatin1String("ERROR"))) {
                std::fprintf(stderr, "engine: %s\n", qPrintable(message));
                ++errors;
            }
        });
    }
    int errors = 0;
};

long long FileSize(const QString& name);

// Double multiply-add peak of one core (separate multiply and add, as the engine
// builds without fused multiply-add), in multiply-adds per second.
double ScalarPeak();
// The same with 256-bit and 512-bit vectors; 0 when the unit is missing.
double Avx2Peak();
double Avx512Peak();

}  // namespace bench

#endif
