/*
 * Declares the benchmark jobs that main dispatches by name. Each job takes the run's label and the
 * arguments after it, and returns the process exit code. Usage prints a job's argument line and
 * returns 2.
 */
#ifndef BENCH_JOBS_H
#define BENCH_JOBS_H

#include <QStringList>
#include <string>

namespace bench {

int Usage(const char* text);

int ProfileJob(const std::string& label, const QStringList& args);
int ScanJob(const std::string& label, const QStringList& args);
int GroupingJob(const std::string& label, const QStringList& args);
int DatabaseSaveJob(const std::string& label, const QStringList& args);
int DatabaseLoadJob(const std::string& label, const QStringList& args);
int PeakJob(const std::string& label, const QStringList& args);
int ScoringJob(const std::string& label, const QStringList& args);
int BinJob(const std::string& label, const QStringList& args);
int RefineJob(const std::string& label, const QStringList& args);
int NaiveJob(const std::string& label, const QStringList& args);

}  // namespace bench

#endif
