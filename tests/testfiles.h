/*
 * Helpers for tests: write a fixture into a temporary folder, read a file back, and capture a
 * folder tree as relative path to bytes, so that two snapshots compare directly. A file that
 * cannot be opened yields an empty path or empty bytes.
 */
#ifndef TESTFILES_H
#define TESTFILES_H

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

// Small fixture files written by the tests themselves.
inline QString WriteFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content) {
    const QString path = dir.filePath(name);
    QFile file(path);
    // An empty QString tells the caller the file could not be opened.
    if (!file.open(QIODevice::WriteOnly)) return QString();
    file.write(content);
    return path;
}

inline QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return file.readAll();
}

// Every file of a folder (recursively) with its bytes.
inline QMap<QString, QByteArray> Snapshot(const QString& folder) {
    QMap<QString, QByteArray> files;
    // Hidden and System include dot files and special files, and keys relative to the folder let
    // snapshots of different folders compare equal.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), ReadFile(path));
    }
    return files;
}

#endif
