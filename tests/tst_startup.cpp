#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "testfiles.h"

namespace {

// Built by CMake: the application and the probe plugin that startupprobe.cpp makes.
const char kExecutable[] = TAVLEN_EXECUTABLE;
const char kProbe[] = TAVLEN_STARTUP_PROBE;

// The offscreen platform says this of every window it shows.
const char kPlatformNote[] = "qt-warning: This plugin does not support propagateSizeHints()";

// Qt's debug and info messages and the platform's note are the only stderr lines a
// sound run may print; warnings (a connection by name that found no slot, a thread
// destroyed while running), sanitizer reports and anything else count as faults.
QStringList Faults(const QByteArray& errors) {
    QStringList faults;
    for (const QString& line : QString::fromLocal8Bit(errors).split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith("qt-debug: ") || line.startsWith("qt-info: ")) continue;
        if (line != kPlatformNote) faults << line;
    }
    return faults;
}

}  // namespace

// The built executable as a user starts it: no arguments, the offscreen platform.
class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void startsAndQuits();
};

void TestStartup::startsAndQuits() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString report = dir.filePath("report.json");
    const QString runtime = dir.filePath("runtime");
    QVERIFY(QDir().mkdir(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QDir plugins = QFileInfo(kProbe).dir();  // .../generic/
    QVERIFY(plugins.cdUp());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_PLUGIN_PATH", plugins.absolutePath());
    env.insert("QT_QPA_GENERIC_PLUGINS", "tavlenstartupprobe");
    env.insert("TAVLEN_STARTUP_REPORT", report);
    env.insert("QT_MESSAGE_PATTERN", "qt-%{type}: %{message}");
    env.insert("XDG_RUNTIME_DIR", runtime);
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(kExecutable, QStringList());
    QVERIFY2(app.waitForStarted(), qPrintable(app.errorString()));

    // Generous limits: sanitizer builds start and end slowly.
    const bool settled = QTest::qWaitFor(
        [&] { return QFile::exists(report) || app.state() == QProcess::NotRunning; }, 120000);
    const bool reported = settled && QFile::exists(report);
    const bool ended = app.waitForFinished(60000);
    if (!ended) {
        app.kill();
        app.waitForFinished();
    }
    const QByteArray errors = app.readAllStandardError();
    QVERIFY2(reported, errors.constData());
    QVERIFY2(ended, "still running a minute after File > Quit");
    const QStringList faults = Faults(errors);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);

    const QJsonObject window = QJsonDocument::fromJson(ReadFile(report)).object();
    QCOMPARE(window["title"].toString(), "Tavlen");
    QCOMPARE(window["logs"].toInt(), 1);
    QCOMPARE(window["log"].toString(), "> Select/create database to begin processing.");
    QVERIFY(window["quit"].toBool());
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
