// A long fill in the running program: Esc stops it and gives back every piece
// of state Run changed; closing and opening during it ask first; the pan
// cursor during it; files dropped on the window; the file dialogs' size.
// Every job here is a real one on a picture large enough to run for seconds.
#include <limits>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QTreeView>
#include <QScreen>
#include <QMimeData>
#include <QProgressBar>
#include <QSettings>
#include <QStatusTipEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "CMainFrame.h"
#include "CProgressBar.h"
#include "CShellDialogs.h"
#include "CStatusBar.h"
#include "CVelmoraApp.h"
#include "CVelmoraView.h"
#include "CommandIds.h"
#include "SelectionMasks.h"
#include "ShellTestSupport.h"

namespace
{
// The sanitizer build runs everything several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif

const QString kIdle = QStringLiteral("要獲得說明，請按 F1鍵");
const QString kCancelled = QStringLiteral("已取消運行");
const QString kStopToExit = QStringLiteral("運行尚未完成，要停止並結束嗎?");
const QString kStopToOpen = QStringLiteral("運行尚未完成，要停止並開啟其他檔案嗎?");

// Everything Run touches or a cancel must give back, as plain values.
struct DocSnapshot
{
    QImage current;
    QImage selection;
    QImage source;
    std::vector<const CBitmap*> held;
    uint32_t index = 0;
    uint32_t top = 0;
    int32_t lassoCount = 0;
    std::vector<QPoint> lasso;
    SourceRectangle sourceRect;
    int32_t tool = 0;
    bool modified = false;
    bool undo = false;
    bool redo = false;

    static DocSnapshot Take(const CVelmoraDoc& doc, const CMainFrame& frame)
    {
        DocSnapshot s;
        s.current = doc.CurrentImage()->ToImage();
        s.selection = doc.SelectionMask->ToImage();
        s.source = doc.SourceMask->ToImage();
        for (const auto& slot : doc.ImageHistory)
            s.held.push_back(slot.get());
        s.index = doc.historyIndex;
        s.top = doc.historyTop;
        s.lassoCount = doc.LassoCount;
        s.lasso.assign(doc.LassoPoints.begin(), doc.LassoPoints.begin() + std::max(0, doc.LassoCount));
        s.sourceRect = doc.SourceRect;
        s.tool = doc.ToolMode;
        s.modified = doc.IsModified();
        s.undo = frame.ActionFor(ID_EDIT_UNDO)->isEnabled();
        s.redo = frame.ActionFor(ID_EDIT_REDO)->isEnabled();
        return s;
    }
};
} // namespace

class LongFillTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void escStopsTheJobAndGivesEverythingBack_data();
    void escStopsTheJobAndGivesEverythingBack();
    void escWithoutAJobDoesNothing();
    void closingDuringAJobAsksFirst_data();
    void closingDuringAJobAsksFirst();
    void openingDuringAJobAsksFirst_data();
    void openingDuringAJobAsksFirst();
    void panDuringAJobShowsTheFourWayArrow();
    void panDuringAJobRepaintsSparingly();
    void droppedFileOpensLikeOpen();
    void dropDuringAJobIsRefused();
    void fileDialogsRememberTheirSize();

private:
    CMainFrame* frame() const { return m_app->GetMainWnd(); }
    CVelmoraDoc* doc() const { return m_app->GetDocument(); }
    CVelmoraView* view() const { return frame()->GetActiveView(); }
    QString writeImage(const QString& name, int width, int height);
    // Selects the rectangle as a finished rectangle drag would.
    void select(const QRect& box);
    void startJob();
    void compare(const DocSnapshot& a, const DocSnapshot& b);

    QTemporaryDir m_settingsDir;
    std::unique_ptr<QTemporaryDir> m_files;
    std::unique_ptr<ScriptedDialogs> m_dialogs;
    std::unique_ptr<CVelmoraApp> m_app;
    QString m_photo;
};

void LongFillTest::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
    CVelmoraApp::SetUpApplication(*static_cast<QApplication*>(QCoreApplication::instance()));
}

void LongFillTest::init()
{
    QSettings().clear();
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_files->isValid());
    m_dialogs = std::make_unique<ScriptedDialogs>();
    m_app = std::make_unique<CVelmoraApp>(m_dialogs.get());
    m_photo = writeImage(QStringLiteral("photo.png"), 900, 700);
    QVERIFY(m_app->InitInstance({ m_photo }));
    frame()->show();
    QVERIFY(QTest::qWaitForWindowExposed(frame()));
}

void LongFillTest::cleanup()
{
    if (m_app && doc())
        doc()->CancelAndWaitForJob();
    m_app.reset();
    m_dialogs.reset();
    m_files.reset();
}

QString LongFillTest::writeImage(const QString& name, int width, int height)
{
    const QString path = m_files->filePath(name);
    writeTestImage(path, width, height);
    return path;
}

void LongFillTest::select(const QRect& box)
{
    // The corners of a rectangle drag; the view closes the polygon, builds
    // the masks and starts the outline, as at the release.
    const std::vector<QPoint> corners = { box.topLeft(), QPoint(box.right() + 1, box.top()),
                                          QPoint(box.right() + 1, box.bottom() + 1), QPoint(box.left(), box.bottom() + 1) };
    CVelmoraDoc& d = *doc();
    d.LassoCount = int32_t(corners.size());
    std::copy(corners.begin(), corners.end(), d.LassoPoints.begin());
    view()->FinishSelection(false);
    frame()->updateActions();
}

void LongFillTest::startJob()
{
    // About 400 000 visits: seconds of work, far more than any test here waits.
    select(QRect(150, 150, 600, 400));
    QVERIFY(frame()->ActionFor(ID_FILL_RUN)->isEnabled());
    QVERIFY(frame()->dispatchCommand(ID_FILL_RUN));
    QVERIFY(doc()->IsJobRunning());
}

void LongFillTest::compare(const DocSnapshot& a, const DocSnapshot& b)
{
    QVERIFY(a.current == b.current);
    QVERIFY(a.selection == b.selection);
    QVERIFY(a.source == b.source);
    QVERIFY(a.held == b.held);   // the very same states, none copied or lost
    QCOMPARE(a.index, b.index);
    QCOMPARE(a.top, b.top);
    QCOMPARE(a.lassoCount, b.lassoCount);
    QVERIFY(a.lasso == b.lasso);
    QCOMPARE(a.sourceRect.X, b.sourceRect.X);
    QCOMPARE(a.sourceRect.Y, b.sourceRect.Y);
    QCOMPARE(a.sourceRect.Width, b.sourceRect.Width);
    QCOMPARE(a.sourceRect.Height, b.sourceRect.Height);
    QCOMPARE(a.tool, b.tool);
    QCOMPARE(a.modified, b.modified);
    QCOMPARE(a.undo, b.undo);
    QCOMPARE(a.redo, b.redo);
}

void LongFillTest::escStopsTheJobAndGivesEverythingBack_data()
{
    QTest::addColumn<int>("stepsFirst");    // visits to wait for before Esc (0: at once)
    QTest::addColumn<bool>("history");      // states to undo and redo before Run
    QTest::addColumn<bool>("modified");
    QTest::addColumn<bool>("panned");       // a press in the view during the job
    QTest::addColumn<int>("tool");
    QTest::addColumn<int>("command");       // 運行 or 結構填補
    QTest::newRow("at once, fresh file") << 0 << false << false << false << 2 << int(ID_FILL_RUN);
    QTest::newRow("mid-fill, with undo and redo") << 3000 << true << true << false << 1 << int(ID_FILL_RUN);
    QTest::newRow("after a pan emptied the polygon") << 500 << true << false << true << 2 << int(ID_FILL_RUN);
    QTest::newRow("structure fill, at once") << 0 << false << true << false << 2 << int(ID_FILL_STRUCTURE);
    QTest::newRow("structure fill, mid-fill") << 1 << true << false << false << 1 << int(ID_FILL_STRUCTURE);
}

void LongFillTest::escStopsTheJobAndGivesEverythingBack()
{
    QFETCH(int, stepsFirst);
    QFETCH(bool, history);
    QFETCH(bool, modified);
    QFETCH(bool, panned);
    QFETCH(int, tool);
    QFETCH(int, command);

    if (history) {
        // Two more states, one of them undone: both Undo and Redo are on.
        QVERIFY(doc()->PushHistoryState());
        QVERIFY(doc()->PushHistoryState());
        frame()->dispatchCommand(ID_EDIT_UNDO);
    }
    doc()->SetModifiedFlag(modified);
    frame()->dispatchCommand(tool == 1 ? ID_SELECT_LASSO : ID_SELECT_RECTANGLE);
    select(QRect(150, 150, 600, 400));
    const DocSnapshot before = DocSnapshot::Take(*doc(), *frame());
    QCOMPARE(before.redo, history);

    // Up to three runs, each stopped: every one gives everything back, and
    // the quickest stop (the machine may be busy with other work) is within 100 ms.
    qint64 quickest = std::numeric_limits<qint64>::max();
    for (int attempt = 0; attempt < 3 && quickest >= 100 * kSlowdown; ++attempt) {
        QVERIFY(view()->IsOutlineTimerActive());
        QVERIFY(frame()->dispatchCommand(command));
        QVERIFY(doc()->IsJobRunning());
        // Nothing in the view moves until the job writes back.
        QVERIFY(!view()->IsOutlineTimerActive());
        if (stepsFirst > 0) {
            auto* bar = dynamic_cast<CProgressBar*>(doc()->ProgressBar.get());
            QVERIFY(bar);
            QTRY_VERIFY_WITH_TIMEOUT(bar->Position() >= stepsFirst, 20000);
        }
        if (panned) {
            QTest::mousePress(view()->viewport(), Qt::LeftButton, {}, QPoint(100, 100));
            QTest::mouseRelease(view()->viewport(), Qt::LeftButton, {}, QPoint(100, 100));
            QCOMPARE(doc()->LassoCount, 0);
        }
        QVERIFY(doc()->IsJobRunning());

        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(view(), Qt::Key_Escape);
        quickest = std::min(quickest, timer.elapsed());
        QVERIFY(!doc()->IsJobRunning());
        compare(DocSnapshot::Take(*doc(), *frame()), before);
    }
    QVERIFY2(quickest < 100 * kSlowdown, qPrintable(QStringLiteral("took %1 ms").arg(quickest)));

    compare(DocSnapshot::Take(*doc(), *frame()), before);
    QVERIFY(frame()->ActionFor(tool == 1 ? ID_SELECT_LASSO : ID_SELECT_RECTANGLE)->isChecked());
    QVERIFY(frame()->ActionFor(ID_FILL_RUN)->isEnabled());   // the same selection can run again
    QVERIFY(frame()->ActionFor(ID_FILL_STRUCTURE)->isEnabled());
    QVERIFY(!frame()->GetMessageBar()->findChild<QProgressBar*>());
    QVERIFY(!QApplication::overrideCursor());
    QVERIFY(view()->IsOutlineTimerActive());
    QCOMPARE(frame()->GetMessageBar()->GetPaneText(0), kCancelled);

    // The completion the job may have posted changes nothing.
    QTest::qWait(50);
    compare(DocSnapshot::Take(*doc(), *frame()), before);

    // The message stays until the next prompt, which then gives way to the idle text.
    QStatusTipEvent prompt(QStringLiteral("開啟已有文件"));
    QCoreApplication::sendEvent(frame(), &prompt);
    QCOMPARE(frame()->GetMessageBar()->GetPaneText(0), QStringLiteral("開啟已有文件"));
    QStatusTipEvent gone{ QString() };
    QCoreApplication::sendEvent(frame(), &gone);
    QCOMPARE(frame()->GetMessageBar()->GetPaneText(0), kIdle);
}

void LongFillTest::escWithoutAJobDoesNothing()
{
    select(QRect(10, 10, 30, 20));
    const DocSnapshot before = DocSnapshot::Take(*doc(), *frame());
    QTest::keyClick(view(), Qt::Key_Escape);
    compare(DocSnapshot::Take(*doc(), *frame()), before);
    QCOMPARE(frame()->GetMessageBar()->GetPaneText(0), kIdle);
}

void LongFillTest::closingDuringAJobAsksFirst_data()
{
    QTest::addColumn<bool>("stop");
    QTest::addColumn<int>("save");   // the answer to the save question, -1: none asked
    QTest::addColumn<bool>("closed");
    QTest::newRow("no: the job goes on") << false << -1 << false;
    QTest::newRow("yes, then do not save") << true << int(IShellDialogs::SaveChoice::No) << true;
    QTest::newRow("yes, then cancel the save question") << true << int(IShellDialogs::SaveChoice::Cancel) << false;
}

void LongFillTest::closingDuringAJobAsksFirst()
{
    QFETCH(bool, stop);
    QFETCH(int, save);
    QFETCH(bool, closed);
    doc()->SetModifiedFlag(true);
    startJob();
    const uint32_t indexDuringJob = doc()->historyIndex;
    m_dialogs->yesNoAnswers = { stop };
    if (save >= 0)
        m_dialogs->saveAnswers = { IShellDialogs::SaveChoice(save) };

    QCOMPARE(frame()->close(), closed);
    QCOMPARE(m_dialogs->yesNoQuestions, QStringList{ kStopToExit });
    if (!stop) {
        // Nothing was asked about saving and nothing stopped.
        QVERIFY(m_dialogs->saveQuestions.isEmpty());
        QVERIFY(doc()->IsJobRunning());
        QCOMPARE(doc()->historyIndex, indexDuringJob);
        QVERIFY(frame()->isVisible());
        return;
    }
    // Stopped as Esc does; the save question is about the state before Run.
    QVERIFY(!doc()->IsJobRunning());
    QCOMPARE(m_dialogs->saveQuestions, QStringList{ QStringLiteral("photo.png") });
    QCOMPARE(doc()->historyIndex, 0u);
    QCOMPARE(doc()->historyTop, 0u);
    QVERIFY(doc()->IsModified());
    QCOMPARE(frame()->isVisible(), !closed);
}

void LongFillTest::openingDuringAJobAsksFirst_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("no: the job goes on") << false;
    QTest::newRow("yes: stopped, asked to save, opened") << true;
}

void LongFillTest::openingDuringAJobAsksFirst()
{
    QFETCH(bool, stop);
    const QString other = writeImage(QStringLiteral("other.png"), 50, 40);
    doc()->SetModifiedFlag(true);
    startJob();
    QVERIFY(frame()->ActionFor(ID_FILE_OPEN)->isEnabled());
    m_dialogs->openAnswers = { other };
    m_dialogs->yesNoAnswers = { stop };
    m_dialogs->saveAnswers = { IShellDialogs::SaveChoice::No };

    QTest::keyClick(view(), Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(m_dialogs->yesNoQuestions, QStringList{ kStopToOpen });
    if (!stop) {
        QVERIFY(doc()->IsJobRunning());
        QVERIFY(m_dialogs->saveQuestions.isEmpty());
        QCOMPARE(QFileInfo(doc()->GetPathName()).fileName(), QStringLiteral("photo.png"));
        return;
    }
    QVERIFY(!doc()->IsJobRunning());
    QCOMPARE(m_dialogs->saveQuestions, QStringList{ QStringLiteral("photo.png") });
    QCOMPARE(QFileInfo(doc()->GetPathName()).fileName(), QStringLiteral("other.png"));
    QCOMPARE(doc()->CurrentImage()->GetWidth(), 50);
    QVERIFY(!doc()->IsModified());
}

void LongFillTest::panDuringAJobShowsTheFourWayArrow()
{
    startJob();
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);

    QWidget* viewport = view()->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(200, 150));
    QTest::mouseMove(viewport, QPoint(180, 140));
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::SizeAllCursor);
    QCOMPARE(viewport->cursor().shape(), Qt::SizeAllCursor);
    QTest::mouseMove(viewport, QPoint(160, 120));
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::SizeAllCursor);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(160, 120));
    // The job's wait cursor again, once.
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    QVERIFY(doc()->IsJobRunning());
    QTest::keyClick(view(), Qt::Key_Escape);
    QVERIFY(!QApplication::overrideCursor());
}

namespace
{
struct PaintCounter : QObject
{
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Pans by small steps for about the given time, letting every step be handled
// and painted; returns the paints of the view's client area, and in *took
// the time the steps took.
int panFor(QWidget* viewport, int ms, qint64* took)
{
    PaintCounter counter;
    viewport->installEventFilter(&counter);
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(300, 250));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; clock.elapsed() < ms; ++i) {
        QTest::mouseMove(viewport, QPoint(300 - (i % 40), 250 - (i % 30)));
        QCoreApplication::processEvents();
        QTest::qWait(2);
    }
    *took = clock.elapsed();
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(300, 250));
    QCoreApplication::processEvents();
    viewport->removeEventFilter(&counter);
    return counter.paints;
}
} // namespace

void LongFillTest::panDuringAJobRepaintsSparingly()
{
    // A picture larger than the window, so that every step scrolls.
    const QString big = writeImage(QStringLiteral("big.png"), 2400, 1800);
    QVERIFY(m_app->OpenDocumentFile(big));
    frame()->resize(700, 500);
    QTest::qWait(50);
    // Without a job every step is painted.
    qint64 took = 0;
    const int idlePaints = panFor(view()->viewport(), 400, &took);
    // More than spaced paints would be.
    QVERIFY2(idlePaints > took / CVelmoraView::JobRepaintIntervalMs + 6,
             qPrintable(QStringLiteral("%1 paints in %2 ms").arg(idlePaints).arg(took)));

    select(QRect(300, 300, 1200, 900));
    QVERIFY(frame()->dispatchCommand(ID_FILL_RUN));
    QVERIFY(doc()->IsJobRunning());
    const int jobPaints = panFor(view()->viewport(), 400, &took);
    QVERIFY(doc()->IsJobRunning());
    // At most one paint every 40 ms, besides the press's wiping of the
    // outline and a last one after the release.
    const qint64 most = took / CVelmoraView::JobRepaintIntervalMs + 3;
    QVERIFY2(jobPaints >= 2 && jobPaints <= most, qPrintable(QStringLiteral("%1 paints in %2 ms").arg(jobPaints).arg(took)));
    // The picture did follow the pointer.
    QVERIFY(view()->GetScrollPosition() != QPoint(0, 0));
}

namespace
{
// Drags mime onto frame and drops it; returns whether the drag was accepted.
bool dragAndDrop(CMainFrame* frame, QMimeData* mime, bool* dropAccepted)
{
    const QPoint at(frame->width() / 2, frame->height() / 2);
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(frame, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(frame, &drop);
    *dropAccepted = drop.isAccepted();
    return enter.isAccepted();
}
} // namespace

void LongFillTest::droppedFileOpensLikeOpen()
{
    const QString other = writeImage(QStringLiteral("dropped.png"), 64, 48);
    QMimeData mime;
    mime.setUrls({ QUrl::fromLocalFile(other) });

    // A modified document asks first; Cancel keeps it.
    doc()->SetModifiedFlag(true);
    m_dialogs->saveAnswers = { IShellDialogs::SaveChoice::Cancel };
    bool dropped = false;
    QVERIFY(dragAndDrop(frame(), &mime, &dropped));
    // The drop returns first, so the application the file came from is not
    // kept waiting behind the question; the open follows.
    QVERIFY(m_dialogs->saveQuestions.isEmpty());
    QTRY_COMPARE(m_dialogs->saveQuestions, QStringList{ QStringLiteral("photo.png") });
    QCOMPARE(QFileInfo(doc()->GetPathName()).fileName(), QStringLiteral("photo.png"));

    m_dialogs->saveAnswers = { IShellDialogs::SaveChoice::No };
    QVERIFY(dragAndDrop(frame(), &mime, &dropped));
    QVERIFY(dropped);
    QTRY_COMPARE(QFileInfo(doc()->GetPathName()).fileName(), QStringLiteral("dropped.png"));
    QCOMPARE(doc()->CurrentImage()->GetWidth(), 64);
    QCOMPARE(m_app->RecentFiles()[0], QFileInfo(other).absoluteFilePath());
    QVERIFY(frame()->windowTitle().startsWith(QStringLiteral("dropped.png")));

    // Several files, or something that is not a file, are not taken.
    QMimeData two;
    two.setUrls({ QUrl::fromLocalFile(other), QUrl::fromLocalFile(m_photo) });
    QVERIFY(!dragAndDrop(frame(), &two, &dropped));
    QMimeData text;
    text.setText(QStringLiteral("photo.png"));
    QVERIFY(!dragAndDrop(frame(), &text, &dropped));
    QCOMPARE(QFileInfo(doc()->GetPathName()).fileName(), QStringLiteral("dropped.png"));
}

void LongFillTest::dropDuringAJobIsRefused()
{
    const QString other = writeImage(QStringLiteral("dropped.png"), 64, 48);
    QMimeData mime;
    mime.setUrls({ QUrl::fromLocalFile(other) });
    startJob();
    bool dropped = true;
    QVERIFY(!dragAndDrop(frame(), &mime, &dropped));
    QVERIFY(!dropped);
    // Refused like a recent file: no question, no message, the job goes on.
    QVERIFY(m_dialogs->yesNoQuestions.isEmpty());
    QVERIFY(m_dialogs->saveQuestions.isEmpty());
    QVERIFY(m_dialogs->messages.empty());
    QVERIFY(doc()->IsJobRunning());
    QCOMPARE(QFileInfo(doc()->GetPathName()).fileName(), QStringLiteral("photo.png"));
}

void LongFillTest::fileDialogsRememberTheirSize()
{
    for (const bool save : { false, true }) {
        std::unique_ptr<QFileDialog> first(save ? CShellDialogs::CreateSaveDialog(frame(), m_photo)
                                                : CShellDialogs::CreateOpenDialog(frame()));
        QCOMPARE(first->viewMode(), QFileDialog::Detail);
        // Every column but the name's is as wide as what it shows.
        auto* list = first->findChild<QTreeView*>(QStringLiteral("treeView"));
        QVERIFY(list);
        QCOMPARE(list->header()->count(), 4);
        QCOMPARE(list->header()->sectionResizeMode(0), QHeaderView::Stretch);
        for (int column = 1; column < 4; ++column)
            QCOMPARE(list->header()->sectionResizeMode(column), QHeaderView::ResizeToContents);
        // Wide enough for every column, as far as the screen allows.
        const QSize screen = frame()->screen()->availableSize();
        QCOMPARE(first->width(), std::min(980, screen.width()));
        first->resize(610, 430);
        first->reject();

        std::unique_ptr<QFileDialog> second(save ? CShellDialogs::CreateSaveDialog(frame(), m_photo)
                                                 : CShellDialogs::CreateOpenDialog(frame()));
        QCOMPARE(second->size(), QSize(610, 430));
        second->reject();
    }
    // Each dialog keeps its own.
    QSettings settings;
    QVERIFY(settings.contains(QString::fromLatin1(CShellDialogs::kOpenDialogSizeKey)));
    QVERIFY(settings.contains(QString::fromLatin1(CShellDialogs::kSaveDialogSizeKey)));
}

QTEST_MAIN(LongFillTest)
#include "LongFillTest.moc"
