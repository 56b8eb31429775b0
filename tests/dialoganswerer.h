#ifndef DIALOGANSWERER_H
#define DIALOGANSWERER_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>

// Answers the application-modal dialogs that a command opens, one answer per dialog
// in order, from within the dialogs' own event loops; a dialog beyond the answers is
// rejected. What each dialog showed when it opened is kept for the test.
class DialogAnswerer : public QObject {
    Q_OBJECT

public:
    using Answer = std::function<void(QWidget* dialog)>;

    struct Seen {
        QString className;
        QString title;
        QString directory;  // file dialogs: the folder they opened in
        QString fileName;   // file dialogs: the name filled in
    };

    DialogAnswerer();

    DialogAnswerer& Then(Answer answer);
    // Typical answers.
    DialogAnswerer& ChooseFiles(const QStringList& paths);
    DialogAnswerer& Cancel();
    DialogAnswerer& EnterInt(int value);
    DialogAnswerer& Accept();

    int Remaining() const { return int(answers.size()); }
    const QList<Seen>& SeenDialogs() const { return seen; }

private slots:
    void Poll();

private:
    static Seen Describe(QWidget* dialog);

    QTimer timer;
    QList<Answer> answers;
    QList<Seen> seen;
    QPointer<QWidget> last;
};

#endif
