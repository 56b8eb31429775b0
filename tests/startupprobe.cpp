// A Qt generic plugin that tst_startup loads into the real executable through
// QT_QPA_GENERIC_PLUGINS: once the main window shows, it writes the window's title
// and log to the file named by TAVLEN_STARTUP_REPORT and quits through File > Quit.
#include <QAction>
#include <QApplication>
#include <QGenericPlugin>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSaveFile>
#include <QTextEdit>
#include <QTimer>

namespace {

QMainWindow* VisibleMainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<QMainWindow*>(widget);
        if (window && window->isVisible()) return window;
    }
    return nullptr;
}

QAction* MenuCommand(QMainWindow* window, const QString& menu, const QString& command) {
    for (QAction* entry : window->menuBar()->actions()) {
        if (!entry->menu() || entry->text() != menu) continue;
        for (QAction* action : entry->menu()->actions())
            if (action->text() == command) return action;
    }
    return nullptr;
}

class Probe : public QObject {
public:
    Probe() {
        // Timers fire only once the application's event loop runs, after main's set-up.
        connect(&poll, &QTimer::timeout, this, &Probe::Look);
        poll.start(20);
    }

private:
    void Look() {
        QMainWindow* window = VisibleMainWindow();
        if (!window) return;
        poll.stop();
        QJsonObject report;
        report["title"] = window->windowTitle();
        const QList<QTextEdit*> logs = window->findChildren<QTextEdit*>();
        report["logs"] = int(logs.size());
        if (!logs.isEmpty()) report["log"] = logs.first()->toPlainText();
        QAction* quit = MenuCommand(window, "File", "Quit");
        report["quit"] = quit != nullptr;
        // Written whole or not at all: the test waits for the file to appear.
        QSaveFile file(qEnvironmentVariable("TAVLEN_STARTUP_REPORT"));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QJsonDocument(report).toJson());
            file.commit();
        }
        if (quit) {
            quit->trigger();
        } else {
            QCoreApplication::exit(3);
        }
    }

    QTimer poll;
};

}  // namespace

class StartupProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "startupprobe.json")

public:
    QObject* create(const QString&, const QString&) override { return new Probe; }
};

#include "startupprobe.moc"
