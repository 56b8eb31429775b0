// tavlen_bench JOB LABEL ARGS...: one job per process, so that each job's peak
// memory is its own.
#include <QCoreApplication>
#include <cstdio>
#include <cstring>

#include "jobs.h"

namespace bench {

// Returns 2 so a job can return Usage(...) directly as its exit code, the same code main uses for
// a bad command line.
int Usage(const char* text) {
    std::fprintf(stderr, "usage: tavlen_bench %s\n", text);
    return 2;
}

}  // namespace bench

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A job's name paired with the function that runs it.
    struct Job {
        const char* name;
        int (*run)(const std::string&, const QStringList&);
    };
    const Job jobs[] = {
        {"profile", bench::ProfileJob},     {"scan", bench::ScanJob},
        {"grouping", bench::GroupingJob},   {"dbsave", bench::DatabaseSaveJob},
        {"dbload", bench::DatabaseLoadJob}, {"peak", bench::PeakJob},
        {"scoring", bench::ScoringJob},     {"bin", bench::BinJob},
        {"refine", bench::RefineJob},       {"naive", bench::NaiveJob},
    };
    // Needs at least JOB and LABEL; the arguments from argv[3] onward go to the job.
    if (argc >= 3) {
        QStringList args;
        for (int i = 3; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
        for (const Job& job : jobs) {
            // The first matching name runs, and its return value is the exit code.
            if (std::strcmp(argv[1], job.name) == 0) return job.run(argv[2], args);
        }
    }
    // Reached for a short command line or an unknown job name.
    std::fprintf(stderr, "usage: tavlen_bench JOB LABEL ARGS...; jobs:");
    for (const Job& job : jobs) std::fprintf(stderr, " %s", job.name);
    std::fprintf(stderr, "\n");
    return 2;
}
