#ifndef SAMEFILE_H
#define SAMEFILE_H

#include <QString>

// Whether two paths name one file on disk: symlinks, "." and ".." and hard links
// all resolve. False when either path names no existing file.
bool IsSameFile(const QString& a, const QString& b);

#endif
