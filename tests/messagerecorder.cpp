/*
 * Splits the recorded events by prefix: Messages strips the five-character "log: ", LogAndValid
 * drops the status events, and Clear also resets fences.
 */
#include "messagerecorder.h"

QStringList MessageRecorder::Messages() const {
    QStringList texts;
    for (const QString& e : events) {
        if (e.startsWith("log: ")) texts << e.mid(5);
    }
    return texts;
}

QStringList MessageRecorder::LogAndValid() const {
    QStringList kept;
    for (const QString& e : events) {
        if (!e.startsWith("status: ")) kept << e;
    }
    return kept;
}

void MessageRecorder::Clear() {
    events.clear();
    fences = 0;
}
