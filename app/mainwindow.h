#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QFileDialog>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include "tavlentypes.h"
#include "ui_mainwindow.h"

class QEvent;

// The tool's only window: turns menu commands into dialogs and job requests for the
// worker, and shows the worker side's log lines, status texts and database flag.
class MainWindow : public QMainWindow, private Ui::MainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

signals:
    void ReadDatabaseFile(QString filename);
    void CreateDatabaseFile(QStringList inFilenames, QString outFilename, INT wordLength);
    void AddItemsToDatabase(QStringList inFilenames);
    void ClassifyFiles(QStringList inFilenames, QString outFilename, INT classficationThreshold,
                       BOOLEAN update);

protected slots:
    void about();
    void Classify();
    void ClassifyAndUpdate();
    void NewDatabaseFile();
    void AddDatbaseItems();
    void SetDatabaseFile();
    void SetValidDB(BOOLEAN valid);
    void DisplayStatus(QString status);
    void DisplayMessage(QString msg);
    void SetClassifyThreshold();

protected:
    void changeEvent(QEvent* e) override;

private:
    void ConnectActions();
    void StartClassification(bool update);
    // `name` in the folder of the first of `files`, or `name` alone when that file
    // has no canonical path.
    static QString ProposedPath(const QStringList& files, const QString& name);

    bool validDB;
    INT classifyThreshold;
    QString filename;
    QStringList inFilenames;
    QFileDialog fileDialog;
};

#endif
