// The selection in the shell: the brush keys and the size they show, the
// grow and shrink dialogs and what they remember, saving and loading a
// selection from the menu, the idle text after an open, and a frame that
// stops a running fill when it closes, with or without a question first.
#include <memory>

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "CEditRecipe.h"
#include "CMainFrame.h"
#include "CStatusBar.h"
#include "CVelmoraApp.h"
#include "CVelmoraDoc.h"
#include "CVelmoraView.h"
#include "CommandIds.h"
#include "Resources.h"
#include "ShellTestSupport.h"

// Drives the real application shell through command ids and key events, then compares the
// document, the pane text and the enabled actions with worked-out values. Qt Test runs init before
// and cleanup after each test slot, so a test starts with cleared settings, a new app and a 300 by
// 200 photo open in it. Answers are queued in m_dialogs before the command that asks for them;
// with an empty queue the scripted dialogs answer as if cancelled. Where a brushed selection is
// needed, paintDot makes it, except in the test that builds its own document and frame.
class SelectionShellTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void bracketKeysResizeTheBrushAndSaySo();
    void growAndShrinkAskAndRemember();
    void selectionSavedAndLoadedFromTheMenu();
    void openingPutsBackTheIdleText();
    void frameWithoutACloseQueryStillStopsTheFill();
    void backslashSaysWhichPictureIsShown();
    void recipeExportedFromTheFileMenu();

private:
    // Looked up through m_app on each call, so these helpers follow the new app when a test
    // replaces it halfway.
    CMainFrame* frame() const { return m_app->GetMainWnd(); }
    CVelmoraDoc* doc() const { return m_app->GetDocument(); }
    QString paneText() const { return frame()->GetMessageBar()->GetPaneText(0); }
    void paintDot(QPoint at, int size);

    QTemporaryDir m_settingsDir;
    // Made anew for each test and deleted with its files, while m_settingsDir lasts for the whole
    // run.
    std::unique_ptr<QTemporaryDir> m_files;
    // The app is given a bare pointer to these dialogs. They are declared before m_app so that
    // they are destroyed after it.
    std::unique_ptr<ScriptedDialogs> m_dialogs;
    std::unique_ptr<CVelmoraApp> m_app;
    QString m_photo;
};

void SelectionShellTest::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    // The redirect has to come before the first QSettings object, because setPath does not affect
    // existing ones, and init clears whatever store is in use.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
    CVelmoraApp::SetUpApplication(*static_cast<QApplication*>(QCoreApplication::instance()));
}

void SelectionShellTest::init()
{
    // Must precede the app: a brush size of 23 stored by one test would otherwise break the check
    // for 20 in another.
    QSettings().clear();
    m_files = std::make_unique<QTemporaryDir>();
    m_dialogs = std::make_unique<ScriptedDialogs>();
    m_app = std::make_unique<CVelmoraApp>(m_dialogs.get());
    m_photo = m_files->filePath(QStringLiteral("photo.png"));
    QVERIFY(writeTestImage(m_photo, 300, 200));
    QVERIFY(m_app->InitInstance({ m_photo }));
    frame()->show();
    QVERIFY(QTest::qWaitForWindowExposed(frame()));
}

void SelectionShellTest::cleanup()
{
    // A failed check returns from its test at once and can leave a fill running, so the job is
    // ended before the app is destroyed.
    if (m_app && doc())
        doc()->CancelAndWaitForJob();
    m_app.reset();
    m_dialogs.reset();
    m_files.reset();
}

// Start and end of the stroke coincide, so one dab is laid: size 1 at (100, 100) selects that
// single pixel. The actions are refreshed here because callers check or dispatch commands straight
// afterwards.
void SelectionShellTest::paintDot(QPoint at, int size)
{
    doc()->SetBrushSize(size);
    doc()->PaintSelection(at, at, false);
    doc()->SelectionChanged();
    frame()->updateActions();
}

void SelectionShellTest::bracketKeysResizeTheBrushAndSaySo()
{
    QCOMPARE(doc()->BrushSize, 20);
    // Qt matches window shortcuts only in the active window, so activation is awaited before the
    // first key.
    frame()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frame()));
    QTest::keyClick(frame(), Qt::Key_BracketRight);
    QCOMPARE(doc()->BrushSize, 23);
    QCOMPARE(paneText(), QStringLiteral("筆刷大小: 23 像素"));
    QTest::keyClick(frame(), Qt::Key_BracketRight);
    QCOMPARE(doc()->BrushSize, 26);
    QTest::keyClick(frame(), Qt::Key_BracketLeft);
    QCOMPARE(doc()->BrushSize, 23);
    QCOMPARE(paneText(), QStringLiteral("筆刷大小: 23 像素"));
    // The next start begins with it.
    QCOMPARE(QSettings().value(QStringLiteral("Selection/BrushSize")).toInt(), 23);
    // Ends the first app completely without clearing the settings, which calling init would do.
    // The photo's directory goes too, so the second app starts without a file.
    cleanup();
    m_dialogs = std::make_unique<ScriptedDialogs>();
    m_app = std::make_unique<CVelmoraApp>(m_dialogs.get());
    QVERIFY(m_app->InitInstance({}));
    QCOMPARE(doc()->BrushSize, 23);
}

void SelectionShellTest::growAndShrinkAskAndRemember()
{
    QVERIFY(!frame()->ActionFor(ID_SELECT_GROW)->isEnabled());   // nothing selected yet
    paintDot(QPoint(100, 100), 1);
    QVERIFY(frame()->ActionFor(ID_SELECT_GROW)->isEnabled());
    m_dialogs->pixelAnswers = { 7 };
    QVERIFY(frame()->dispatchCommand(ID_SELECT_GROW));
    QCOMPARE(m_dialogs->pixelInitials, std::vector<int>{ 5 });
    // One pixel grown by 7 on each side: 100 - 7 = 93 for the corner, 1 + 2 * 7 = 15 for the size.
    QCOMPARE(doc()->SelectionBounds(), QRect(93, 93, 15, 15));
    // Cancelled: asked with the last answer, nothing changes.
    QVERIFY(frame()->dispatchCommand(ID_SELECT_GROW));
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    QCOMPARE(m_dialogs->pixelInitials, (std::vector<int>{ 5, 7 }));
    QCOMPARE(doc()->SelectionBounds(), QRect(93, 93, 15, 15));
    // Shrinking remembers its own.
    m_dialogs->pixelAnswers = { 3 };
    QVERIFY(frame()->dispatchCommand(ID_SELECT_SHRINK));
    QCOMPARE(m_dialogs->pixelInitials.back(), 5);
    // Shrinking by 3 undoes part of the growth: 93 + 3 = 96 and 15 - 2 * 3 = 9.
    QCOMPARE(doc()->SelectionBounds(), QRect(96, 96, 9, 9));
    // No answer is left, so this one is cancelled; it only shows that 3 is offered next.
    QVERIFY(frame()->dispatchCommand(ID_SELECT_SHRINK));
    QCOMPARE(m_dialogs->pixelInitials.back(), 3);
}

void SelectionShellTest::selectionSavedAndLoadedFromTheMenu()
{
    QVERIFY(!frame()->ActionFor(ID_SELECT_SAVE)->isEnabled());
    QVERIFY(frame()->ActionFor(ID_SELECT_LOAD)->isEnabled());
    paintDot(QPoint(50, 60), 9);
    const QRect bounds = doc()->SelectionBounds();
    const QString path = m_files->filePath(QStringLiteral("mask.png"));
    m_dialogs->selectionSaveAnswers = { path };
    QVERIFY(frame()->dispatchCommand(ID_SELECT_SAVE));
    // value(0) gives an empty string if no name was suggested, so the comparison fails instead of
    // indexing out of range.
    QCOMPARE(QFileInfo(m_dialogs->selectionSaveSuggestions.value(0)).fileName(), QStringLiteral("photo-selection.png"));
    QVERIFY(QFileInfo(path).isFile());

    QVERIFY(frame()->dispatchCommand(ID_SELECT_NONE));
    QVERIFY(!doc()->HasSelection());
    QVERIFY(!frame()->ActionFor(ID_FILL_RUN)->isEnabled());
    m_dialogs->selectionOpenAnswers = { path };
    QVERIFY(frame()->dispatchCommand(ID_SELECT_LOAD));
    QCOMPARE(doc()->SelectionBounds(), bounds);
    QVERIFY(frame()->ActionFor(ID_FILL_RUN)->isEnabled());

    // A mask of another picture: refused, with both sizes, the selection kept.
    const QString small = m_files->filePath(QStringLiteral("small.png"));
    QVERIFY(writeTestImage(small, 30, 20));
    m_dialogs->selectionOpenAnswers = { small };
    QVERIFY(frame()->dispatchCommand(ID_SELECT_LOAD));
    // Stops the test unless exactly one message came, which the indexing below relies on.
    QCOMPARE(int(m_dialogs->messages.size()), 1);
    QVERIFY(m_dialogs->messages[0].text.contains(QStringLiteral("30 × 20")));
    QVERIFY(m_dialogs->messages[0].text.contains(QStringLiteral("300 × 200")));
    QCOMPARE(doc()->SelectionBounds(), bounds);
}

void SelectionShellTest::openingPutsBackTheIdleText()
{
    paintDot(QPoint(150, 100), 120);
    QVERIFY(frame()->dispatchCommand(ID_FILL_RUN));
    QVERIFY(doc()->IsJobRunning());
    QVERIFY(frame()->dispatchCommand(ID_FILL_CANCEL));
    // Checked without running the event loop, so the cancel must be complete when dispatchCommand
    // returns. It also proves the pane held another text before the open.
    QCOMPARE(paneText(), Resources::LoadString(Resources::IDS_RUN_CANCELLED));
    const QString other = m_files->filePath(QStringLiteral("other.png"));
    QVERIFY(writeTestImage(other, 64, 48));
    QVERIFY(m_app->OpenDocumentFile(other));
    QCOMPARE(paneText(), frame()->IdleMessage());
}

void SelectionShellTest::frameWithoutACloseQueryStillStopsTheFill()
{
    // The application's question hides whether the frame stops the job by
    // itself: a frame with none, closed during a fill, must stop it.
    CVelmoraDoc document;
    // Declared after the document it points to, so the frame is destroyed first.
    CMainFrame bare(&document, nullptr);
    QVERIFY(bare.OnCreate());
    QVERIFY(document.OnOpenDocument(m_photo));
    document.SetBrushSize(150);
    document.PaintSelection(QPoint(150, 100), QPoint(160, 110), false);
    document.SelectionChanged();
    // Connected before the run, so a cancellation sent from inside close is counted.
    QSignalSpy cancelled(&document, &CVelmoraDoc::fillJobCancelled);
    QVERIFY(bare.dispatchCommand(ID_FILL_RUN));
    QVERIFY(document.IsJobRunning());
    bare.show();
    QVERIFY(bare.close());
    QVERIFY(!document.IsJobRunning());
    QCOMPARE(cancelled.count(), 1);
    QCOMPARE(document.historyIndex, 0u);   // the stopped fill left no state behind
}

void SelectionShellTest::backslashSaysWhichPictureIsShown()
{
    CVelmoraView* view = frame()->GetActiveView();
    frame()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frame()));
    view->setFocus();
    // Press and release are sent separately because the first text must be read while the key is
    // down.
    QTest::keyPress(view, Qt::Key_Backslash);
    QCOMPARE(paneText(), QStringLiteral("原始圖像 (放開 \\ 回到目前圖像)"));
    QTest::keyRelease(view, Qt::Key_Backslash);
    QCOMPARE(paneText(), QStringLiteral("目前圖像"));
}

void SelectionShellTest::recipeExportedFromTheFileMenu()
{
    QVERIFY(!frame()->ActionFor(ID_FILE_EXPORT_RECIPE)->isEnabled());   // nothing filled yet
    paintDot(QPoint(150, 100), 15);
    // Set before the run, since the exported step is expected to carry this seed.
    doc()->FillSeed = 8;
    QSignalSpy finished(doc(), &CVelmoraDoc::fillJobFinished);
    QVERIFY(frame()->dispatchCommand(ID_FILL_RUN));
    // Only a signal that arrives during the wait counts, for up to 60 seconds.
    QVERIFY(finished.wait(60000));
    frame()->updateActions();
    QVERIFY(frame()->ActionFor(ID_FILE_EXPORT_RECIPE)->isEnabled());
    const QString path = m_files->filePath(QStringLiteral("edit.json"));
    m_dialogs->recipeAnswers = { path };
    QVERIFY(frame()->dispatchCommand(ID_FILE_EXPORT_RECIPE));
    QCOMPARE(QFileInfo(m_dialogs->recipeSuggestions.value(0)).fileName(), QStringLiteral("photo.json"));
    EditRecipe recipe;
    QString error;
    QVERIFY2(EditRecipe::Read(path, &recipe, &error), qPrintable(error));
    QCOMPARE(recipe.sourceName, QStringLiteral("photo.png"));
    QCOMPARE(recipe.width, 300);
    QCOMPARE(int(recipe.steps.size()), 1);
    QCOMPARE(recipe.steps[0].seed, 8u);
    QVERIFY(recipe.steps[0].selection.Contains(150, 100));
    // Back at the opened picture there is nothing to export.
    QVERIFY(frame()->dispatchCommand(ID_EDIT_UNDO));
    // No updateActions call comes between, so the action must already be off when the undo command
    // returns.
    QVERIFY(!frame()->ActionFor(ID_FILE_EXPORT_RECIPE)->isEnabled());
}

QTEST_MAIN(SelectionShellTest)
#include "SelectionShellTest.moc"
