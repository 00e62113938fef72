// The status-bar progress bar in a real main frame: where it sits after its
// label, what happens to the pane around it, and what its worker-thread calls
// cost and show. Also closing the frame while a job runs.
#include <chrono>
#include <memory>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QSettings>
#include <QStatusTipEvent>
#include <QTemporaryDir>
#include <QTest>

#include "CMainFrame.h"
#include "CProgressBar.h"
#include "CStatusBar.h"
#include "CVelmoraApp.h"
#include "CommandIds.h"
#include "ShellTestSupport.h"

class ProgressBarTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void placedAfterItsLabel_data();
    void placedAfterItsLabel();
    void narrowPaneGivesZeroWidth();
    void followsResizes();
    void hiddenStatusBar();
    void deletionRestoresIdleText_data();
    void deletionRestoresIdleText();
    void withoutStatusBar();
    void findsTheMainFramesStatusBar();
    void labelFromWorkerThread();
    void millionStepsFromWorkerAreCheap();
    void drawnFilledUpToThePosition_data();
    void drawnFilledUpToThePosition();
    void documentCreatesItForRun();
    void closingWhileJobRunsWaitsFirst();

private:
    CMainFrame* frame() const { return m_app->GetMainWnd(); }
    CStatusBar* statusBar() const { return frame()->GetMessageBar(); }
    QRect expectedRect(const QString& label) const;

    QTemporaryDir m_settingsDir;
    std::unique_ptr<ScriptedDialogs> m_dialogs;
    std::unique_ptr<CVelmoraApp> m_app;
};

void ProgressBarTest::initTestCase()
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
    CVelmoraApp::SetUpApplication(*static_cast<QApplication*>(QCoreApplication::instance()));
}

void ProgressBarTest::init()
{
    m_dialogs = std::make_unique<ScriptedDialogs>();
    m_app = std::make_unique<CVelmoraApp>(m_dialogs.get());
    QVERIFY(m_app->InitInstance({}));
    frame()->resize(640, 400);
    QVERIFY(QTest::qWaitForWindowExposed(frame()));
}

void ProgressBarTest::cleanup()
{
    m_app.reset();
    m_dialogs.reset();
}

QRect ProgressBarTest::expectedRect(const QString& label) const
{
    // The rule in the status bar's own font: after the label and four blanks,
    // to the pane's right edge, a tenth of the height free above and below.
    const QFontMetrics metrics(statusBar()->font());
    const QRect pane = statusBar()->GetItemRect(0);
    const int left = pane.left() + (label.isEmpty() ? 0 : metrics.horizontalAdvance(label) + 4 * metrics.horizontalAdvance(QLatin1Char(' ')));
    const int right = std::max(left, pane.left() + pane.width());
    const int d = pane.height() / 10;
    return QRect(left, pane.top() + d, right - left, pane.height() - 2 * d);
}

void ProgressBarTest::placedAfterItsLabel_data()
{
    QTest::addColumn<QString>("label");
    QTest::newRow("initial") << QStringLiteral("准备中");
    QTest::newRow("preparing") << QStringLiteral("准备中...");
    QTest::newRow("filling") << QStringLiteral("重建中");
    QTest::newRow("empty: from the pane's left edge") << QString();
}

void ProgressBarTest::placedAfterItsLabel()
{
    QFETCH(QString, label);
    CProgressBar bar(statusBar());
    QVERIFY(bar.Window());
    QCOMPARE(bar.Label(), QStringLiteral("准备中"));
    bar.SetLabelText(label);
    QCOMPARE(statusBar()->GetPaneText(0), label);
    const QRect pane = statusBar()->GetItemRect(0);
    const QRect rect = bar.Window()->geometry();
    QCOMPARE(rect, expectedRect(label));
    QCOMPARE(bar.LastRect(), rect);
    QVERIFY(pane.contains(rect));
    QCOMPARE(rect.right(), pane.right());
    if (label.isEmpty())
        QCOMPARE(rect.left(), pane.left());
    else
        QVERIFY(rect.left() > pane.left() + statusBar()->fontMetrics().horizontalAdvance(label));
    QVERIFY(rect.height() > 0);
}

void ProgressBarTest::narrowPaneGivesZeroWidth()
{
    CProgressBar bar(statusBar());
    bar.SetLabelText(QStringLiteral("重建中重建中重建中重建中重建中重建中"));
    // Narrow the frame until the indicators leave the message pane less room than the label.
    frame()->resize(frame()->minimumSizeHint().width(), 400);
    QTRY_VERIFY(statusBar()->GetItemRect(0).width() < statusBar()->fontMetrics().horizontalAdvance(bar.Label()));
    QTRY_COMPARE(bar.Window()->geometry().width(), 0);
    QVERIFY(bar.LastRect().width() == 0);
}

void ProgressBarTest::followsResizes()
{
    CProgressBar bar(statusBar());
    bar.SetLabelText(QStringLiteral("重建中"));
    for (int width : { 900, 500, 720 }) {
        frame()->resize(width, 400);
        QTRY_COMPARE(bar.Window()->geometry(), expectedRect(bar.Label()));
        QVERIFY(statusBar()->GetItemRect(0).contains(bar.Window()->geometry()));
    }
}

void ProgressBarTest::hiddenStatusBar()
{
    QVERIFY(frame()->dispatchCommand(ID_VIEW_STATUS_BAR));
    QVERIFY(statusBar()->isHidden());
    const QString before = statusBar()->GetPaneText(0);
    CProgressBar bar(statusBar());
    bar.SetLabelText(QStringLiteral("重建中"));
    QCOMPARE(statusBar()->GetPaneText(0), before);   // not written while hidden

    frame()->resize(700, 400);
    QVERIFY(frame()->dispatchCommand(ID_VIEW_STATUS_BAR));
    QTRY_VERIFY(bar.Window()->isVisible());
    QTRY_COMPARE(bar.Window()->geometry(), expectedRect(QStringLiteral("重建中")));
    QCOMPARE(statusBar()->GetPaneText(0), QStringLiteral("重建中"));
}

void ProgressBarTest::deletionRestoresIdleText_data()
{
    QTest::addColumn<QString>("before");
    QTest::newRow("idle text") << QStringLiteral("要獲得說明，請按 F1鍵");
    QTest::newRow("a prompt") << QStringLiteral("開啟已有文件");
    QTest::newRow("nothing") << QString();
}

void ProgressBarTest::deletionRestoresIdleText()
{
    QFETCH(QString, before);
    statusBar()->SetPaneText(0, before);
    QPointer<QProgressBar> window;
    {
        CProgressBar bar(statusBar());
        window = bar.Window();
        QVERIFY(window);
        bar.SetLabelText(QStringLiteral("重建中"));
    }
    QVERIFY(!window);
    QCOMPARE(statusBar()->GetPaneText(0), QStringLiteral("要獲得說明，請按 F1鍵"));
}

void ProgressBarTest::withoutStatusBar()
{
    CProgressBar bar(nullptr);
    QVERIFY(!bar.Window());
    QVERIFY(!bar.Reposition());
    bar.SetLabel("重建中");
    bar.SetRange(0, 10);
    bar.StepIt();
    QCOMPARE(bar.Position(), 1);   // counted, shown nowhere, harmless
}

void ProgressBarTest::findsTheMainFramesStatusBar()
{
    QCOMPARE(CProgressBar::FindStatusBar(), statusBar());
    CProgressBar bar;
    QVERIFY(bar.Window());
    QCOMPARE(bar.Window()->parentWidget(), static_cast<QWidget*>(statusBar()));
    QCOMPARE(statusBar()->GetPaneText(0), QStringLiteral("准备中"));
    QCOMPARE(bar.Window()->geometry(), expectedRect(QStringLiteral("准备中")));
}

void ProgressBarTest::labelFromWorkerThread()
{
    CProgressBar bar(statusBar());
    std::thread worker([&bar]() { bar.SetLabel("重建中"); });
    worker.join();
    QTRY_COMPARE(statusBar()->GetPaneText(0), QStringLiteral("重建中"));
    QCOMPARE(bar.Window()->geometry(), expectedRect(QStringLiteral("重建中")));
}

void ProgressBarTest::drawnFilledUpToThePosition_data()
{
    QTest::addColumn<int>("percent");
    QTest::newRow("empty") << 0;
    QTest::newRow("a quarter") << 25;
    QTest::newRow("half") << 50;
    QTest::newRow("almost") << 90;
    QTest::newRow("full") << 100;
}

void ProgressBarTest::drawnFilledUpToThePosition()
{
    // The bar is painted from pictures of the empty and the full groove; what
    // shows must still be filled from the left up to the position and no further.
    QFETCH(int, percent);
    CProgressBar bar(statusBar());
    QVERIFY(bar.Window());
    bar.SetLabelText(QString());
    bar.SetRange(0, 1000);
    for (int i = 0; i < percent * 10; ++i)
        bar.StepIt();
    bar.SyncFromWorker();
    QProgressBar* window = bar.Window();
    QVERIFY(window->width() > 200);

    // The reference: the same bar drawn by the style itself.
    QProgressBar reference;
    reference.setTextVisible(false);
    reference.setRange(0, 1000);
    reference.setValue(percent * 10);
    reference.resize(window->size());
    const QImage expected = reference.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage shown = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shown.size(), expected.size());
    // Compare along the middle row, away from the rounded ends.
    const int y = shown.height() / 2;
    int differing = 0;
    for (int x = 4; x < shown.width() - 4; ++x) {
        const QRgb a = shown.pixel(x, y);
        const QRgb b = expected.pixel(x, y);
        if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 24)
            ++differing;
    }
    // The style rounds the end of the filled part; a few columns may differ there.
    QVERIFY2(differing <= 4, qPrintable(QStringLiteral("%1 columns differ").arg(differing)));
}

void ProgressBarTest::millionStepsFromWorkerAreCheap()
{
    CProgressBar bar(statusBar());
    constexpr int32_t visits = 1000000;
    std::chrono::steady_clock::duration took {};
    std::thread worker([&]() {
        bar.SetRange(0, visits);
        bar.SetStep(1);
        const auto start = std::chrono::steady_clock::now();
        for (int32_t i = 0; i < visits; ++i)
            bar.StepIt();
        took = std::chrono::steady_clock::now() - start;
    });
    // The UI thread keeps running its timer meanwhile.
    while (!QTest::qWaitFor([&]() { return bar.Position() == visits; }, 10)) {
    }
    worker.join();
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    qInfo("1e6 StepIt calls from a worker thread: %.2f ms", ms);
    QVERIFY2(ms < 100.0, qPrintable(QStringLiteral("%1 ms").arg(ms)));
    QTRY_COMPARE(bar.Window()->maximum(), visits);
    QTRY_COMPARE(bar.Window()->value(), visits);

    // Steps past the end show as full, not as a rejected value.
    bar.StepIt();
    bar.SyncFromWorker();
    QCOMPARE(bar.Window()->value(), visits);
}

void ProgressBarTest::documentCreatesItForRun()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("run.png"));
    QVERIFY(writeTestImage(path, 120, 90));
    QVERIFY(m_app->OpenDocumentFile(path));
    CVelmoraDoc* doc = m_app->GetDocument();
    // Hold the job back until the test has looked at the running state.
    std::atomic<bool> release { false };
    doc->StartThread = [&release](std::function<void()> job) {
        return std::thread([job, &release]() {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            job();
        });
    };
    doc->LassoCount = 2;
    doc->LassoPoints[0] = QPoint(10, 10);
    doc->LassoPoints[1] = QPoint(30, 30);
    frame()->updateActions();
    QVERIFY(frame()->ActionFor(ID_FILL_RUN)->isEnabled());
    QVERIFY(frame()->dispatchCommand(ID_FILL_RUN));
    QVERIFY(doc->IsJobRunning());
    auto* bar = dynamic_cast<CProgressBar*>(doc->ProgressBar.get());
    QVERIFY(bar);
    QVERIFY(bar->Window());
    QCOMPARE(bar->Window()->parentWidget(), static_cast<QWidget*>(statusBar()));
    QCOMPARE(statusBar()->GetPaneText(0), QStringLiteral("准备中"));
    // Everything that touches the image is off while it runs.
    for (int id : std::initializer_list<int>{ ID_FILE_SAVE, ID_FILE_SAVE_AS, ID_EDIT_UNDO, ID_FILL_RUN, ID_VIEW_ZOOM_IN, ID_SELECT_LASSO })
        QVERIFY2(!frame()->ActionFor(id)->isEnabled(), qPrintable(QString::number(id)));
    // Open asks whether to stop the job first, so it stays on.
    QVERIFY(frame()->ActionFor(ID_FILE_OPEN)->isEnabled());
    QVERIFY(frame()->ActionFor(ID_VIEW_MOVE)->isChecked());

    // The pane belongs to the label while the job runs: a prompt does not
    // take it over (that would relayout the bar on every pointing).
    QStatusTipEvent prompt(QStringLiteral("開啟已有文件"));
    QCoreApplication::sendEvent(frame(), &prompt);
    QCOMPARE(statusBar()->GetPaneText(0), QStringLiteral("准备中"));
    QStatusTipEvent gone{ QString() };
    QCoreApplication::sendEvent(frame(), &gone);
    QCOMPARE(statusBar()->GetPaneText(0), QStringLiteral("准备中"));

    // A recent file chosen meanwhile is refused without a question or a message.
    const QString other = dir.filePath(QStringLiteral("other.png"));
    QVERIFY(writeTestImage(other));
    m_app->RecentFiles().Add(other);
    frame()->UpdateRecentFileMenu(m_app->RecentFiles());
    doc->SetModifiedFlag(true);
    frame()->ActionFor(ID_FILE_MRU_FILE1)->trigger();
    QCOMPARE(doc->GetPathName(), QDir::cleanPath(path));
    QVERIFY(m_dialogs->saveQuestions.isEmpty());
    QVERIFY(m_dialogs->messages.empty());
    QVERIFY(doc->IsJobRunning());

    release.store(true);
    QTRY_VERIFY_WITH_TIMEOUT(!doc->IsJobRunning(), 20000);
    QCOMPARE(statusBar()->GetPaneText(0), QStringLiteral("要獲得說明，請按 F1鍵"));
    QVERIFY(frame()->ActionFor(ID_EDIT_UNDO)->isEnabled());   // refreshed when the job ended
    QVERIFY(frame()->ActionFor(ID_SELECT_RECTANGLE)->isChecked());
}

void ProgressBarTest::closingWhileJobRunsWaitsFirst()
{
    // Dialogs that note, at the save question, whether the job still ran.
    struct AskingDialogs : ScriptedDialogs
    {
        std::function<void()> onAsk;
        SaveChoice AskSaveChanges(QWidget* parent, const QString& title) override
        {
            onAsk();
            return ScriptedDialogs::AskSaveChanges(parent, title);
        }
    };
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("close.png"));
    QVERIFY(writeTestImage(path, 120, 90));

    m_app.reset();
    auto asking = std::make_unique<AskingDialogs>();
    AskingDialogs* dialogs = asking.get();
    m_dialogs = std::move(asking);
    m_app = std::make_unique<CVelmoraApp>(m_dialogs.get());
    QVERIFY(m_app->InitInstance({ path }));
    CVelmoraDoc* doc = m_app->GetDocument();
    // The job starts late, so it is surely still running when the close comes.
    doc->StartThread = [](std::function<void()> job) {
        return std::thread([job]() {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            job();
        });
    };
    doc->LassoCount = 2;
    // Modified before Run: the stopped job leaves it so, and the save question follows.
    doc->SetModifiedFlag(true);
    QVERIFY(frame()->dispatchCommand(ID_FILL_RUN));
    QVERIFY(doc->IsJobRunning());
    dialogs->yesNoAnswers = { true };

    bool jobRanAtQuestion = true;
    bool barAtQuestion = true;
    dialogs->onAsk = [&]() {
        jobRanAtQuestion = doc->IsJobRunning();
        barAtQuestion = statusBar()->findChild<QProgressBar*>() != nullptr;
    };
    dialogs->saveAnswers = { IShellDialogs::SaveChoice::No };
    QVERIFY(frame()->close());
    QCOMPARE(dialogs->yesNoQuestions, QStringList{ QStringLiteral("運行尚未完成，要停止並結束嗎?") });
    QCOMPARE(dialogs->saveQuestions, QStringList{ QStringLiteral("close.png") });
    QVERIFY(!jobRanAtQuestion);
    QVERIFY(!barAtQuestion);
    QVERIFY(!doc->IsJobRunning());
    // The bar is gone and the pane says the run was stopped.
    QCOMPARE(statusBar()->GetPaneText(0), QStringLiteral("已取消運行"));
}

QTEST_MAIN(ProgressBarTest)
#include "ProgressBarTest.moc"
