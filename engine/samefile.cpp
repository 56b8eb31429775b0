/*
 * Stats both paths and compares their device and inode numbers; a failed stat on either path gives
 * false.
 */
#include "samefile.h"

#include <sys/stat.h>

#include <QFile>

bool IsSameFile(const QString& a, const QString& b) {
    struct stat first, second;
    if (::stat(QFile::encodeName(a).constData(), &first) != 0) return false;
    if (::stat(QFile::encodeName(b).constData(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}
