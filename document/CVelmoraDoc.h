// CVelmoraDoc: the one document. It owns every image (the ring of eight
// history states and both masks), the selection polygon, the source
// rectangle and its tracker, the zoom, the active tool and the running job's
// progress bar. It shows no widget: messages go through an IMessageSink and
// the progress bar comes from a factory that the application installs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include <QObject>
#include <QPoint>
#include <QString>

#include "CBitmap.h"
#include "CCmdTarget.h"
#include "CRectTracker.h"
#include "FillJob.h"
#include "SelectionMasks.h"

// The status-bar progress bar of a running job, as the document and the
// fill job see it. The job calls it from the worker thread.
class IProgressBar : public IFillProgress
{
public:
    ~IProgressBar() override = default;
};

// Message boxes, as the document asks for them.
class IMessageSink
{
public:
    enum class Icon { Stop, Exclamation, Information, Question };
    virtual ~IMessageSink() = default;
    virtual void ShowMessage(const QString& text, Icon icon) = 0;
};

class CVelmoraDoc : public QObject, public CCmdTarget
{
    Q_OBJECT
public:
    static constexpr int HistorySize = 8;
    static constexpr int MaxLassoPoints = 8000;

    explicit CVelmoraDoc(QObject* parent = nullptr);
    ~CVelmoraDoc() override;

    // Fields read and written by the view and the fill job.
    float ZoomFactor = 1.0f;
    int32_t SavedToolMode = 0;
    std::unique_ptr<CBitmap> SelectionMask;
    std::unique_ptr<CBitmap> SourceMask;
    CRectTracker SourceTracker;
    SourceRectangle SourceRect;
    std::array<std::unique_ptr<CBitmap>, HistorySize> ImageHistory;
    uint32_t historyTop = 0;
    uint32_t historyIndex = 0;
    std::array<QPoint, MaxLassoPoints> LassoPoints{};
    int32_t LassoCount = 0;
    int32_t ToolMode = 2;
    std::unique_ptr<IProgressBar> ProgressBar;
    const int32_t SourceMargin = 50;

    // The current image, ImageHistory[historyIndex & 7]; null when none is loaded.
    CBitmap* CurrentImage() const;
    bool IsImageLoaded() const { return CurrentImage() != nullptr; }
    bool IsJobRunning() const { return ProgressBar != nullptr; }

    // The framework side of a document.
    virtual bool OnNewDocument();
    virtual bool OnOpenDocument(const QString& pathName);
    virtual bool OnSaveDocument(const QString& pathName);
    void SetModifiedFlag(bool modified = true);
    bool IsModified() const { return m_modified; }
    QString GetPathName() const { return m_pathName; }
    void SetPathName(const QString& pathName);
    QString GetTitle() const;   // "未命名" for an untitled document
    void UpdateAllViews();

    // Commands and their update handlers.
    bool OnCmdMsg(int id) override;
    bool OnUpdateCmdUI(CCmdUI& cmdUI) override;
    bool HasHandler(int id) const override;

    void PushHistoryState();

    // Installed by the application (tests install their own).
    void SetMessageSink(IMessageSink* sink) { m_messages = sink; }
    void SetProgressBarFactory(std::function<std::unique_ptr<IProgressBar>()> factory);

    // Cancels a running job and waits for its thread to end (application close).
    void CancelAndWaitForJob();

signals:
    // UpdateAllViews: every view answers with its OnUpdate.
    void viewsUpdated();
    void modifiedChanged(bool modified);
    void pathNameChanged(const QString& pathName);
    // A job has ended and its completion has been handled.
    void fillJobFinished(int result);
    // Wait cursor on / off around a job.
    void waitCursorChanged(bool waiting);

private:
    IMessageSink* m_messages = nullptr;
    QString m_pathName;
    bool m_modified = false;
    std::function<std::unique_ptr<IProgressBar>()> m_progressBarFactory;
};
