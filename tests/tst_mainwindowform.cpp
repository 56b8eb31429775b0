/*
 * Tests the generated form Ui::MainWindow by running setupUi on a bare QMainWindow and checking
 * the object tree it builds. The checks cover object names and parents, layout settings, menu
 * order and entries, action texts, tooltips and shortcuts, the toolbar and status bar, and the
 * strings retranslateUi sets. Each slot builds its own window and form, so no state passes between
 * tests. Each data-driven slot gets its rows from a matching _data function and reads them back
 * with QFETCH.
 */
#include <QAction>
#include <QGroupBox>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTextEdit>
#include <QToolBar>
#include <QVBoxLayout>
#include <QtTest>

#include "ui_mainwindow.h"

// The hand-written form on a bare QMainWindow.
class TestMainWindowForm : public QObject {
    Q_OBJECT

private slots:
    void objectNameOfWindow_data();
    void objectNameOfWindow();
    void initialSize();
    void objectNamesAndParents();
    void layoutsHoldOneWidgetEach();
    void logIsReadOnlyRichText();
    void menuBarOrder();
    void menuEntries_data();
    void menuEntries();
    void actionTexts_data();
    void actionTexts();
    void toolBarIsEmptyAtTop();
    void retranslateSetsFormTitleAndKeepsTree();
};

// Two rows show that setupUi names the window "MainWindow" only when it has no name yet. A window
// already named "Shell" keeps that name.
void TestMainWindowForm::objectNameOfWindow_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("unnamed") << QString() << "MainWindow";
    QTest::newRow("named") << "Shell"
                           << "Shell";
}

void TestMainWindowForm::objectNameOfWindow() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QMainWindow window;
    // A null QString leaves the window without a name, which is the case the "unnamed" row needs.
    window.setObjectName(before);
    Ui::MainWindow ui;
    ui.setupUi(&window);
    QCOMPARE(window.objectName(), after);
}

void TestMainWindowForm::initialSize() {
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    // The window size and the menu bar geometry come from the form itself. The bar spans the full
    // 600 pixel width at 22 pixels high, checked without showing the window.
    QCOMPARE(window.size(), QSize(600, 400));
    QCOMPARE(ui.menuBar->geometry(), QRect(0, 0, 600, 22));
}

void TestMainWindowForm::objectNamesAndParents() {
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    // Each pair is an object of the form and the parent it must have. The order matches names, so
    // index i refers to the same object in both lists.
    const QList<QPair<QObject*, QObject*>> expected = {
        {ui.actionOpen_Database_File, &window},
        {ui.actionClassify_File, &window},
        {ui.actionQuit, &window},
        {ui.actionCreate_Database_File, &window},
        {ui.actionAbout, &window},
        {ui.actionClassify_Files_and_Update_Database, &window},
        {ui.actionAdd_Items_to_Database, &window},
        {ui.actionSet_Classification_Threshold, &window},
        {ui.centralWidget, &window},
        {ui.verticalLayout, ui.centralWidget},
        {ui.groupBox, ui.centralWidget},
        {ui.verticalLayout_2, ui.groupBox},
        {ui.textEdit, ui.groupBox},
        {ui.menuBar, &window},
        {ui.menuFile, ui.menuBar},
        {ui.menuHelp, ui.menuBar},
        {ui.menuTools, ui.menuBar},
        {ui.mainToolBar, &window},
        {ui.statusBar, &window},
    };
    const QStringList names = {"actionOpen_Database_File",
                               "actionClassify_File",
                               "actionQuit",
                               "actionCreate_Database_File",
                               "actionAbout",
                               "actionClassify_Files_and_Update_Database",
                               "actionAdd_Items_to_Database",
                               "actionSet_Classification_Threshold",
                               "centralWidget",
                               "verticalLayout",
                               "groupBox",
                               "verticalLayout_2",
                               "textEdit",
                               "menuBar",
                               "menuFile",
                               "menuHelp",
                               "menuTools",
                               "mainToolBar",
                               "statusBar"};
    // The loop indexes both lists by i, so this check stops them from drifting apart in length.
    QCOMPARE(expected.size(), names.size());
    for (int i = 0; i < names.size(); ++i) {
        QCOMPARE(expected[i].first->objectName(), names[i]);
        // Layouts belong to the widget they lay out, menus belong to the menu bar, and every other
        // object belongs to the window.
        QCOMPARE(expected[i].first->parent(), expected[i].second);
    }
    // Parentage alone is not enough: the window must also have adopted these objects as its
    // central widget, menu bar and status bar.
    QCOMPARE(window.centralWidget(), ui.centralWidget);
    QCOMPARE(window.menuBar(), ui.menuBar);
    QCOMPARE(window.statusBar(), ui.statusBar);
}

void TestMainWindowForm::layoutsHoldOneWidgetEach() {
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    // Each layout is paired with the one widget it must hold: the outer layout holds the group box
    // and the inner one holds the text edit.
    const QList<QPair<QVBoxLayout*, QWidget*>> layouts = {{ui.verticalLayout, ui.groupBox},
                                                          {ui.verticalLayout_2, ui.textEdit}};
    for (const auto& [layout, widget] : layouts) {
        // Both layouts must carry spacing 6 and margins of 11 on every side.
        QCOMPARE(layout->spacing(), 6);
        QCOMPARE(layout->contentsMargins(), QMargins(11, 11, 11, 11));
        QCOMPARE(layout->count(), 1);
        QCOMPARE(layout->itemAt(0)->widget(), widget);
        // Zero stretch and a default alignment mean the single widget fills its layout.
        QCOMPARE(layout->stretch(0), 0);
        QCOMPARE(layout->itemAt(0)->alignment(), Qt::Alignment());
    }
    QCOMPARE(ui.centralWidget->layout(), ui.verticalLayout);
    QCOMPARE(ui.groupBox->layout(), ui.verticalLayout_2);
}

void TestMainWindowForm::logIsReadOnlyRichText() {
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    QVERIFY(ui.textEdit->isReadOnly());
    // The class name must be exactly QTextEdit, not a subclass of it.
    QCOMPARE(ui.textEdit->metaObject()->className(), "QTextEdit");
    // Keys go to the focused widget, so the window is shown and the editor focused before the keys
    // are sent. The typed text must then be dropped because the editor is read-only.
    window.show();
    ui.textEdit->setFocus();
    QTest::keyClicks(ui.textEdit, "typed");
    QCOMPARE(ui.textEdit->toPlainText(), QString());
    // Read-only blocks only user input. append from code still adds the line.
    ui.textEdit->append("> line");
    QCOMPARE(ui.textEdit->toPlainText(), "> line");
}

void TestMainWindowForm::menuBarOrder() {
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    // Each top-level menu appears in the bar as its menu action, in display order File, Tools,
    // Help. That order differs from the order of the objects in the parents test.
    const QList<QAction*> top = ui.menuBar->actions();
    QCOMPARE(top.size(), 3);
    QCOMPARE(top[0]->menu(), ui.menuFile);
    QCOMPARE(top[1]->menu(), ui.menuTools);
    QCOMPARE(top[2]->menu(), ui.menuHelp);
    QCOMPARE(top[0]->text(), "File");
    QCOMPARE(top[1]->text(), "Tools");
    QCOMPARE(top[2]->text(), "Help");
}

// Each row lists, in order, the object names a menu's actions must have. A separator is recorded
// as "-", so its place before Quit in the File menu is checked too.
void TestMainWindowForm::menuEntries_data() {
    QTest::addColumn<QString>("menu");
    QTest::addColumn<QStringList>("entries");  // "-" for a separator
    QTest::newRow("File") << "menuFile"
                          << QStringList{"actionOpen_Database_File", "actionClassify_File",
                                         "actionClassify_Files_and_Update_Database", "-",
                                         "actionQuit"};
    QTest::newRow("Tools") << "menuTools"
                           << QStringList{"actionCreate_Database_File",
                                          "actionAdd_Items_to_Database",
                                          "actionSet_Classification_Threshold"};
    QTest::newRow("Help") << "menuHelp" << QStringList{"actionAbout"};
}

void TestMainWindowForm::menuEntries() {
    QFETCH(QString, menu);
    QFETCH(QStringList, entries);
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    QStringList found;
    // The menu is looked up by object name anywhere under the window.
    for (QAction* a : window.findChild<QMenu*>(menu)->actions())
        found << (a->isSeparator() ? QString("-") : a->objectName());
    QCOMPARE(found, entries);
}

// Each row gives an action's object name, its visible text, its tooltip and its shortcut string.
// An empty shortcut string means the action has no shortcut at all.
void TestMainWindowForm::actionTexts_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("toolTip");
    QTest::addColumn<QString>("shortcut");
    // A QAction without a tooltip of its own reports its text without "...".
    QTest::newRow("open") << "actionOpen_Database_File"
                          << "Set Database File..."
                          << "Set Database File"
                          << "Ctrl+D";
    QTest::newRow("bin") << "actionClassify_File"
                         << "Bin DNA Fragments..."
                         << "Bin DNA Fragments"
                         << "Ctrl+O";
    QTest::newRow("refine") << "actionClassify_Files_and_Update_Database"
                            << "Bin DNA Fragments with Iterative Refinement..."
                            << "Bin DNA Fragments with Iterative Refinement"
                            << "";
    QTest::newRow("quit") << "actionQuit"
                          << "Quit"
                          << "Quit"
                          << "Ctrl+Q";
    QTest::newRow("create") << "actionCreate_Database_File"
                            << "Create Database File"
                            << "Create Database File"
                            << "Ctrl+N";
    QTest::newRow("add") << "actionAdd_Items_to_Database"
                         << "Add Items to Database..."
                         << "Add Items to Database"
                         << "";
    QTest::newRow("threshold") << "actionSet_Classification_Threshold"
                               << "Set Binning Threshold..."
                               << "Set Binning Threshold"
                               << "";
    QTest::newRow("about") << "actionAbout"
                           << "About"
                           << "About"
                           << "";
}

void TestMainWindowForm::actionTexts() {
    QFETCH(QString, action);
    QFETCH(QString, text);
    QFETCH(QString, toolTip);
    QFETCH(QString, shortcut);
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    QAction* a = window.findChild<QAction*>(action);
    QVERIFY(a);
    QCOMPARE(a->text(), text);
    QCOMPARE(a->toolTip(), toolTip);
    // QKeySequence of an empty string is the empty sequence, so rows without a shortcut compare
    // equal here.
    QCOMPARE(a->shortcut(), QKeySequence(shortcut));
    // The count rules out extra alternative shortcuts: "Ctrl+D" must give exactly one, and "" must
    // give none.
    QCOMPARE(a->shortcuts().size(), shortcut.isEmpty() ? 0 : 1);
}

void TestMainWindowForm::toolBarIsEmptyAtTop() {
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    // The toolbar must sit in the top area with no actions and no title, and the status bar must
    // start with no message.
    QCOMPARE(window.toolBarArea(ui.mainToolBar), Qt::TopToolBarArea);
    QVERIFY(ui.mainToolBar->actions().isEmpty());
    QCOMPARE(ui.mainToolBar->windowTitle(), QString());
    QVERIFY(ui.statusBar->currentMessage().isEmpty());
}

void TestMainWindowForm::retranslateSetsFormTitleAndKeepsTree() {
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    // setupUi sets the window title and the group box title through the translated strings.
    QCOMPARE(window.windowTitle(), "FragmentClassifier");
    QCOMPARE(ui.groupBox->title(), "Program Output");
    // The title is changed to "Other" first, so that retranslateUi visibly has to put
    // "FragmentClassifier" back.
    window.setWindowTitle("Other");
    // The child count is taken before retranslation. An equal count afterwards shows that
    // retranslateUi only sets strings and creates no objects.
    const int children = window.findChildren<QObject*>().size();
    ui.retranslateUi(&window);
    QCOMPARE(window.windowTitle(), "FragmentClassifier");
    QCOMPARE(window.findChildren<QObject*>().size(), children);
    // After retranslation the tooltip still derives from the text, with "..." dropped.
    QCOMPARE(ui.actionClassify_File->toolTip(), "Bin DNA Fragments");
}

// QTEST_MAIN supplies main, creates the application object and runs the private slots as tests.
QTEST_MAIN(TestMainWindowForm)
#include "tst_mainwindowform.moc"
