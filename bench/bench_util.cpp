/*
 * Measures this process through getrusage and prints RESULT lines. PeakRssMiB and CpuSeconds read
 * fresh counters on each call. Result flushes stdout after every line, so a collector sees each
 * figure as soon as it is printed. FinishJob reports both figures under one label.
 */
#include "bench_util.h"

#include <sys/resource.h>
#include <QFileInfo>

namespace bench {

double PeakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6 +
           double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
}

void Result(const std::string& label, const char* metric, double value) {
    std::printf("RESULT %s.%s %.6g\n", label.c_str(), metric, value);
    std::fflush(stdout);
}

void FinishJob(const std::string& label) {
    Result(label, "peak_rss_mib", PeakRssMiB());
    Result(label, "cpu_s", CpuSeconds());
}

long long FileSize(const QString& name) {
    return QFileInfo(name).size();
}

}  // namespace bench
