// CProgressBar: the running fill job's progress bar, placed in a pane of the
// main frame's status bar to the right of a label that it writes into the
// same pane.
//
// Threading: the object lives on the UI thread, which alone touches the
// widgets. The job calls SetLabel, SetRange, SetStep and StepIt from its
// worker thread: range, step and position are atomics that a 30 ms timer on
// the UI thread copies into the bar, and a label change reaches the UI thread
// as a queued call. So a step costs one atomic add, and the document may
// delete the bar (on the UI thread) once the job has stopped calling it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QRect>
#include <QString>
#include <QTimer>

#include "CStatusBar.h"
#include "CVelmoraDoc.h"

class CProgressBar : public QObject, public IProgressBar
{
    Q_OBJECT
    Q_DISABLE_COPY(CProgressBar)
public:
    // How often the UI thread shows the worker's progress.
    static constexpr int kSyncIntervalMs = 30;

    // Finds a window's status bar itself (FindStatusBar).
    CProgressBar();
    // Places itself in statusBar (none: the object exists without a window).
    explicit CProgressBar(CStatusBar* statusBar);
    ~CProgressBar() override;

    // IFillProgress, callable from any thread.
    void SetLabel(const char* text) override;
    void SetRange(int32_t lower, int32_t upper) override;
    void SetStep(int32_t step) override;
    void StepIt() override;

    // UI thread only.
    void SetLabelText(const QString& text);
    bool Reposition();
    static CStatusBar* FindStatusBar();

    // Where the bar goes for a pane: after the label and four blanks, the
    // widthPercent share of the rest, a tenth of the height free above and below.
    static QRect ComputeBarRect(const QRect& pane, int labelWidth, int blankWidth, int widthPercent);

    // For the shell and the tests.
    QProgressBar* Window() const { return m_window.data(); }
    QString Label() const { return label; }
    QRect LastRect() const { return lastRect; }
    int32_t Position() const { return m_position.load(std::memory_order_relaxed); }
    // Copies the worker's numbers into the bar now (the timer does it too).
    void SyncFromWorker();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void create(CStatusBar* statusBar);
    void RestorePane();
    void applyPendingLabel();

    // The names of the original fields, in their order.
    int widthPercent = 100;
    int paneIndex = 0;
    QString label;
    QString savedPaneText;
    QRect lastRect { 0, 0, 0, 0 };

    QPointer<CStatusBar> m_statusBar;
    QPointer<QProgressBar> m_window;
    QTimer m_syncTimer;

    std::atomic<int32_t> m_lower { 0 };
    std::atomic<int32_t> m_upper { 100 };
    std::atomic<int32_t> m_step { 1 };
    std::atomic<int32_t> m_position { 0 };

    std::mutex m_labelMutex;
    QString m_pendingLabel;   // guarded by m_labelMutex
};
