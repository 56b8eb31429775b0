/*
 * Answers modal dialogs by polling: a 10 ms timer looks at the active modal widget, records each
 * new one through Describe, and hands it the oldest queued answer. If no answer is queued, the
 * dialog is rejected instead. Answers are queued through Then, which the helper methods use, and
 * each answer closes its dialog with accept or reject through invokeMethod. The guarded pointer to
 * the last dialog keeps a dialog that stays open across several ticks from being answered twice.
 */
#include "dialoganswerer.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMetaObject>

// A QTimer also fires inside the nested event loop of a dialog's exec, so polling still runs while
// a command waits on its dialog.
DialogAnswerer::DialogAnswerer() {
    connect(&timer, &QTimer::timeout, this, &DialogAnswerer::Poll);
    timer.start(10);
}

DialogAnswerer& DialogAnswerer::Then(Answer answer) {
    answers << std::move(answer);
    return *this;
}

// One path is entered as it is. Several paths are each wrapped in double quotes and joined by
// spaces, so a and b become "a" "b". Without a child line edit of that name, accept is still
// invoked.
DialogAnswerer& DialogAnswerer::ChooseFiles(const QStringList& paths) {
    return Then([paths](QWidget* dialog) {
        QStringList quoted;
        for (const QString& p : paths) quoted << '"' + p + '"';
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (edit) edit->setText(paths.size() == 1 ? paths.first() : quoted.join(' '));
        QMetaObject::invokeMethod(dialog, "accept");
    });
}

DialogAnswerer& DialogAnswerer::Cancel() {
    return Then([](QWidget* dialog) { QMetaObject::invokeMethod(dialog, "reject"); });
}

DialogAnswerer& DialogAnswerer::EnterInt(int value) {
    return Then([value](QWidget* dialog) {
        // A dialog that is not a QInputDialog gets no value but is still accepted.
        if (auto* input = qobject_cast<QInputDialog*>(dialog)) input->setIntValue(value);
        QMetaObject::invokeMethod(dialog, "accept");
    });
}

DialogAnswerer& DialogAnswerer::Accept() {
    return Then([](QWidget* dialog) { QMetaObject::invokeMethod(dialog, "accept"); });
}

DialogAnswerer::Seen DialogAnswerer::Describe(QWidget* dialog) {
    Seen s;
    s.className = dialog->metaObject()->className();
    s.title = dialog->windowTitle();
    if (auto* files = qobject_cast<QFileDialog*>(dialog)) {
        s.directory = files->directory().absolutePath();
        if (auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit")) s.fileName = edit->text();
    }
    return s;
}

void DialogAnswerer::Poll() {
    QWidget* dialog = QApplication::activeModalWidget();
    // The guarded pointer turns null once the dialog is destroyed, so a later dialog at any
    // address counts as new.
    if (!dialog || dialog == last.data()) return;
    last = dialog;
    seen << Describe(dialog);
    // A dialog nobody expected is closed, so that the test fails instead of hanging.
    if (answers.isEmpty()) {
        QMetaObject::invokeMethod(dialog, "reject");
        return;
    }
    // takeFirst removes the answer before it runs, so Remaining already counts it as used.
    answers.takeFirst()(dialog);
}
