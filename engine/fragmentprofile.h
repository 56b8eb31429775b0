#ifndef FRAGMENTPROFILE_H
#define FRAGMENTPROFILE_H

#include <QList>

// The words of one sequence: ascending word indices and their counts (both strands).
struct FragmentProfile {
    QList<int> indices;
    QList<int> counts;
};

#endif
