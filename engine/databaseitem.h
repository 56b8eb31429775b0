#ifndef DATABASEITEM_H
#define DATABASEITEM_H

#include <QList>
#include <QString>
#include <cstdint>

// A named profile vector. While a sequence is binned the same record holds the
// sequence's header and base count, with an empty vector.
struct DatabaseItem {
    QString name;
    QList<double> vector;  // 4^k profile values in word-index order
    uint32_t length = 0;   // bases taken into words: N when N >= k, else 0
};

#endif
