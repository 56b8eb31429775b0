#include <QApplication>

#include "appwiring.h"
#include "mainwindow.h"
#include "processingthread.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    MainWindow window(nullptr);
    ProcessingThread* worker = new ProcessingThread(&window, nullptr);
    RegisterSignalArgumentTypes();
    ConnectWindowAndWorker(&window, worker);
    window.show();
    const int result = app.exec();
    // A job still running must not leave a results or database file half written.
    worker->Shutdown();
    delete worker;
    return result;
}
