#ifndef SYSTEMMEMORY_H
#define SYSTEMMEMORY_H

#include <QtGlobal>

// What the system can still give this process. Linux grants large allocations
// and ends the process later when it cannot back them, so a job that would not
// fit must be refused before it starts.
class SystemMemory {
public:
    // MemAvailable of /proc/meminfo, lowered to what a cgroup memory limit leaves;
    // -1 when neither can be read.
    static qint64 AvailableBytes();
};

#endif
