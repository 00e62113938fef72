// The main frame as the user meets it: menu, toolbar, accelerators, status
// bar, titles, command enabling through the routing, the recent-file list,
// the prompt to save changes, the file dialogs and help.
#include <memory>
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QSettings>
#include <QShortcut>
#include <QSignalSpy>
#include <QStatusTipEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QSpinBox>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QWindow>

#include "CMainFrame.h"
#include "CShellDialogs.h"
#include "CStatusBar.h"
#include "CVelmoraApp.h"
#include "CVelmoraView.h"
#include "CommandIds.h"
#include "FileDialogFilters.h"
#include "LockKeyState.h"
#include "Resources.h"
#include "ShellTestSupport.h"

namespace
{
// Reads the command id that menu items, toolbar buttons and accelerators carry as a dynamic
// property. An object without the property gives -1, which callers use to leave out actions that
// stand for no command. Taking a QObject lets the same lookup serve a QAction and a QShortcut.
int commandOf(const QObject* object)
{
    const QVariant id = object->property("velmoraCommand");
    return id.isValid() ? id.toInt() : -1;
}
} // namespace

// Each test starts from a new application with scripted dialogs and a temporary folder, made in
// init and torn down in cleanup; the redirected settings folder lasts for the whole run. Qt Test
// takes the private slots without arguments as tests, so the help URL receiver is a public slot
// that Qt calls by name.
class MainFrameTest : public QObject
{
    Q_OBJECT

public slots:
    // Stands in for the desktop's opener of help files.
    void openHelpUrl(const QUrl& url) { m_openedUrls << url; }

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void menuBarFollowsTheTable();
    void noActionCarriesAShortcut();
    void acceleratorsAreExactlyTheTable();
    void toolbarOrderAndDocking();
    void buttonToolTipsAndPrompts_data();
    void buttonToolTipsAndPrompts();
    void statusBarPanes();
    void statusBarHiddenAndShownKeepsPanes();
    void titles_data();
    void titles();
    void enablingWithoutImage();
    void disabledCommandNeverReachesItsHandler();
    void undoAndRedoKeys();
    void zoomKeysFollowTheEnablingRules_data();
    void zoomKeysFollowTheEnablingRules();
    void zoomThroughMenuAndToolbar();
    void menusRefreshBeforeOpening();
    void recentFilesSurviveRestart();
    void recentFileThatHasGone();
    void commandLineOpensOrFails();
    void savePromptBeforeReplacing_data();
    void savePromptBeforeReplacing();
    void closePromptsAndCanBeCancelled();
    void saveAsUsesTheDialogAndTheList();
    void openDialogMatchesTheTenExtensions();
    void saveDialogAppendsJpgForTheImageEntry();
    void helpOpensTheFileNamedAfterTheProgram();
    void contextHelpMode();
    void contextHelpClickAsksForHelp_data();
    void contextHelpClickAsksForHelp();
    void versionOnTheCommandLine();
    void furtherFilesOpenInProcessesOfTheirOwn();

private:
    CMainFrame* frame() const { return m_app->GetMainWnd(); }
    // The cast holds because makeApp gives every application here a factory that makes
    // RecordingDoc objects. An application built with another factory would make this cast
    // undefined behaviour.
    RecordingDoc* doc() const { return static_cast<RecordingDoc*>(m_app->GetDocument()); }
    std::unique_ptr<CVelmoraApp> makeApp(const QStringList& arguments = {}, bool* started = nullptr);
    QString imagePath(const QString& name);
    void showAndActivate();

    // Declared before the application so that it is destroyed after it. The same order matters for
    // the dialogs below, which the application is given as a bare pointer.
    QTemporaryDir m_settingsDir;
    std::unique_ptr<QTemporaryDir> m_files;
    std::unique_ptr<ScriptedDialogs> m_dialogs;
    std::unique_ptr<CVelmoraApp> m_app;
    // Filled by openHelpUrl while the file scheme is redirected to it; a test that counts openings
    // must clear it first.
    QList<QUrl> m_openedUrls;
};

// Runs once, before any test. QSettings::setPath affects just the settings objects created
// afterwards, so both formats are redirected before the application is set up; in the other order
// a test could read or clear the user's own settings.
void MainFrameTest::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
    CVelmoraApp::SetUpApplication(*static_cast<QApplication*>(QCoreApplication::instance()));
    // The default QSettings constructor in init finds its store through these two names, and
    // recentFilesSurviveRestart opens the same store by spelling them out, so a change here has to
    // be made there too.
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Mabrel"));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Velmora"));
}

// Builds an application whose documents record the commands they receive. The application is
// returned even when InitInstance fails, so that a test can still look at its frame and messages;
// the outcome goes to *started when the caller passes a pointer, and is dropped otherwise.
std::unique_ptr<CVelmoraApp> MainFrameTest::makeApp(const QStringList& arguments, bool* started)
{
    auto app = std::make_unique<CVelmoraApp>(m_dialogs.get(), []() { return std::make_unique<RecordingDoc>(); });
    const bool ok = app->InitInstance(arguments);
    if (started)
        *started = ok;
    return app;
}

void MainFrameTest::init()
{
    // Cleared before the application is made, since a starting application reads its recent files
    // back from these settings and would otherwise show those of the test before.
    QSettings().clear();
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_files->isValid());
    m_dialogs = std::make_unique<ScriptedDialogs>();
    bool started = false;
    m_app = makeApp({}, &started);
    QVERIFY(started);
    // Entries are collected by a slot of this object, which outlives the single test.
    m_openedUrls.clear();
}

void MainFrameTest::cleanup()
{
    // The application goes first because it holds a plain pointer to the dialogs; the folder with
    // the images goes last.
    m_app.reset();
    m_dialogs.reset();
    m_files.reset();
}

// Returns a path in this test's folder and writes the image on first use. A file that a test has
// deleted would be written again by another call with the same name, so such tests keep the
// returned path instead of asking twice.
QString MainFrameTest::imagePath(const QString& name)
{
    const QString path = m_files->filePath(name);
    if (!QFile::exists(path))
        writeTestImage(path);
    return path;
}

// The accelerators work just in the active window, so tests that send keys come through here
// first. A failed QVERIFY leaves this helper but not the test that called it; the failure is still
// recorded.
void MainFrameTest::showAndActivate()
{
    frame()->show();
    frame()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frame()));
}

// Compares the menu bar with the resource table position by position: popup p against table entry
// p, item i against row i. The two size checks come first because they keep those indexes within
// the table.
void MainFrameTest::menuBarFollowsTheTable()
{
    const QList<QAction*> popups = frame()->menuBar()->actions();
    const auto& table = Resources::MainMenu();
    QCOMPARE(popups.size(), int(table.size()));

    QStringList titles;
    for (QAction* popup : popups)
        titles << popup->text();
    QCOMPARE(titles, (QStringList{ "檔案(&F)", "編輯(&E)", "檢視(&V)", "選取(&S)", "偽裝(&I)", "說明(&H)" }));

    for (int p = 0; p < popups.size(); ++p) {
        QMenu* menu = popups[p]->menu();
        QVERIFY(menu);
        const QList<QAction*> items = menu->actions();
        QCOMPARE(items.size(), int(table[p].items.size()));
        for (int i = 0; i < items.size(); ++i) {
            const auto& row = table[p].items[i];
            // A separator row has no text, command or prompt to compare, so the checks below must
            // not see it.
            if (row.command == ID_SEPARATOR) {
                QVERIFY2(items[i]->isSeparator(), qPrintable(QStringLiteral("row %1 of %2").arg(i).arg(titles[p])));
                continue;
            }
            QCOMPARE(items[i]->text(), QString::fromUtf8(row.text));
            // The table has one row for the whole recent-file list. With the settings cleared in
            // init, that row is matched by a single disabled item.
            if (row.command == ID_FILE_MRU_FILE1) {
                QVERIFY(!items[i]->isEnabled());   // empty list: the greyed placeholder
                continue;
            }
            QCOMPARE(commandOf(items[i]), row.command);
            QCOMPARE(items[i]->statusTip(), Resources::CommandPrompt(row.command));
        }
    }
    // The fill menu: Run, then the structure fill, with its prompt.
    QStringList fillItems;
    for (QAction* item : popups.at(4)->menu()->actions())
        fillItems << item->text();
    // The null string in fourth place stands for the separator, whose text is empty. The text
    // after the tab in the last entry is just a hint; the key itself is bound elsewhere.
    QCOMPARE(fillItems, (QStringList{ "運行(&R)", "結構填補(&S)", "修復筆刷(&H)", QString(), "再試一次(&A)\tCtrl+R" }));
    QCOMPARE(commandOf(popups.at(4)->menu()->actions().at(1)), int(ID_FILL_STRUCTURE));
    QCOMPARE(frame()->ActionFor(ID_FILL_STRUCTURE)->statusTip(), QStringLiteral("以結構延續填補選取區"));
    // The texts keep their key hints exactly.
    QCOMPARE(frame()->ActionFor(ID_EDIT_REDO)->text(), QStringLiteral("重做(&R)\tCtrl+Y"));
    QCOMPARE(frame()->ActionFor(ID_VIEW_ACTUAL_SIZE)->text(), QStringLiteral("標準圖像(1:1)\t/"));
}

// The keys are bound to separate QShortcut objects, checked in the next test. If an action carried
// the same key as well, Qt would find two matches, report the key as ambiguous and run neither
// command.
void MainFrameTest::noActionCarriesAShortcut()
{
    const QList<QAction*> actions = frame()->findChildren<QAction*>();
    // Without a lower limit the loop would pass on an empty list, for instance if the actions were
    // no longer children of the frame.
    QVERIFY(actions.size() > 20);
    for (QAction* action : actions)
        QVERIFY2(action->shortcuts().isEmpty(), qPrintable(action->text()));
}

// Collects the frame's shortcuts into a map from key to command. A map keeps one entry for a key
// bound twice, so the number of shortcuts is checked separately: 27 objects against 27 expected
// keys means that no key is missing, extra or double.
void MainFrameTest::acceleratorsAreExactlyTheTable()
{
    const QList<QShortcut*> shortcuts = frame()->findChildren<QShortcut*>();
    QCOMPARE(shortcuts.size(), 27);

    QMap<QString, int> bound;
    for (QShortcut* shortcut : shortcuts) {
        // Window context makes a key work wherever the focus is inside the frame.
        QCOMPARE(shortcut->context(), Qt::WindowShortcut);
        // Portable text gives the same key names on every platform and in every language, which
        // the expected table depends on.
        bound.insert(shortcut->key().toString(QKeySequence::PortableText), commandOf(shortcut));
    }
    const QMap<QString, int> expected = {
        { "Shift+F1", ID_CONTEXT_HELP }, { "Ctrl+C", ID_EDIT_COPY }, { "Ctrl+Ins", ID_EDIT_COPY },
        { "Shift+Del", ID_EDIT_CUT }, { "Ctrl+X", ID_EDIT_CUT }, { "Ctrl+V", ID_EDIT_PASTE },
        { "Shift+Ins", ID_EDIT_PASTE }, { "Alt+Backspace", ID_EDIT_UNDO }, { "Ctrl+Z", ID_EDIT_UNDO },
        { "Ctrl+O", ID_FILE_OPEN }, { "Ctrl+P", ID_FILE_PRINT }, { "Ctrl+S", ID_FILE_SAVE },
        { "F1", ID_HELP }, { "F6", ID_NEXT_PANE }, { "Shift+F6", ID_PREV_PANE },
        // The keys the menu items name, main and keypad rows, and Esc.
        { "Ctrl+Y", ID_EDIT_REDO }, { "+", ID_VIEW_ZOOM_IN }, { "Num++", ID_VIEW_ZOOM_IN },
        { "-", ID_VIEW_ZOOM_OUT }, { "Num+-", ID_VIEW_ZOOM_OUT }, { "/", ID_VIEW_ACTUAL_SIZE },
        { "Num+/", ID_VIEW_ACTUAL_SIZE }, { "Esc", ID_FILL_CANCEL },
        // The selection: empty it, and the brush a step smaller or larger.
        { "Ctrl+D", ID_SELECT_NONE }, { "[", ID_BRUSH_SMALLER }, { "]", ID_BRUSH_LARGER },
        { "Ctrl+R", ID_FILL_RETRY },
    };
    QCOMPARE(bound, expected);

    // The clipboard and pane commands have no handler anywhere, so they are off.
    for (int id : { ID_EDIT_COPY, ID_EDIT_CUT, ID_EDIT_PASTE, ID_NEXT_PANE, ID_PREV_PANE })
        QVERIFY(!frame()->Router().Update(id).IsEnabled());
}

// Checks the order of the buttons against a list written out here, not against the resource table,
// so that a change in the table shows up as a failure; the table is used for the count alone.
void MainFrameTest::toolbarOrderAndDocking()
{
    QToolBar* bar = frame()->GetToolBar();
    QVERIFY(bar);
    const QList<QAction*> actions = bar->actions();
    const auto& table = Resources::MainToolbar();
    QCOMPARE(actions.size(), int(table.size()));
    QList<int> order;
    // A separator is mapped to ID_SEPARATOR by hand, so that the gaps between the groups are
    // compared along with the buttons.
    for (QAction* action : actions)
        order << (action->isSeparator() ? int(ID_SEPARATOR) : commandOf(action));
    const QList<int> expected = { ID_FILE_OPEN, ID_FILE_SAVE, ID_SEPARATOR, ID_EDIT_UNDO, ID_EDIT_REDO, ID_SEPARATOR,
                                  ID_VIEW_ZOOM_IN, ID_VIEW_ACTUAL_SIZE, ID_VIEW_ZOOM_OUT, ID_SEPARATOR, ID_VIEW_MOVE,
                                  ID_SEPARATOR, ID_SELECT_LASSO, ID_SELECT_RECTANGLE, ID_SELECT_BRUSH, ID_SELECT_OBJECT, ID_SELECT_WAND,
                                  ID_WAND_TOLERANCE, ID_SELECT_EXCLUDE, ID_SEPARATOR,
                                  ID_SELECT_ADD, ID_SELECT_SUBTRACT, ID_SEPARATOR, ID_FILL_RUN, ID_FILL_HEAL,
                                  ID_SEPARATOR, ID_APP_ABOUT };
    QCOMPARE(order, expected);
    for (QAction* action : actions) {
        // Every button has its picture; the wand's tolerance is a box of its own.
        if (!action->isSeparator() && commandOf(action) != ID_WAND_TOLERANCE)
            QVERIFY2(!action->icon().isNull(), qPrintable(action->text()));
    }
    // The tolerance is shown by a widget instead of a button. qobject_cast gives null for any
    // other widget type, which the next line catches before the value is read.
    auto* tolerance = qobject_cast<QSpinBox*>(bar->widgetForAction(frame()->ActionFor(ID_WAND_TOLERANCE)));
    QVERIFY(tolerance);
    QCOMPARE(tolerance->value(), 32);
    QCOMPARE(tolerance->maximum(), 255);
    QCOMPARE(bar->iconSize(), QSize(16, 15));
    QVERIFY(bar->isMovable());
    QVERIFY(bar->isFloatable());
    QCOMPARE(bar->allowedAreas(), Qt::AllToolBarAreas);
    QCOMPARE(frame()->toolBarArea(bar), Qt::TopToolBarArea);

    // It can go to any edge.
    for (Qt::ToolBarArea area : { Qt::LeftToolBarArea, Qt::BottomToolBarArea, Qt::RightToolBarArea }) {
        // Adding a bar that the window already has moves it to the new area instead of adding a
        // second one.
        frame()->addToolBar(area, bar);
        QCOMPARE(frame()->toolBarArea(bar), area);
    }
}

// An empty toolTip means that pointing at the button must bring up no tip at all, while its prompt
// in the status bar is still expected. The other rows give a tip and a prompt, which may be the
// same text.
void MainFrameTest::buttonToolTipsAndPrompts_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("toolTip");
    QTest::addColumn<QString>("prompt");
    QTest::newRow("move has no tooltip") << int(ID_VIEW_MOVE) << QString() << QStringLiteral("搬移");
    QTest::newRow("run shows the same text twice") << int(ID_FILL_RUN) << QStringLiteral("Velmora 已選取區功能變數")
                                                   << QStringLiteral("Velmora 已選取區功能變數");
    QTest::newRow("open") << int(ID_FILE_OPEN) << QStringLiteral("開啟") << QStringLiteral("開啟已有文件");
    QTest::newRow("actual size") << int(ID_VIEW_ACTUAL_SIZE) << QStringLiteral("標準檢視") << QStringLiteral("標準檢視 (1:1)");
    QTest::newRow("about") << int(ID_APP_ABOUT) << QStringLiteral("關於") << QStringLiteral("顯示程式資訊、版本號碼和版權等");
}

// Sends the tooltip and status tip events directly, so the result depends neither on where the
// real pointer is nor on the delay before a tip appears.
void MainFrameTest::buttonToolTipsAndPrompts()
{
    QFETCH(int, command);
    QFETCH(QString, toolTip);
    QFETCH(QString, prompt);
    showAndActivate();
    QWidget* button = frame()->GetToolBar()->widgetForAction(frame()->ActionFor(command));
    QVERIFY(button);

    // A tip left over from the row before would make the visibility check answer for the wrong
    // button.
    QToolTip::hideText();
    QTest::qWait(50);
    const QPoint centre = button->rect().center();
    QHelpEvent help(QEvent::ToolTip, centre, button->mapToGlobal(centre));
    QCoreApplication::sendEvent(button, &help);
    if (toolTip.isEmpty()) {
        QVERIFY(!QToolTip::isVisible());
    } else {
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), toolTip);
    }
    QToolTip::hideText();

    // Pointing at the button shows the prompt; leaving brings the idle text back.
    QStatusTipEvent enter(button->statusTip());
    // Sent to the button, not to the frame: Qt passes a status tip event up through the parents
    // until it is handled, which is the way a real one travels from the toolbar to the status bar.
    QCoreApplication::sendEvent(button, &enter);
    QCOMPARE(frame()->GetMessageBar()->GetPaneText(0), prompt);
    QStatusTipEvent leave{ QString() };
    QCoreApplication::sendEvent(button, &leave);
    QCOMPARE(frame()->GetMessageBar()->GetPaneText(0), QStringLiteral("要獲得說明，請按 F1鍵"));
}

// Checks the message pane and the three lock key indicators, first as started and then with each
// indicator switched by hand, so that the result does not depend on the keyboard's real lock
// state.
void MainFrameTest::statusBarPanes()
{
    CStatusBar* bar = frame()->GetMessageBar();
    QCOMPARE(bar->GetCount(), 4);
    QCOMPARE(bar->GetItemID(0), int(ID_SEPARATOR));
    QCOMPARE(bar->GetItemID(1), int(ID_INDICATOR_CAPS));
    QCOMPARE(bar->GetItemID(2), int(ID_INDICATOR_NUM));
    QCOMPARE(bar->GetItemID(3), int(ID_INDICATOR_SCRL));
    QCOMPARE(bar->GetPaneText(0), QStringLiteral("要獲得說明，請按 F1鍵"));

    // Without an X display the lock states are unknown and the indicators stay blank.
    if (QGuiApplication::platformName() == QStringLiteral("offscreen")) {
        QVERIFY(!LockKeyState::Query().has_value());
        for (int i = 1; i < 4; ++i)
            QVERIFY(bar->GetPaneText(i).isEmpty());
    }

    // The panes get their real positions just when the window is laid out, so the rectangles below
    // are read after it is shown.
    showAndActivate();
    // Indicators sit right of the message pane, in order, each wide enough for its text.
    const QStringList texts = { QStringLiteral("大寫"), QStringLiteral("數字"), QStringLiteral("卷動") };
    for (int i = 1; i < 4; ++i) {
        // Pane 0 is the message pane, so indicator i has its text at texts[i - 1]; pane 1, for
        // example, is compared with the first text.
        QVERIFY(bar->GetItemRect(i).left() >= bar->GetItemRect(i - 1).right());
        QVERIFY(bar->GetItemRect(i).width() >= bar->fontMetrics().horizontalAdvance(texts[i - 1]));
        // Indicators are addressed by their id, not by pane number. An unlit one keeps its place
        // and width but has no text.
        bar->SetIndicatorLit(bar->GetItemID(i), true);
        QCOMPARE(bar->GetPaneText(i), texts[i - 1]);
        bar->SetIndicatorLit(bar->GetItemID(i), false);
        QVERIFY(bar->GetPaneText(i).isEmpty());
    }
    // The message pane takes what the indicators leave.
    QVERIFY(bar->GetItemRect(0).width() > bar->width() / 2);
}

// Toggles the bar off and on through the command routing, checking that the action's tick follows
// at both steps and that the panes come back with their ids and the idle text.
void MainFrameTest::statusBarHiddenAndShownKeepsPanes()
{
    showAndActivate();
    CStatusBar* bar = frame()->GetMessageBar();
    QVERIFY(frame()->ActionFor(ID_VIEW_STATUS_BAR)->isChecked());
    QVERIFY(frame()->dispatchCommand(ID_VIEW_STATUS_BAR));
    QVERIFY(bar->isHidden());
    QVERIFY(!frame()->ActionFor(ID_VIEW_STATUS_BAR)->isChecked());
    QVERIFY(frame()->dispatchCommand(ID_VIEW_STATUS_BAR));
    QVERIFY(bar->isVisible());
    QVERIFY(frame()->ActionFor(ID_VIEW_STATUS_BAR)->isChecked());
    QCOMPARE(bar->GetCount(), 4);
    QCOMPARE(bar->GetItemID(3), int(ID_INDICATOR_SCRL));
    QCOMPARE(bar->GetPaneText(0), QStringLiteral("要獲得說明，請按 F1鍵"));

    // The toolbar toggles the same way.
    QVERIFY(frame()->dispatchCommand(ID_VIEW_TOOLBAR));
    QVERIFY(frame()->GetToolBar()->isHidden());
    QVERIFY(!frame()->ActionFor(ID_VIEW_TOOLBAR)->isChecked());
    QVERIFY(frame()->dispatchCommand(ID_VIEW_TOOLBAR));
    QVERIFY(!frame()->GetToolBar()->isHidden());
}

// The modified rows show that a change leaves no mark in the title. The last row uses the
// characters that Qt takes as the place for its modified mark in a window title.
void MainFrameTest::titles_data()
{
    QTest::addColumn<QString>("fileName");   // empty: untitled
    QTest::addColumn<bool>("modified");
    QTest::addColumn<QString>("title");
    QTest::newRow("untitled") << QString() << false << QStringLiteral("未命名 - Velmora");
    QTest::newRow("untitled, modified") << QString() << true << QStringLiteral("未命名 - Velmora");
    QTest::newRow("opened") << QStringLiteral("相片.png") << false << QStringLiteral("相片.png - Velmora");
    QTest::newRow("opened, modified") << QStringLiteral("a.png") << true << QStringLiteral("a.png - Velmora");
    QTest::newRow("Qt's placeholder stays literal") << QStringLiteral("a[*]b.png") << false << QStringLiteral("a[*]b.png - Velmora");
}

void MainFrameTest::titles()
{
    QFETCH(QString, fileName);
    QFETCH(bool, modified);
    QFETCH(QString, title);
    if (!fileName.isEmpty())
        QVERIFY(m_app->OpenDocumentFile(imagePath(fileName)));
    if (modified)
        doc()->SetModifiedFlag(true);
    // The native window exists once the frame is shown, and it is the one asked for the title: Qt
    // has already dealt with the [*] marker there, while QWidget::windowTitle would return the
    // text as it was set.
    frame()->show();
    QVERIFY(frame()->windowHandle());
    QCOMPARE(frame()->windowHandle()->title(), title);
}

// Goes through every action that carries a command and expects it to be off unless it is listed
// here, so a new command that is enabled without an image must be added to the set. Ticks are
// checked the same way, with the rectangle tool as the selection tool at the start.
void MainFrameTest::enablingWithoutImage()
{
    // The tint of the selection is the view's to show or hide, image or not.
    const QSet<int> enabled = { ID_FILE_OPEN, ID_APP_EXIT, ID_APP_ABOUT, ID_HELP_FINDER, ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR,
                                ID_VIEW_SELECTION_TINT };
    const QSet<int> checked = { ID_SELECT_RECTANGLE, ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, ID_VIEW_SELECTION_TINT };
    frame()->show();
    frame()->updateActions();
    // Counts the actions that were compared. If commandOf found no ids, each action would be
    // skipped and the loop would prove nothing; the total below rules that out.
    int seen = 0;
    for (QAction* action : frame()->findChildren<QAction*>()) {
        const int id = commandOf(action);
        if (id < 0)
            continue;
        ++seen;
        QCOMPARE(action->isEnabled(), enabled.contains(id));
        QCOMPARE(action->isChecked(), checked.contains(id));
    }
    // Every command of the menu (運行 and 結構填補 among them, the twelve of the
    // selection, the healing brush, another result and the recipe's export)
    // and the wand's tolerance box, the recent-file list empty.
    QCOMPARE(seen, 34);
    // The toolbar's buttons follow their actions.
    QVERIFY(!frame()->GetToolBar()->widgetForAction(frame()->ActionFor(ID_FILE_SAVE))->isEnabled());
    QVERIFY(frame()->GetToolBar()->widgetForAction(frame()->ActionFor(ID_FILE_OPEN))->isEnabled());
}

// A command is held back in two places, by the disabled action and by the routing. The test checks
// the routing alone first, then forces the action on to show that the routing still refuses.
void MainFrameTest::disabledCommandNeverReachesItsHandler()
{
    // Run is disabled without an image; neither the action nor the routing lets it through.
    QVERIFY(!frame()->ActionFor(ID_FILL_RUN)->isEnabled());
    QVERIFY(!frame()->dispatchCommand(ID_FILL_RUN));
    frame()->ActionFor(ID_FILL_RUN)->setEnabled(true);   // a stale state, as if not refreshed
    // QAction::trigger does nothing on a disabled action, so without the forced flag this call
    // would never get as far as the routing.
    frame()->ActionFor(ID_FILL_RUN)->trigger();
    QVERIFY(doc()->received.empty());
    QVERIFY(!doc()->IsJobRunning());
    QVERIFY(!frame()->ActionFor(ID_FILL_RUN)->isEnabled());   // refreshed after the attempt
}

// Both undo keys and the redo key are tried twice, once with the commands off and once with them
// on. The received list of the document shows which commands got through, and in what order.
void MainFrameTest::undoAndRedoKeys()
{
    showAndActivate();
    QWidget* target = frame()->GetActiveView();
    // Disabled: the keys do nothing.
    QTest::keyClick(target, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(target, Qt::Key_Backspace, Qt::AltModifier);
    QTest::keyClick(target, Qt::Key_Y, Qt::ControlModifier);
    QVERIFY(doc()->received.empty());

    // Turns both commands on without an image or any history to undo. The document has not
    // announced the change, so the actions are refreshed by hand on the next line.
    doc()->forceEnabled = { ID_EDIT_UNDO, ID_EDIT_REDO };
    frame()->updateActions();
    QTest::keyClick(target, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(target, Qt::Key_Backspace, Qt::AltModifier);
    QTest::keyClick(target, Qt::Key_Y, Qt::ControlModifier);
    // Three keys, three entries: Ctrl+Z and Alt+Backspace each give an undo, Ctrl+Y gives the
    // redo.
    QCOMPARE(doc()->received, (std::vector<int>{ ID_EDIT_UNDO, ID_EDIT_UNDO, ID_EDIT_REDO }));
    // The menu reaches Redo too.
    frame()->ActionFor(ID_EDIT_REDO)->trigger();
    QCOMPARE(doc()->received.back(), int(ID_EDIT_REDO));
}

void MainFrameTest::zoomKeysFollowTheEnablingRules_data()
{
    QTest::addColumn<float>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("keypad");
    QTest::addColumn<float>("after");
    QTest::newRow("+ zooms in") << 1.0f << int(Qt::Key_Plus) << false << 1.5f;
    QTest::newRow("keypad + zooms in") << 2.0f << int(Qt::Key_Plus) << true << 4.0f;
    QTest::newRow("+ at 16 does nothing") << 16.0f << int(Qt::Key_Plus) << false << 16.0f;
    QTest::newRow("keypad + at 16 does nothing") << 16.0f << int(Qt::Key_Plus) << true << 16.0f;
    QTest::newRow("- zooms out") << 1.0f << int(Qt::Key_Minus) << false << 0.75f;
    QTest::newRow("keypad - zooms out") << 0.5f << int(Qt::Key_Minus) << true << 0.25f;
    QTest::newRow("- at an eighth does nothing") << 0.125f << int(Qt::Key_Minus) << false << 0.125f;
    QTest::newRow("/ back to 1:1") << 4.0f << int(Qt::Key_Slash) << false << 1.0f;
    QTest::newRow("keypad / back to 1:1") << 0.25f << int(Qt::Key_Slash) << true << 1.0f;
}

// Presses the same key twice: first without an image, where the document must receive nothing,
// then with one opened and the zoom set to the row's start.
void MainFrameTest::zoomKeysFollowTheEnablingRules()
{
    QFETCH(float, start);
    QFETCH(int, key);
    QFETCH(bool, keypad);
    QFETCH(float, after);
    // Without an image every zoom command is off, and so are its keys.
    showAndActivate();
    QTest::keyClick(frame()->GetActiveView(), Qt::Key(key), keypad ? Qt::KeypadModifier : Qt::NoModifier);
    QVERIFY(doc()->received.empty());

    QVERIFY(m_app->OpenDocumentFile(imagePath(QStringLiteral("z.png"))));
    // Set directly instead of through zoom commands, so the actions still reflect the old factor
    // until updateActions runs.
    doc()->ZoomFactor = start;
    frame()->updateActions();
    QTest::keyClick(frame()->GetActiveView(), Qt::Key(key), keypad ? Qt::KeypadModifier : Qt::NoModifier);
    QCOMPARE(doc()->ZoomFactor, after);
    // The menu's enabling follows, as after the menu item itself.
    QCOMPARE(frame()->ActionFor(ID_VIEW_ACTUAL_SIZE)->isEnabled(), after != 1.0f);
    // With a start of 2 and the keypad plus, the zoom becomes 4 and both commands checked here are
    // on. At 16 zooming in is off, and back at 1 the actual size command is off.
    QCOMPARE(frame()->ActionFor(ID_VIEW_ZOOM_IN)->isEnabled(), after < 16.0f);
}

// Goes up one step by the action and back by a click on the real button, from 1 to 1.5 to 1,
// checking after each that the actual size command was refreshed without a call to updateActions.
void MainFrameTest::zoomThroughMenuAndToolbar()
{
    QVERIFY(m_app->OpenDocumentFile(imagePath(QStringLiteral("z.png"))));
    showAndActivate();
    QCOMPARE(doc()->ZoomFactor, 1.0f);
    QVERIFY(frame()->ActionFor(ID_VIEW_ZOOM_IN)->isEnabled());
    frame()->ActionFor(ID_VIEW_ZOOM_IN)->trigger();   // the menu item
    QCOMPARE(doc()->ZoomFactor, 1.5f);
    QVERIFY(frame()->ActionFor(ID_VIEW_ACTUAL_SIZE)->isEnabled());   // refreshed after the command

    auto* zoomOut = qobject_cast<QToolButton*>(frame()->GetToolBar()->widgetForAction(frame()->ActionFor(ID_VIEW_ZOOM_OUT)));
    QVERIFY(zoomOut);
    QTest::mouseClick(zoomOut, Qt::LeftButton);   // the toolbar button
    QCOMPARE(doc()->ZoomFactor, 1.0f);
    QVERIFY(!frame()->ActionFor(ID_VIEW_ACTUAL_SIZE)->isEnabled());
}

// The enabled state of an action is a copy that can be out of date. The test changes the polygon's
// point count behind the frame's back, confirms that the action has not noticed, and then checks
// the two events that must refresh it.
void MainFrameTest::menusRefreshBeforeOpening()
{
    QVERIFY(m_app->OpenDocumentFile(imagePath(QStringLiteral("m.png"))));
    showAndActivate();
    QVERIFY(!frame()->ActionFor(ID_FILL_RUN)->isEnabled());
    QVERIFY(!frame()->ActionFor(ID_FILL_STRUCTURE)->isEnabled());
    // A selection changes no signal of the document; opening the menu asks again.
    doc()->LassoCount = 2;
    QVERIFY(!frame()->ActionFor(ID_FILL_RUN)->isEnabled());
    QMenu* fillMenu = frame()->menuBar()->actions().at(4)->menu();
    QVERIFY(fillMenu->actions().contains(frame()->ActionFor(ID_FILL_RUN)));
    QVERIFY(fillMenu->actions().contains(frame()->ActionFor(ID_FILL_STRUCTURE)));
    // popup returns at once, whereas exec would wait here for a choice that no one makes.
    fillMenu->popup(frame()->mapToGlobal(QPoint(10, 10)));
    QTRY_VERIFY(fillMenu->isVisible());
    QVERIFY(frame()->ActionFor(ID_FILL_RUN)->isEnabled());
    QVERIFY(frame()->ActionFor(ID_FILL_STRUCTURE)->isEnabled());
    fillMenu->hide();

    // So does a mouse release in the view.
    doc()->LassoCount = 0;
    // Emitting the signal stands in for a real release in the view. With the count back at 0 the
    // refresh has to turn both fill commands off again.
    emit frame()->GetActiveView()->mouseReleased();
    QVERIFY(!frame()->ActionFor(ID_FILL_RUN)->isEnabled());
    QVERIFY(!frame()->ActionFor(ID_FILL_STRUCTURE)->isEnabled());
}

// Opens five files for a list of four: the newest comes first and 1.png drops out, leaving 5, 4,
// 3, 2. The list is then checked in three places, in the menu, in the stored settings and in a
// second application started from them.
void MainFrameTest::recentFilesSurviveRestart()
{
    QStringList opened;
    for (const char* name : { "1.png", "2.png", "3.png", "4.png", "5.png" }) {
        opened << QDir::cleanPath(imagePath(QString::fromUtf8(name)));
        QVERIFY(m_app->OpenDocumentFile(opened.last()));
    }
    const QStringList expected = { opened[4], opened[3], opened[2], opened[1] };
    QCOMPARE(m_app->RecentFiles().Paths(), expected);

    // Collects the visible recent-file entries of the given frame. The frame is a parameter
    // because the restart below replaces it. A wrong prompt adds an extra line to the result, so
    // it makes the comparison of the texts fail as well.
    auto menuTexts = [](CMainFrame* f) {
        QStringList texts;
        for (QAction* action : f->RecentFileMenu()->actions()) {
            const int id = commandOf(action);
            if (id >= ID_FILE_MRU_FILE1 && id <= ID_FILE_MRU_FILE4 && action->isVisible()) {
                texts << action->text();
                if (action->statusTip() != QStringLiteral("開啟此文件"))
                    texts << QStringLiteral("bad prompt");
            }
        }
        return texts;
    };
    // The ampersand before each number makes that digit the entry's menu key.
    const QStringList shown = { "&1 " + expected[0], "&2 " + expected[1], "&3 " + expected[2], "&4 " + expected[3] };
    QCOMPARE(menuTexts(frame()), shown);

    m_app.reset();   // exit
    {
        // Opened after the application is gone, to see what it left behind. The stored names count
        // from 1, so File1 holds the newest path.
        QSettings settings(QStringLiteral("Mabrel"), QStringLiteral("Velmora"));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(settings.value(QStringLiteral("Recent File List/File%1").arg(i + 1)).toString(), expected[i]);
    }
    // Started without clearing the settings, unlike in init; the list can come from nowhere else.
    m_app = makeApp();   // and start again
    QCOMPARE(m_app->RecentFiles().Paths(), expected);
    QCOMPARE(menuTexts(frame()), shown);
    // With entries, the placeholder is gone; the entries are enabled.
    for (QAction* action : frame()->RecentFileMenu()->actions()) {
        if (action->text() == QStringLiteral("最近的檔案"))
            QVERIFY(!action->isVisible());
    }
    QVERIFY(frame()->ActionFor(ID_FILE_MRU_FILE4)->isEnabled());
}

// Choosing a recent file that no longer exists must give one message, drop the entry and leave the
// open image alone.
void MainFrameTest::recentFileThatHasGone()
{
    const QString kept = QDir::cleanPath(imagePath(QStringLiteral("kept.png")));
    const QString gone = QDir::cleanPath(imagePath(QStringLiteral("gone.png")));
    QVERIFY(m_app->OpenDocumentFile(kept));
    QVERIFY(m_app->OpenDocumentFile(gone));
    QVERIFY(m_app->OpenDocumentFile(kept));   // already shown: nothing to do, stays first
    QCOMPARE(m_app->RecentFiles().Paths(), (QStringList{ kept, gone }));
    QVERIFY(QFile::remove(gone));

    // The second entry is the deleted file. The command counts as handled although the opening
    // fails, so the result is true.
    QVERIFY(frame()->dispatchCommand(ID_FILE_MRU_FILE2));
    QCOMPARE(int(m_dialogs->messages.size()), 1);   // the document's message
    QVERIFY(!m_dialogs->messages[0].text.isEmpty());
    QCOMPARE(m_app->RecentFiles().Paths(), QStringList{ kept });
    // With one path left there is no action at all for the second entry, not just a disabled one.
    QVERIFY(!frame()->ActionFor(ID_FILE_MRU_FILE2));
    QVERIFY(doc()->IsImageLoaded());   // the image shown before is untouched
    QCOMPARE(doc()->GetPathName(), kept);

    // The list stays usable.
    m_dialogs->messages.clear();
    // The first entry is the file already open, so choosing it must go through without a message.
    QVERIFY(frame()->ActionFor(ID_FILE_MRU_FILE1)->isEnabled());
    frame()->ActionFor(ID_FILE_MRU_FILE1)->trigger();
    QVERIFY(m_dialogs->messages.empty());
    QCOMPARE(doc()->GetPathName(), kept);
}

// Three starts with a file argument: a readable image, a path that does not exist, and a text file
// named as a JPEG. The last two must make InitInstance report failure.
void MainFrameTest::commandLineOpensOrFails()
{
    const QString path = QDir::cleanPath(imagePath(QStringLiteral("cmd.png")));
    m_app.reset();
    bool started = false;
    m_app = makeApp({ path }, &started);
    QVERIFY(started);
    QVERIFY(doc()->IsImageLoaded());
    QCOMPARE(frame()->windowTitle(), QStringLiteral("cmd.png - Velmora"));
    QVERIFY(frame()->isVisible());

    // The old application is gone and its messages are cleared before the next start, so the count
    // below belongs to that start alone.
    m_app.reset();
    m_dialogs->messages.clear();
    m_app = makeApp({ m_files->filePath(QStringLiteral("missing.png")) }, &started);
    QVERIFY(!started);
    QCOMPARE(int(m_dialogs->messages.size()), 1);
    // makeApp returns the application after a failed start as well, which is why its frame can be
    // asked here; it exists but was never shown.
    QVERIFY(!frame()->isVisible());

    // The extension is one the program accepts, so the failure has to come from the content of the
    // file.
    QFile notAnImage(m_files->filePath(QStringLiteral("text.jpg")));
    QVERIFY(notAnImage.open(QIODevice::WriteOnly));
    notAnImage.write("no picture here");
    notAnImage.close();
    m_app.reset();
    m_dialogs->messages.clear();
    m_app = makeApp({ notAnImage.fileName() }, &started);
    QVERIFY(!started);
    QVERIFY(!m_dialogs->messages.empty());
    QCOMPARE(m_dialogs->messages.front().icon, IMessageSink::Icon::Stop);
}

// The answer travels as an int because QFETCH needs a type known to Qt's meta-type system; the
// test casts it back.
void MainFrameTest::savePromptBeforeReplacing_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("replaced");
    QTest::addColumn<bool>("savedFirst");
    QTest::newRow("yes saves, then opens") << int(IShellDialogs::SaveChoice::Yes) << true << true;
    QTest::newRow("no opens without saving") << int(IShellDialogs::SaveChoice::No) << true << false;
    QTest::newRow("cancel keeps everything") << int(IShellDialogs::SaveChoice::Cancel) << false << false;
}

// Opens one file, marks it modified and then opens another, with the answer to the save question
// taken from the row. For Yes, first.png is back on disk, the second file is shown and nothing is
// modified; for Cancel, the first stays open, modified and unsaved.
void MainFrameTest::savePromptBeforeReplacing()
{
    QFETCH(int, answer);
    QFETCH(bool, replaced);
    QFETCH(bool, savedFirst);
    const QString first = QDir::cleanPath(imagePath(QStringLiteral("first.png")));
    const QString second = QDir::cleanPath(imagePath(QStringLiteral("second.png")));
    QVERIFY(m_app->OpenDocumentFile(first));
    QVERIFY(QFile::remove(first));   // a save is the only way back
    doc()->SetModifiedFlag(true);

    m_dialogs->saveAnswers = { static_cast<IShellDialogs::SaveChoice>(answer) };
    m_dialogs->openAnswers = { second };
    // True for all three answers, since the command was carried out even when the user backs out
    // of it.
    QVERIFY(frame()->dispatchCommand(ID_FILE_OPEN));
    QCOMPARE(m_dialogs->saveQuestions, QStringList{ QStringLiteral("first.png") });
    QCOMPARE(doc()->GetPathName(), replaced ? second : first);
    QCOMPARE(QFile::exists(first), savedFirst);
    QCOMPARE(doc()->IsModified(), !replaced);
}

// The exit command with Cancel leaves the window open; closing it with No goes through. The
// question names an untitled document by its placeholder title.
void MainFrameTest::closePromptsAndCanBeCancelled()
{
    showAndActivate();
    doc()->SetModifiedFlag(true);
    m_dialogs->saveAnswers = { IShellDialogs::SaveChoice::Cancel };
    frame()->ActionFor(ID_APP_EXIT)->trigger();
    QVERIFY(frame()->isVisible());
    QCOMPARE(m_dialogs->saveQuestions, QStringList{ QStringLiteral("未命名") });

    m_dialogs->saveAnswers = { IShellDialogs::SaveChoice::No };
    // Created after the cancelled attempt, so the single signal counted here belongs to the close
    // that went through.
    QSignalSpy closing(frame(), &CMainFrame::frameClosing);
    QVERIFY(frame()->close());
    QCOMPARE(closing.count(), 1);
    QVERIFY(!frame()->isVisible());
}

void MainFrameTest::saveAsUsesTheDialogAndTheList()
{
    const QString source = QDir::cleanPath(imagePath(QStringLiteral("src.png")));
    QVERIFY(m_app->OpenDocumentFile(source));
    const QString target = QDir::cleanPath(m_files->filePath(QStringLiteral("copy.png")));

    m_dialogs->saveAsAnswers = { QString() };   // cancelled: nothing happens
    QVERIFY(frame()->dispatchCommand(ID_FILE_SAVE_AS));
    QCOMPARE(doc()->GetPathName(), source);
    QVERIFY(!QFile::exists(target));

    m_dialogs->saveAsAnswers = { target };
    QVERIFY(frame()->dispatchCommand(ID_FILE_SAVE_AS));
    // The dialog was offered the path the document had before this save, not the new one.
    QCOMPARE(m_dialogs->saveAsSuggestions.last(), source);
    QVERIFY(QFile::exists(target));
    QCOMPARE(doc()->GetPathName(), target);
    QCOMPARE(frame()->windowTitle(), QStringLiteral("copy.png - Velmora"));
    QCOMPARE(m_app->RecentFiles()[0], target);

    // An extension no encoder knows: the document's message, the name unchanged.
    m_dialogs->saveAsAnswers = { m_files->filePath(QStringLiteral("copy.xyz")) };
    // The document refuses the unknown extension, yet the command itself was handled. Its path
    // stays at the copy saved before.
    QVERIFY(frame()->dispatchCommand(ID_FILE_SAVE_AS));
    QCOMPARE(int(m_dialogs->messages.size()), 1);
    QCOMPARE(doc()->GetPathName(), target);
}

// Fills a folder with one file for each image extension and three others, then reads what the
// dialog's own file model lists under each filter. The upper-case BMP shows that case does not
// matter, and gif is among the files that must be left out.
void MainFrameTest::openDialogMatchesTheTenExtensions()
{
    const QStringList images = { "a.jpg", "b.BMP", "c.dib", "d.rle", "e.jpeg", "f.jpe", "g.jfif", "h.tiff", "i.tif", "j.png" };
    const QStringList others = { "k.gif", "l.txt", "noextension" };
    for (const QString& name : images + others) {
        // The files stay empty because the filter looks at names alone; each is closed when it
        // goes out of scope.
        QFile file(m_files->filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    std::unique_ptr<QFileDialog> dialog(CShellDialogs::CreateOpenDialog(nullptr));
    // Qt's own dialog keeps its listing in a QFileSystemModel child, which is what the test looks
    // into; a native dialog would not offer that.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    QCOMPARE(dialog->nameFilters(), FileDialogFilters::OpenFilters());
    auto* model = dialog->findChild<QFileSystemModel*>();
    QVERIFY(model);
    // The model reads folders in a thread of its own, so the spy is in place before the folder is
    // set and cannot miss the signal.
    QSignalSpy loaded(model, &QFileSystemModel::directoryLoaded);
    dialog->setDirectory(m_files->path());
    dialog->show();
    QVERIFY(loaded.count() > 0 || loaded.wait(5000));

    // Reads the listing again at each call, as filtering finishes some time after the filter is
    // chosen and QTRY_COMPARE repeats the call until the names match. Sorting takes the order of
    // the model's rows out of the comparison.
    auto listed = [&]() {
        QStringList names;
        const QModelIndex root = model->index(m_files->path());
        for (int row = 0; row < model->rowCount(root); ++row)
            names << model->index(row, 0, root).data().toString();
        names.sort();
        return names;
    };
    QStringList expectedImages = images;
    expectedImages.sort();
    QTRY_COMPARE(listed(), expectedImages);

    dialog->selectNameFilter(FileDialogFilters::AllFilesFilter());
    QStringList everything = images + others;
    everything.sort();
    QTRY_COMPARE(listed(), everything);
}

// A name without an extension gets .jpg while the image filter is chosen and stays as typed under
// the all-files filter; a name with an extension is kept. The filter is switched there and back to
// show that the rule follows it both ways.
void MainFrameTest::saveDialogAppendsJpgForTheImageEntry()
{
    std::unique_ptr<QFileDialog> dialog(CShellDialogs::CreateSaveDialog(nullptr, QString()));
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setDirectory(m_files->path());
    QVERIFY(FileDialogFilters::IsImageFilter(dialog->selectedNameFilter()));
    QCOMPARE(dialog->selectedNameFilter(), QStringLiteral("圖像檔案 (*.jpeg;*.bmp;*.gif;*.tiff;*.png)"));
    dialog->selectFile(QStringLiteral("photo"));
    QCOMPARE(QFileInfo(dialog->selectedFiles().value(0)).fileName(), QStringLiteral("photo.jpg"));
    dialog->selectFile(QStringLiteral("photo.png"));
    QCOMPARE(QFileInfo(dialog->selectedFiles().value(0)).fileName(), QStringLiteral("photo.png"));

    // A user's choice reports the shown name, as the dialog hides the patterns.
    dialog->selectNameFilter(FileDialogFilters::AllFilesFilter());
    // Qt emits filterSelected for a choice made by the user, not for selectNameFilter called from
    // code, so the test sends the signal itself.
    emit dialog->filterSelected(dialog->selectedNameFilter());
    dialog->selectFile(QStringLiteral("photo"));
    QCOMPARE(QFileInfo(dialog->selectedFiles().value(0)).fileName(), QStringLiteral("photo"));
    // The same rule as a plain function of path and filter, which must agree with what the dialog
    // reports.
    QCOMPARE(FileDialogFilters::ApplyDefaultExtension(QStringLiteral("/d/photo"), dialog->selectedNameFilter()), QStringLiteral("/d/photo"));

    dialog->selectNameFilter(FileDialogFilters::ImageFilter());
    emit dialog->filterSelected(dialog->selectedNameFilter());
    dialog->selectFile(QStringLiteral("photo"));
    QCOMPARE(QFileInfo(dialog->selectedFiles().value(0)).fileName(), QStringLiteral("photo.jpg"));
    QCOMPARE(FileDialogFilters::ApplyDefaultExtension(QStringLiteral("/d/photo"), dialog->selectedNameFilter()), QStringLiteral("/d/photo.jpg"));
}

// Checks where help is looked for, then what happens with no file in place and with one in the
// first or third place. All three names come from the executable's name, which here is the test's
// own and not velmora.
void MainFrameTest::helpOpensTheFileNamedAfterTheProgram()
{
    const QStringList candidates = CMainFrame::HelpFileCandidates(QCoreApplication::applicationFilePath());
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QCOMPARE(candidates.size(), 3);
    QCOMPARE(QFileInfo(candidates[0]).fileName(), name + ".html");
    QCOMPARE(QFileInfo(candidates[0]).absolutePath(), QCoreApplication::applicationDirPath());
    QVERIFY(candidates[1].endsWith(QStringLiteral(".chm")));
    // As installed: <prefix>/bin/velmora finds <prefix>/share/doc/velmora/velmora.html.
    QCOMPARE(CMainFrame::HelpFileCandidates(QStringLiteral("/opt/v/bin/velmora")).value(2),
             QStringLiteral("/opt/v/share/doc/velmora/velmora.html"));
    QDir prefix(QCoreApplication::applicationDirPath());
    // From the program's folder up to its parent, as from /opt/v/bin to /opt/v. The folder under
    // share/doc is velmora whatever the program is called; the file name follows the program.
    QVERIFY(prefix.cdUp());
    QCOMPARE(candidates[2], prefix.filePath(QStringLiteral("share/doc/velmora/") + name + ".html"));
    // A help file already there would stop the first half from seeing the error message, and the
    // loop further down would overwrite and delete it.
    for (const QString& candidate : candidates)
        QVERIFY2(!QFile::exists(candidate), "a help file is in the way of the test");

    // From here on Qt hands file URLs to the named slot instead of starting a browser. The handler
    // holds for the whole process, so it is taken out again at the end.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openHelpUrl");
    showAndActivate();
    // None there: the message, and no attempt to open anything.
    QTest::keyClick(frame()->GetActiveView(), Qt::Key_F1);
    QCOMPARE(m_dialogs->messageTexts(), QStringList{ QStringLiteral("無法啟動說明。") });
    QVERIFY(m_openedUrls.isEmpty());

    // Beside the executable, or where an installed program keeps it.
    for (const QString& candidate : { candidates[0], candidates[2] }) {
        QVERIFY(QDir().mkpath(QFileInfo(candidate).absolutePath()));
        QFile help(candidate);
        QVERIFY(help.open(QIODevice::WriteOnly));
        help.write("<html></html>");
        help.close();
        m_dialogs->messages.clear();
        m_openedUrls.clear();
        frame()->ActionFor(ID_HELP_FINDER)->trigger();
        // Removed before the comparisons, because a failed one leaves the test at once and a file
        // left behind would block the next run.
        QFile::remove(candidate);
        QCOMPARE(m_openedUrls, QList<QUrl>{ QUrl::fromLocalFile(candidate) });
        QVERIFY(m_dialogs->messages.empty());
    }
    prefix.rmpath(QStringLiteral("share/doc/velmora"));   // only the folders left empty
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

// Shift+F1 enters the mode and Esc leaves it. Esc is also the key that cancels a fill, so this
// shows that the mode takes it first: the cursor and the idle text come back and no message
// appears.
void MainFrameTest::contextHelpMode()
{
    showAndActivate();
    QTest::keyClick(frame()->GetActiveView(), Qt::Key_F1, Qt::ShiftModifier);
    QVERIFY(frame()->InContextHelpMode());
    QCOMPARE(frame()->GetMessageBar()->GetPaneText(0), QStringLiteral("選取需要說明的對象"));
    // The help cursor everywhere, not a "not allowed" sign.
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WhatsThisCursor);
    QTest::keyClick(frame()->GetActiveView(), Qt::Key_Escape);
    QVERIFY(!frame()->InContextHelpMode());
    QVERIFY(!QApplication::overrideCursor());
    QCOMPARE(frame()->GetMessageBar()->GetPaneText(0), QStringLiteral("要獲得說明，請按 F1鍵"));
    QVERIFY(m_dialogs->messages.empty());
}

// The help column says whether a click at that place asks for help. A disabled button does so too,
// while a click on the status bar just ends the mode.
void MainFrameTest::contextHelpClickAsksForHelp_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("help");
    QTest::newRow("the view") << QStringLiteral("view") << true;
    QTest::newRow("an enabled button") << QStringLiteral("about") << true;
    QTest::newRow("a disabled button") << QStringLiteral("run") << true;
    QTest::newRow("a menu item") << QStringLiteral("menu") << true;
    QTest::newRow("the status bar") << QStringLiteral("status") << false;
}

// No help file exists here, so the message that help cannot be started is the evidence that it was
// asked for. Whatever was clicked, the mode must end and the override cursor must go.
void MainFrameTest::contextHelpClickAsksForHelp()
{
    QFETCH(QString, where);
    QFETCH(bool, help);
    showAndActivate();
    frame()->dispatchCommand(ID_CONTEXT_HELP);
    QVERIFY(frame()->InContextHelpMode());
    QToolBar* bar = frame()->GetToolBar();
    if (where == QLatin1String("view")) {
        QTest::mouseClick(frame()->GetActiveView()->viewport(), Qt::LeftButton, {}, QPoint(30, 30));
    } else if (where == QLatin1String("about") || where == QLatin1String("run")) {
        // Without an image About is enabled and Run is not, which gives one button of each kind.
        QWidget* button = bar->widgetForAction(frame()->ActionFor(where == QLatin1String("about") ? ID_APP_ABOUT : ID_FILL_RUN));
        QVERIFY(button);
        QCOMPARE(button->isEnabled(), where == QLatin1String("about"));
        // A prompt shown while the pointer rested on the button.
        QStatusTipEvent tip(Resources::CommandPrompt(ID_APP_ABOUT));
        QCoreApplication::sendEvent(button, &tip);
        QTest::mouseClick(button, Qt::LeftButton);
    } else if (where == QLatin1String("menu")) {
        // Triggering the action stands for choosing the item in the open menu.
        frame()->ActionFor(ID_APP_ABOUT)->trigger();
    } else {
        QTest::mouseClick(frame()->GetMessageBar(), Qt::LeftButton, {}, QPoint(5, 5));
    }
    QVERIFY(!frame()->InContextHelpMode());
    // The About command itself did not run: help was asked for instead.
    QCOMPARE(m_dialogs->aboutShown, 0);
    QCOMPARE(m_dialogs->messageTexts(), help ? QStringList{ QStringLiteral("無法啟動說明。") } : QStringList{});
    // After the box the pane shows the idle text, not a button's prompt.
    QCOMPARE(frame()->GetMessageBar()->GetPaneText(0), QStringLiteral("要獲得說明，請按 F1鍵"));
    QVERIFY(!QApplication::overrideCursor());
}

// Runs the built program as a separate process, and is skipped where it has not been built. The
// version must be printed and the program end by itself within ten seconds; trimming takes off the
// line break.
void MainFrameTest::versionOnTheCommandLine()
{
    const QString program = QStringLiteral(VELMORA_BINARY_DIR "/app/velmora");
    if (!QFile::exists(program))
        QSKIP("the velmora executable is not built");
    QProcess process;
    process.start(program, { QStringLiteral("--version") });
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()).trimmed(), QStringLiteral("Velmora 1.0.0.2"));
}

namespace
{
// The processes whose whole command line is `arguments`, from /proc.
QList<qint64> processesRunning(const QStringList& arguments)
{
    // Looks through the numbered folders of /proc, one for each process, and compares the command
    // lines word for word. A process with further arguments is therefore no match.
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(entry));
        // A process can end between the listing and this line, in which case its file is gone and
        // it is passed over.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QByteArray line = file.readAll();
        // The kernel ends each argument with a zero byte. Without taking off the last one, the
        // split would add an empty word: two arguments would come out as three and never match.
        // Just one byte is removed, so an empty last argument survives.
        if (line.endsWith('\0'))
            line.chop(1);
        QStringList words;
        for (const QByteArray& word : line.split('\0'))
            words.append(QString::fromLocal8Bit(word));
        if (words == arguments)
            found.append(pid);
    }
    return found;
}
} // namespace

void MainFrameTest::furtherFilesOpenInProcessesOfTheirOwn()
{
    // As a desktop entry's %F passes two files chosen together: the first
    // opens in this window, the second in a new process of the program
    // with that one file, named absolutely.
    const QString program = QStringLiteral(VELMORA_BINARY_DIR "/app/velmora");
    if (!QFile::exists(program))
        QSKIP("the velmora executable is not built");
    const QString first = imagePath(QStringLiteral("first.png"));
    const QString second = imagePath(QStringLiteral("second one.png"));
    QProcess process;
    // The redirected settings path of this test does not reach another process, so the program
    // gets its own configuration folder through the environment. The offscreen platform lets it
    // run without a display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_files->filePath(QStringLiteral("config")));
    process.setProcessEnvironment(environment);
    // The second file is passed by its bare name and found through this working folder, so an
    // absolute path in the new process shows that the program resolved it. The space in the name
    // shows that it stays one argument.
    process.setWorkingDirectory(QFileInfo(second).absolutePath());
    process.start(program, { first, QFileInfo(second).fileName() });
    QVERIFY(process.waitForStarted(10000));

    const QStringList secondLine = { program, QFileInfo(second).absoluteFilePath() };
    QList<qint64> started;
    QDeadlineTimer deadline(20000);
    // Polls until the second process appears or twenty seconds have passed; if time runs out the
    // list stays empty and the size check below fails.
    while ((started = processesRunning(secondLine)).isEmpty() && !deadline.hasExpired())
        QTest::qWait(50);
    // The first stays open with its own file; nothing else was started.
    QTest::qWait(300);
    const bool firstRunning = process.state() == QProcess::Running;
    // The first process has three words on its command line, the program and two files, so it does
    // not match this two-word line. A match would mean that its own file had been handed on as
    // well.
    const QList<qint64> startedForFirst = processesRunning({ program, QFileInfo(first).absoluteFilePath() });
    // Everything is stopped before the comparisons, since a failed one returns at once and would
    // leave programs running. The second process is not a child of this QProcess and has to be
    // ended by its id.
    for (qint64 pid : started)
        ::kill(pid_t(pid), SIGTERM);
    process.kill();
    process.waitForFinished(10000);
    QCOMPARE(started.size(), 1);
    QVERIFY(firstRunning);
    QVERIFY(startedForFirst.isEmpty());
}

// Provides a main that creates the QApplication which initTestCase casts to. The moc file is
// included below because a class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(MainFrameTest)
#include "MainFrameTest.moc"
