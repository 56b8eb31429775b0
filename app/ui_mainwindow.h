/*
 * Builds the main window's object tree in code. setupUi creates the actions, then the read-only
 * log area inside a titled group box, then the menu bar, toolbar and status bar. Only after that
 * does it fill the menus, since FillMenus adds actions and menus that must already exist.
 * retranslateUi sets every visible text and shortcut through Tr and can run again on a language
 * change. Every widget, layout and action is created with the window or one of its children as
 * parent, so Qt's object tree deletes them with the window.
 */
#ifndef UI_MAINWINDOW_H
#define UI_MAINWINDOW_H

#include <QAction>
#include <QCoreApplication>
#include <QGroupBox>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QRect>
#include <QStatusBar>
#include <QTextEdit>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>

// The main window's object tree and its texts.
class Ui_MainWindow {
public:
    // Raw pointers that stay unset until setupUi runs; retranslateUi and FillMenus dereference
    // them, so setupUi's earlier steps must come first.
    QAction* actionOpen_Database_File;
    QAction* actionClassify_File;
    QAction* actionQuit;
    QAction* actionCreate_Database_File;
    QAction* actionAbout;
    QAction* actionClassify_Files_and_Update_Database;
    QAction* actionAdd_Items_to_Database;
    QAction* actionSet_Classification_Threshold;
    QWidget* centralWidget;
    QVBoxLayout* verticalLayout;
    QGroupBox* groupBox;
    QVBoxLayout* verticalLayout_2;
    // The only output area. MainWindow appends its log lines here, and it is read-only so the user
    // cannot edit the log.
    QTextEdit* textEdit;
    QMenuBar* menuBar;
    QMenu* menuFile;
    QMenu* menuHelp;
    QMenu* menuTools;
    QToolBar* mainToolBar;
    QStatusBar* statusBar;

    void setupUi(QMainWindow* MainWindow) {
        // Keeps any object name the caller has already set.
        if (MainWindow->objectName().isEmpty()) MainWindow->setObjectName("MainWindow");
        MainWindow->resize(600, 400);
        CreateActions(MainWindow);
        CreateCentralArea(MainWindow);
        CreateBars(MainWindow);
        FillMenus();
        retranslateUi(MainWindow);
        // Connects any slot of the window named on_<objectName>_<signal>, which is why each object
        // gets a fixed objectName.
        QMetaObject::connectSlotsByName(MainWindow);
    }

    void retranslateUi(QMainWindow* MainWindow) {
        // MainWindow's constructor sets its own title after setupUi, but a language change runs
        // retranslateUi and sets this title again.
        MainWindow->setWindowTitle(Tr("FragmentClassifier"));
        actionOpen_Database_File->setText(Tr("Set Database File..."));
        // Shortcuts also go through Tr, so a translation can change the key.
        actionOpen_Database_File->setShortcut(QKeySequence(Tr("Ctrl+D")));
        actionClassify_File->setText(Tr("Bin DNA Fragments..."));
        actionClassify_File->setToolTip(Tr("Bin DNA Fragments"));
        actionClassify_File->setShortcut(QKeySequence(Tr("Ctrl+O")));
        actionQuit->setText(Tr("Quit"));
        actionQuit->setShortcut(QKeySequence(Tr("Ctrl+Q")));
        actionCreate_Database_File->setText(Tr("Create Database File"));
        actionCreate_Database_File->setShortcut(QKeySequence(Tr("Ctrl+N")));
        actionAbout->setText(Tr("About"));
        actionClassify_Files_and_Update_Database->setText(
            Tr("Bin DNA Fragments with Iterative Refinement..."));
        actionAdd_Items_to_Database->setText(Tr("Add Items to Database..."));
        actionSet_Classification_Threshold->setText(Tr("Set Binning Threshold..."));
        groupBox->setTitle(Tr("Program Output"));
        menuFile->setTitle(Tr("File"));
        menuHelp->setTitle(Tr("Help"));
        menuTools->setTitle(Tr("Tools"));
    }

private:
    // Looks texts up under the "MainWindow" context with no disambiguation; with no installed
    // translator, the text comes back unchanged.
    static QString Tr(const char* text) {
        return QCoreApplication::translate("MainWindow", text, nullptr);
    }

    static QAction* NewAction(QMainWindow* window, const char* name) {
        QAction* action = new QAction(window);
        action->setObjectName(name);
        return action;
    }

    // Passing the owner makes the layout that widget's layout, with 6-pixel spacing and 11-pixel
    // margins on every side.
    static QVBoxLayout* NewColumn(QWidget* owner, const char* name) {
        QVBoxLayout* layout = new QVBoxLayout(owner);
        layout->setSpacing(6);
        layout->setContentsMargins(11, 11, 11, 11);
        layout->setObjectName(name);
        return layout;
    }

    void CreateActions(QMainWindow* MainWindow) {
        actionOpen_Database_File = NewAction(MainWindow, "actionOpen_Database_File");
        actionClassify_File = NewAction(MainWindow, "actionClassify_File");
        actionQuit = NewAction(MainWindow, "actionQuit");
        actionCreate_Database_File = NewAction(MainWindow, "actionCreate_Database_File");
        actionAbout = NewAction(MainWindow, "actionAbout");
        actionClassify_Files_and_Update_Database =
            NewAction(MainWindow, "actionClassify_Files_and_Update_Database");
        actionAdd_Items_to_Database = NewAction(MainWindow, "actionAdd_Items_to_Database");
        actionSet_Classification_Threshold =
            NewAction(MainWindow, "actionSet_Classification_Threshold");
    }

    void CreateCentralArea(QMainWindow* MainWindow) {
        // The log sits in a group box inside a column layout on the central widget;
        // setCentralWidget hands ownership of that widget to the window.
        centralWidget = new QWidget(MainWindow);
        centralWidget->setObjectName("centralWidget");
        verticalLayout = NewColumn(centralWidget, "verticalLayout");
        groupBox = new QGroupBox(centralWidget);
        groupBox->setObjectName("groupBox");
        verticalLayout_2 = NewColumn(groupBox, "verticalLayout_2");
        textEdit = new QTextEdit(groupBox);
        textEdit->setObjectName("textEdit");
        textEdit->setReadOnly(true);
        verticalLayout_2->addWidget(textEdit);
        verticalLayout->addWidget(groupBox);
        MainWindow->setCentralWidget(centralWidget);
    }

    void CreateBars(QMainWindow* MainWindow) {
        menuBar = new QMenuBar(MainWindow);
        menuBar->setObjectName("menuBar");
        // The initial 600 by 22 geometry matches the 600-wide window; setMenuBar then places the
        // bar.
        menuBar->setGeometry(QRect(0, 0, 600, 22));
        menuFile = new QMenu(menuBar);
        menuFile->setObjectName("menuFile");
        menuHelp = new QMenu(menuBar);
        menuHelp->setObjectName("menuHelp");
        menuTools = new QMenu(menuBar);
        menuTools->setObjectName("menuTools");
        MainWindow->setMenuBar(menuBar);
        mainToolBar = new QToolBar(MainWindow);
        mainToolBar->setObjectName("mainToolBar");
        MainWindow->addToolBar(Qt::TopToolBarArea, mainToolBar);
        statusBar = new QStatusBar(MainWindow);
        statusBar->setObjectName("statusBar");
        MainWindow->setStatusBar(statusBar);
    }

    void FillMenus() {
        // The order of these calls sets the left-to-right order File, Tools, Help; the separator
        // sets Quit apart from the other File entries.
        menuBar->addAction(menuFile->menuAction());
        menuBar->addAction(menuTools->menuAction());
        menuBar->addAction(menuHelp->menuAction());
        menuFile->addAction(actionOpen_Database_File);
        menuFile->addAction(actionClassify_File);
        menuFile->addAction(actionClassify_Files_and_Update_Database);
        menuFile->addSeparator();
        menuFile->addAction(actionQuit);
        menuTools->addAction(actionCreate_Database_File);
        menuTools->addAction(actionAdd_Items_to_Database);
        menuTools->addAction(actionSet_Classification_Threshold);
        menuHelp->addAction(actionAbout);
    }
};

namespace Ui {
// Empty subclass that gives the class the Ui::MainWindow name, which the window privately inherits
// and uses to qualify statusBar.
class MainWindow : public Ui_MainWindow {};
}  // namespace Ui

#endif
