#ifndef MESSAGERECORDER_H
#define MESSAGERECORDER_H

#include <QObject>
#include <QString>
#include <QStringList>

#include "tavlentypes.h"

// Stands in for the main window as the receiver of the worker side's messages and
// keeps them in arrival order: "log: <text>", "status: <text>", "valid: <0|1>".
class MessageRecorder : public QObject {
    Q_OBJECT

public:
    QStringList events;
    int fences = 0;

    // The log texts alone, in order.
    QStringList Messages() const;
    // The events that are neither status texts nor fences.
    QStringList LogAndValid() const;
    void Clear();

public slots:
    void DisplayMessage(QString msg) { events << "log: " + msg; }
    void DisplayStatus(QString status) { events << "status: " + status; }
    void SetValidDB(BOOLEAN valid) { events << "valid: " + QString::number(valid); }
    void Fence() { ++fences; }
};

#endif
