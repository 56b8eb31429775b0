#ifndef LEADER_H
#define LEADER_H

#include <cmath>

// The best item of one sequence, offered the items' scores in database order: a
// later item must score strictly higher to take the lead (ties keep the earlier
// item), and the margin is the gap to the score the best item displaced (0.0 when
// item 0 stays best), truncated and taken as a magnitude. Kept in a double, so
// gaps of 2^31 and more (long contigs) do not overflow.
struct Leader {
    int best = 0;
    double top = 0.0;
    double previous = 0.0;

    void Offer(int item, double score) {
        if (item == 0) {
            top = score;
        } else if (score > top) {
            previous = top;
            top = score;
            best = item;
        }
    }
    double Margin() const { return std::fabs(std::trunc(top - previous)); }
};

#endif
