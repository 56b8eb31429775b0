#ifndef APPWIRING_H
#define APPWIRING_H

class MainWindow;
class ProcessingThread;

// Registers INT and BOOLEAN under those names, for the queued job and flag signals.
void RegisterSignalArgumentTypes();

// The window's job signals to the worker's slots, the worker's log lines and
// database flag back to the window.
void ConnectWindowAndWorker(MainWindow* window, ProcessingThread* worker);

#endif
