#ifndef UNPRIVILEGED_H
#define UNPRIVILEGED_H

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Root writes any file into any folder. Tests of what a user may not write run, as
// root, again in a copy of the suite under this user.
constexpr uid_t kNobody = 65534;

// Runs the current test function with its current data row in a copy of this suite
// under kNobody, with `environment` added to this process's; true when that row
// passed there. The copy runs from a folder of its own, since the build folder may
// be closed to other users, and gets one it may write as its TMPDIR. `output`
// receives what it printed.
inline bool PassesAsNobody(const QProcessEnvironment& environment, QByteArray* output) {
    QTemporaryDir bin, temp;
    const QString program =
        bin.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    if (!QFile::copy(QCoreApplication::applicationFilePath(), program)) return false;
    if (::chmod(QFile::encodeName(bin.path()).constData(), 0755) != 0) return false;
    if (::chown(QFile::encodeName(temp.path()).constData(), kNobody, kNobody) != 0) return false;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(environment);
    env.insert(QStringLiteral("TMPDIR"), temp.path());
    QProcess child;
    child.setWorkingDirectory(bin.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.setChildProcessModifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(97);
    });
    const QByteArray function = QTest::currentTestFunction();
    const QByteArray tag = QTest::currentDataTag();
    child.start(program, {QString::fromUtf8(function + ':' + tag)});
    const bool finished = child.waitForFinished(120000);
    *output = child.readAll();
    if (!finished || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return false;
    // Not skipped: the row itself passed.
    for (const QByteArray& line : output->split('\n'))
        if (line.startsWith("PASS   : ") && line.endsWith("::" + function + '(' + tag + ')'))
            return true;
    return false;
}

#endif
