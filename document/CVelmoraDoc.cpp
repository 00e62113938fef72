#include "CVelmoraDoc.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QMetaObject>
#include <QSaveFile>

#include "CBitmapFillSurface.h"
#include "FillMethods.h"
#include "CommandIds.h"
#include "ImageCodecs.h"
#include "SelectionEdit.h"

namespace
{
const QString kCannotOpenImage = QStringLiteral("无法打开图像!");
const QString kInternalError = QStringLiteral("An error has occured, please contact to developer!");
const QString kUnknownFormat = QStringLiteral("图像格式未知!");
const QString kSaveFailed = QStringLiteral("保存图像失败!");
const QString kCannotOpenFile = QStringLiteral("無法開啟檔案 %1。");
const QString kUntitled = QStringLiteral("未命名");
const QString kSelectionSizeDiffers = QStringLiteral("選取範圍 %1 的大小為 %2 × %3，但圖像為 %4 × %5。");
const QString kCannotReadSelection = QStringLiteral("無法讀取選取範圍 %1。");
const QString kCannotSaveSelection = QStringLiteral("無法儲存選取範圍 %1。");

// Stands in for the status-bar bar when the application gave none: holding a
// bar is what marks the document busy, so a job must never run without one.
class NullProgressBar : public IProgressBar
{
public:
    void SetLabel(const char*) override {}
    void SetRange(int32_t, int32_t) override {}
    void SetStep(int32_t) override {}
    void StepIt() override {}
};

// Document commands that have a handler here; the file commands' handlers
// belong to the application. The tool commands are DocRules' own list.
constexpr int kHandledCommands[] = {
    ID_EDIT_UNDO, ID_EDIT_REDO, ID_FILL_RUN, ID_FILL_STRUCTURE, ID_FILL_CANCEL, ID_FILL_DONE,
    ID_VIEW_ZOOM_IN, ID_VIEW_ZOOM_OUT, ID_VIEW_ACTUAL_SIZE,
    ID_SELECT_ADD, ID_SELECT_SUBTRACT, ID_SELECT_NONE, ID_BRUSH_SMALLER, ID_BRUSH_LARGER,
};
} // namespace

// What the job reports through: forwards to the document's bar and answers the
// cancel question from the document's flag. Once cancelled it stops talking to
// the bar, so a close that waits for the job never waits on the bar as well.
class CVelmoraDoc::JobProgress : public IFillProgress
{
public:
    JobProgress(IProgressBar* bar, const std::atomic<bool>& cancel) : m_bar(bar), m_cancel(cancel) {}

    void SetLabel(const char* text) override
    {
        if (!IsCancelled())
            m_bar->SetLabel(text);
    }
    void SetRange(int32_t lower, int32_t upper) override
    {
        if (!IsCancelled())
            m_bar->SetRange(lower, upper);
    }
    void SetStep(int32_t step) override
    {
        if (!IsCancelled())
            m_bar->SetStep(step);
    }
    void StepIt() override
    {
        if (!IsCancelled())
            m_bar->StepIt();
    }
    bool IsCancelled() const override { return m_cancel.load(std::memory_order_relaxed); }

private:
    IProgressBar* m_bar;
    const std::atomic<bool>& m_cancel;
};

CVelmoraDoc::CVelmoraDoc(QObject* parent) : QObject(parent)
{
    SourceTracker.m_nStyle = CRectTracker::dottedLine | CRectTracker::resizeInside;
    SourceTracker.m_rect = CRectTracker::Rect{};
    SourceTracker.m_sizeMin = QSize(50, 50);
    SourceTracker.m_nHandleSize = 6;
}

CVelmoraDoc::~CVelmoraDoc()
{
    // Nothing the job reads may go before the job has ended. The views and
    // the shell are going away too; they hear nothing more from us.
    blockSignals(true);
    CancelAndWaitForJob();
    releaseImages();
}

CBitmap* CVelmoraDoc::CurrentImage() const
{
    return ImageHistory[slot(historyIndex)].get();
}

// ---------------------------------------------------------------------------
// Framework side

bool CVelmoraDoc::OnNewDocument()
{
    SetPathName(QString());
    SetModifiedFlag(false);
    return true;
}

void CVelmoraDoc::SetModifiedFlag(bool modified)
{
    if (m_modified == modified)
        return;
    m_modified = modified;
    emit modifiedChanged(modified);
}

void CVelmoraDoc::SetPathName(const QString& pathName)
{
    if (m_pathName == pathName)
        return;
    m_pathName = pathName;
    emit pathNameChanged(pathName);
}

QString CVelmoraDoc::GetTitle() const
{
    if (m_pathName.isEmpty())
        return kUntitled;
    return QFileInfo(m_pathName).fileName();
}

void CVelmoraDoc::UpdateAllViews()
{
    emit viewsUpdated();
}

bool CVelmoraDoc::OpenDocumentFile(const QString& pathName)
{
    if (!OnOpenDocument(pathName))
        return false;
    SetPathName(pathName);
    return true;
}

bool CVelmoraDoc::DoSave(const QString& pathName)
{
    if (!OnSaveDocument(pathName))
        return false;
    SetPathName(pathName);
    return true;
}

void CVelmoraDoc::SetProgressBarFactory(std::function<std::unique_ptr<IProgressBar>()> factory)
{
    m_progressBarFactory = std::move(factory);
}

void CVelmoraDoc::showMessage(const QString& text)
{
    if (m_messages)
        m_messages->ShowMessage(text, IMessageSink::Icon::Stop);
}

std::unique_ptr<CBitmap> CVelmoraDoc::cloneImage(const CBitmap& image) const
{
    if (CloneImage)
        return CloneImage(image);
    return image.Clone(QRect(0, 0, image.GetWidth(), image.GetHeight()));
}

void CVelmoraDoc::releaseImages()
{
    for (auto& slot : ImageHistory)
        slot.reset();
    SelectionMask.reset();
    SourceMask.reset();
    // A new mask may come at the old one's address with a count of its own.
    m_boundsMask = nullptr;
    m_sourceChanges = ~uint64_t(0);
}

// ---------------------------------------------------------------------------
// Open and save

bool CVelmoraDoc::OnOpenDocument(const QString& pathName)
{
    // The job reads the current image and the masks; an open would free them.
    if (IsJobRunning())
        return false;

    // The file must be there and readable before anything is released.
    {
        const QFileInfo info(pathName);
        QFile file(pathName);
        if (pathName.isEmpty() || !info.isFile() || !file.open(QIODevice::ReadOnly)) {
            if (m_messages)
                m_messages->ShowMessage(kCannotOpenFile.arg(QDir::toNativeSeparators(pathName)),
                                        IMessageSink::Icon::Exclamation);
            return false;
        }
    }
    SetModifiedFlag(false);

    releaseImages();
    historyTop = 0;
    historyIndex = 0;
    LassoCount = 0;

    auto fail = [this]() {
        showMessage(kInternalError);
        releaseImages();
        // The view still shows the released image; let it drop it.
        UpdateAllViews();
        return false;
    };

    Status status = Status::Ok;
    std::unique_ptr<CBitmap> decoded = CBitmap::FromFile(pathName, &status);
    if (!decoded || status != Status::Ok) {
        showMessage(kCannotOpenImage);
        return fail();
    }
    const int width = decoded->GetWidth();
    const int height = decoded->GetHeight();

    // The size constructor zero-fills, so a Run before the first completed
    // selection finds nothing selected instead of stale memory.
    SelectionMask = std::make_unique<CBitmap>(width, height, PixelFormat8bppIndexed);
    if (SelectionMask->GetLastStatus() != Status::Ok)
        return fail();
    SourceMask = std::make_unique<CBitmap>(width, height, PixelFormat8bppIndexed);
    if (SourceMask->GetLastStatus() != Status::Ok)
        return fail();

    // A whole copy in the decoded format, colour table included, so that
    // paletted images keep their colours; it shares nothing with the file.
    ImageHistory[0] = cloneImage(*decoded);
    if (!ImageHistory[0] || ImageHistory[0]->GetLastStatus() != Status::Ok
        || ImageHistory[0]->GetWidth() != width || ImageHistory[0]->GetHeight() != height)
        return fail();
    decoded.reset();

    SourceRect.Width = 0;
    SourceRect.Height = 0;
    m_selectionLive = false;
    ZoomFactor = 1.0f;
    UpdateAllViews();
    return true;
}

bool CVelmoraDoc::OnSaveDocument(const QString& pathName)
{
    CBitmap* image = CurrentImage();
    if (!image) {
        SetModifiedFlag(false);
        return true;
    }

    const int dot = pathName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const QString extension = pathName.mid(dot);

    QByteArray clsid;
    if (FindEncoderByExtension(extension, &clsid) < 0) {
        showMessage(kUnknownFormat);
        return false;
    }
    if (SaveImageToFile(*image, pathName, clsid) != Status::Ok) {
        showMessage(kSaveFailed);
        return false;
    }
    SetModifiedFlag(false);
    return true;
}

// ---------------------------------------------------------------------------
// History

bool CVelmoraDoc::PushHistoryState()
{
    if (IsJobRunning())
        return false;
    return pushHistoryState(nullptr);
}

bool CVelmoraDoc::pushHistoryState(PushRecord* record)
{
    CBitmap* current = CurrentImage();
    if (!current)
        return false;
    std::unique_ptr<CBitmap> copy = cloneImage(*current);
    if (!copy || copy->GetLastStatus() != Status::Ok)
        return false;

    if (record) {
        record->oldIndex = historyIndex;
        record->oldTop = historyTop;
        record->released.clear();
    }
    auto release = [record](int slot, std::unique_ptr<CBitmap>& image) {
        if (!image)
            return;
        if (record)
            record->released.emplace_back(slot, std::move(image));
        image.reset();
    };

    ++historyIndex;
    for (uint32_t k = historyIndex; k <= historyTop; ++k)
        release(slot(k), ImageHistory[slot(k)]);
    historyTop = historyIndex;
    // The slot may still hold the state eight below, the oldest of a full ring.
    release(slot(historyIndex), ImageHistory[slot(historyIndex)]);
    ImageHistory[slot(historyIndex)] = std::move(copy);
    return true;
}

void CVelmoraDoc::rollBackPush(PushRecord& record)
{
    ImageHistory[slot(historyIndex)].reset();
    for (auto it = record.released.rbegin(); it != record.released.rend(); ++it)
        ImageHistory[it->first] = std::move(it->second);
    record.released.clear();
    historyIndex = record.oldIndex;
    historyTop = record.oldTop;
}

void CVelmoraDoc::onUndo()
{
    // The menu never sends a disabled command, but a stray call must not
    // move historyIndex onto a state that is gone.
    if (!DocRules::CanUndo(CommandState()))
        return;
    --historyIndex;
    LassoCount = 0;
    UpdateAllViews();
}

void CVelmoraDoc::onRedo()
{
    if (!DocRules::CanRedo(CommandState()))
        return;
    ++historyIndex;
    LassoCount = 0;
    UpdateAllViews();
}

// ---------------------------------------------------------------------------
// Commands

DocCommandState CVelmoraDoc::CommandState() const
{
    DocCommandState s;
    s.imageLoaded = IsImageLoaded();
    s.jobRunning = IsJobRunning();
    s.historyIndex = historyIndex;
    s.historyTop = historyTop;
    for (int k = 0; k < HistorySize; ++k)
        s.slotHeld[k] = ImageHistory[k] != nullptr;
    s.lassoCount = LassoCount;
    s.zoomFactor = ZoomFactor;
    s.toolMode = ToolMode;
    s.hasSelection = HasSelection();
    s.selectionMode = SelectionMode;
    return s;
}

bool CVelmoraDoc::HasHandler(int id) const
{
    for (int handled : kHandledCommands)
        if (handled == id)
            return true;
    return DocRules::ToolOfCommand(id) >= 0;
}

bool CVelmoraDoc::OnUpdateCmdUI(CCmdUI& cmdUI)
{
    return DocRules::UpdateCommand(CommandState(), cmdUI);
}

bool CVelmoraDoc::OnCmdMsg(int id)
{
    switch (id) {
    case ID_EDIT_UNDO: onUndo(); return true;
    case ID_EDIT_REDO: onRedo(); return true;
    case ID_FILL_RUN: onRun(FillMethod::Exact); return true;
    case ID_FILL_STRUCTURE: onRun(FillMethod::Structure); return true;
    case ID_FILL_CANCEL: CancelRun(); return true;
    case ID_FILL_DONE: onFillDone(m_jobNumber); return true;
    case ID_VIEW_ZOOM_IN: onZoomIn(); return true;
    case ID_VIEW_ZOOM_OUT: onZoomOut(); return true;
    case ID_VIEW_ACTUAL_SIZE: onActualSize(); return true;
    case ID_SELECT_NONE:
        if (DocRules::CanEditSelection(CommandState()))
            ClearSelection();
        return true;
    case ID_BRUSH_SMALLER:
        if (DocRules::CanChooseTool(CommandState()))
            SetBrushSize(DocRules::BrushSizeDown(BrushSize));
        return true;
    case ID_BRUSH_LARGER:
        if (DocRules::CanChooseTool(CommandState()))
            SetBrushSize(DocRules::BrushSizeUp(BrushSize));
        return true;
    default: break;
    }
    const int tool = DocRules::ToolOfCommand(id);
    if (tool >= 0) {
        onChooseTool(tool);
        return true;
    }
    const int mode = DocRules::SelectionModeOfCommand(id);
    if (mode >= 0) {
        // The two buttons toggle: pressed again, a mode gives way to a new selection.
        if (DocRules::CanChooseTool(CommandState()))
            SelectionMode = SelectionMode == mode ? 0 : mode;
        return true;
    }
    return false;
}

void CVelmoraDoc::onZoomIn()
{
    if (DocRules::CanZoomIn(CommandState()))
        applyZoom(DocRules::ZoomInStep(ZoomFactor));
}

void CVelmoraDoc::onZoomOut()
{
    if (DocRules::CanZoomOut(CommandState()))
        applyZoom(DocRules::ZoomOutStep(ZoomFactor));
}

void CVelmoraDoc::applyZoom(float next)
{
    if (next == ZoomFactor)
        return;
    ZoomFactor = next;
    UpdateAllViews();
}

void CVelmoraDoc::onActualSize()
{
    if (DocRules::CanActualSize(CommandState()))
        applyZoom(1.0f);
}

void CVelmoraDoc::onChooseTool(int tool)
{
    // During a job ToolMode must stay 0; the completion restores SavedToolMode.
    if (!DocRules::CanChooseTool(CommandState()))
        return;
    ToolMode = tool;
}

// ---------------------------------------------------------------------------
// Fill job

void CVelmoraDoc::onRun(FillMethod method)
{
    // Only one job may run (the engine's buffers are shared), and only on an image.
    if (!DocRules::CanRun(CommandState()))
        return;

    PushRecord& record = m_runPush;
    if (!pushHistoryState(&record)) {
        showMessage(kInternalError);
        return;
    }
    m_modifiedBeforeRun = m_modified;
    m_lassoCountBeforeRun = LassoCount;

    ProgressBar = m_progressBarFactory ? m_progressBarFactory() : nullptr;
    if (!ProgressBar)
        ProgressBar = std::make_unique<NullProgressBar>();
    SavedToolMode = ToolMode;
    ToolMode = 0;

    m_cancel.store(false);
    m_jobPosted.store(false);
    m_jobResult.store(-1);
    m_jobProgress = std::make_unique<JobProgress>(ProgressBar.get(), m_cancel);
    m_jobSurface = std::make_unique<CBitmapFillSurface>(CurrentImage(), SelectionMask.get(), SourceMask.get());
    FillJobOptions options;
    options.seed = FillSeed;

    IFillSurface* surface = m_jobSurface.get();
    IFillProgress* progress = m_jobProgress.get();
    const uint64_t jobNumber = ++m_jobNumber;
    auto job = [this, surface, progress, options, jobNumber, method]() {
        FillCompletion done = [this, jobNumber](int result) {
            m_jobResult.store(result);
            m_jobPosted.store(true);
            QMetaObject::invokeMethod(this, [this, jobNumber]() { onFillDone(jobNumber); },
                                      Qt::QueuedConnection);
        };
        RunFillJob(method, surface, progress, done, options);
    };

    try {
        m_worker = StartThread ? StartThread(job) : std::thread(job);
        if (!m_worker.joinable())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    } catch (const std::system_error&) {
        // No job: leave the document exactly as it was before Run.
        releaseJob();
        rollBackPush(record);
        showMessage(kInternalError);
        return;
    }
    emit waitCursorChanged(true);
    emit fillJobStarted();
}

void CVelmoraDoc::onFillDone(uint64_t jobNumber)
{
    // Only the running job's own completion counts: a stray ID_FILL_DONE
    // while a job still runs must neither block on the worker nor free what
    // it reads, and a late one from a job already finished must not end the next.
    if (jobNumber != m_jobNumber || !IsJobRunning() || !m_jobPosted.exchange(false))
        return;
    if (m_worker.joinable())
        m_worker.join();   // it has posted and is about to return

    emit waitCursorChanged(false);
    releaseJob();
    m_runPush.released.clear();   // the displaced states are gone for good now
    UpdateAllViews();
    SetModifiedFlag(true);
    emit fillJobFinished(m_jobResult.load());
}

void CVelmoraDoc::releaseJob()
{
    // Giving up the bar is what ends the busy state.
    ToolMode = SavedToolMode;
    m_jobSurface.reset();
    m_jobProgress.reset();
    ProgressBar.reset();
}

bool CVelmoraDoc::CancelRun()
{
    if (!IsJobRunning())
        return false;
    m_cancel.store(true);
    if (m_worker.joinable())
        m_worker.join();
    // A completion the job may already have posted finds nothing to do: the
    // job it names no longer runs.
    m_jobPosted.store(false);

    emit waitCursorChanged(false);
    releaseJob();
    // Whatever the job wrote went into the pushed copy only; dropping it and
    // giving back what the push displaced restores the states Undo and Redo
    // reach, and the image shown.
    rollBackPush(m_runPush);
    // A press in the view during the job empties the polygon; the masks and
    // the source rectangle stayed as they were, so the selection comes back.
    LassoCount = m_lassoCountBeforeRun;
    SetModifiedFlag(m_modifiedBeforeRun);
    UpdateAllViews();
    emit fillJobCancelled();
    return true;
}

// ---------------------------------------------------------------------------
// Selection

namespace
{
MaskPlane planeOf(const BitmapData& data, QPoint origin)
{
    MaskPlane plane;
    plane.bits = static_cast<uint8_t*>(data.Scan0);
    plane.width = data.Width;
    plane.height = data.Height;
    plane.stride = data.Stride;
    plane.origin = origin;
    return plane;
}

bool fitsImage(const CBitmap* mask, const CBitmap* image)
{
    return mask && image && mask->GetWidth() == image->GetWidth() && mask->GetHeight() == image->GetHeight();
}
} // namespace

QRect CVelmoraDoc::scanBounds(const QRect& within) const
{
    const CBitmap* mask = SelectionMask.get();
    if (!mask)
        return QRect();
    // The stored image is shared, not copied, while nothing writes to it.
    const QImage image = mask->ToImage();
    const QRect area = within & image.rect();
    if (image.isNull() || image.depth() != 8 || area.isEmpty())
        return QRect();
    MaskPlane plane;
    plane.bits = const_cast<uint8_t*>(image.constScanLine(area.y())) + area.x();
    plane.width = area.width();
    plane.height = area.height();
    plane.stride = int(image.bytesPerLine());
    plane.origin = area.topLeft();
    return SelectedBounds(plane);
}

void CVelmoraDoc::updateSelectionCache() const
{
    const CBitmap* mask = SelectionMask.get();
    if (mask == m_boundsMask && mask && mask->ChangeCount() == m_boundsChanges)
        return;
    m_boundsMask = mask;
    m_boundsChanges = mask ? mask->ChangeCount() : ~uint64_t(0);
    m_selectionBounds = mask ? scanBounds(QRect(0, 0, mask->GetWidth(), mask->GetHeight())) : QRect();
}

void CVelmoraDoc::DropSelection()
{
    m_selectionLive = false;
}

void CVelmoraDoc::SelectionBuilt()
{
    m_selectionLive = true;
}

bool CVelmoraDoc::HasSelection() const
{
    return !SelectionBounds().isEmpty();
}

QRect CVelmoraDoc::SelectionBounds() const
{
    if (!IsImageLoaded() || !m_selectionLive)
        return QRect();
    updateSelectionCache();
    return m_selectionBounds;
}

QRect CVelmoraDoc::editMask(const QRect& rect, MaskEdit kind, const std::function<QRect(const MaskPlane&)>& edit)
{
    CBitmap* image = CurrentImage();
    if (IsJobRunning() || !fitsImage(SelectionMask.get(), image))
        return QRect();
    if (!m_selectionLive) {
        // The dropped selection's bytes are not where an edit starts from.
        m_selectionLive = true;
        const QRect old = scanBounds(QRect(0, 0, image->GetWidth(), image->GetHeight()));
        BitmapData all;
        if (!old.isEmpty()
            && SelectionMask->LockBits(old, ImageLockModeWrite, PixelFormat8bppIndexed, &all) == Status::Ok) {
            for (int y = 0; y < all.Height; ++y)
                std::memset(static_cast<uchar*>(all.Scan0) + std::ptrdiff_t(y) * all.Stride, 0, size_t(all.Width));
            SelectionMask->UnlockBits(&all);
        }
        m_boundsMask = SelectionMask.get();
        m_boundsChanges = SelectionMask->ChangeCount();
        m_selectionBounds = QRect();
        if (!old.isEmpty())
            emit selectionEdited(old);
    }
    const QRect area = rect & QRect(0, 0, image->GetWidth(), image->GetHeight());
    if (area.isEmpty())
        return QRect();
    // Known bounds before the edit can be carried over it instead of found
    // again over the whole picture.
    updateSelectionCache();
    const QRect before = m_selectionBounds;
    BitmapData data;
    if (SelectionMask->LockBits(area, ImageLockModeRead | ImageLockModeWrite, PixelFormat8bppIndexed, &data)
        != Status::Ok)
        return QRect();
    const QRect changed = edit(planeOf(data, area.topLeft()));
    SelectionMask->UnlockBits(&data);
    if (kind != MaskEdit::Any) {
        m_selectionBounds = kind == MaskEdit::Selects ? before | changed : scanBounds(before);
        m_boundsChanges = SelectionMask->ChangeCount();
    }
    if (!changed.isEmpty())
        emit selectionEdited(changed);
    return changed;
}

QRect CVelmoraDoc::PaintSelection(QPoint from, QPoint to, bool erase)
{
    const CBitmap* image = CurrentImage();
    if (!image)
        return QRect();
    const int size = std::clamp<int>(BrushSize, DocRules::MinBrushSize, DocRules::MaxBrushSize);
    const QRect reach = BrushStroke::Bounds(from, to, size, QSize(image->GetWidth(), image->GetHeight()));
    return editMask(reach, erase ? MaskEdit::Deselects : MaskEdit::Selects, [&](const MaskPlane& plane) {
        return BrushStroke::Paint(plane, from, to, size, erase ? 0 : 255);
    });
}

QRect CVelmoraDoc::CombineSelectionPolygon(const std::vector<QPoint>& polygon, bool add)
{
    if (polygon.size() < 3)
        return QRect();
    long long minX = polygon[0].x(), maxX = minX, minY = polygon[0].y(), maxY = minY;
    for (const QPoint& p : polygon) {
        minX = std::min<long long>(minX, p.x());
        maxX = std::max<long long>(maxX, p.x());
        minY = std::min<long long>(minY, p.y());
        maxY = std::max<long long>(maxY, p.y());
    }
    const auto clamp = [](long long v) { return int(std::clamp<long long>(v, -(1 << 30), 1 << 30)); };
    const QRect reach(QPoint(clamp(minX), clamp(minY)), QPoint(clamp(maxX), clamp(maxY)));
    return editMask(reach, add ? MaskEdit::Selects : MaskEdit::Deselects,
                    [&](const MaskPlane& plane) { return ApplyPolygon(polygon, plane, add ? 255 : 0); });
}

void CVelmoraDoc::ClearSelectionMask()
{
    const CBitmap* image = CurrentImage();
    if (!image || !HasSelection())
        return;
    editMask(SelectionBounds(), MaskEdit::Deselects, [](const MaskPlane& plane) {
        for (int y = 0; y < plane.height; ++y)
            std::memset(plane.row(y), 0, size_t(plane.width));
        return QRect(plane.origin, QSize(plane.width, plane.height));
    });
}

void CVelmoraDoc::SelectionChanged()
{
    const CBitmap* image = CurrentImage();
    if (!image || IsJobRunning())
        return;
    const QRect bounds = SelectionBounds();
    if (bounds.isEmpty())
        SourceRect = SourceRectangle{};
    else
        SourceRect = GrowSourceRect(bounds.x(), bounds.y(), bounds.width(), bounds.height(), SourceMargin,
                                    image->GetWidth(), image->GetHeight());
    RebuildSourceMask();
}

void CVelmoraDoc::RebuildSourceMask()
{
    CBitmap* image = CurrentImage();
    if (!image || IsJobRunning() || !fitsImage(SelectionMask.get(), image) || !fitsImage(SourceMask.get(), image))
        return;
    const QRect whole(0, 0, image->GetWidth(), image->GetHeight());
    const QRect next = QRect(SourceRect.X, SourceRect.Y, std::max(0, SourceRect.Width), std::max(0, SourceRect.Height))
        & whole;
    // Outside the rectangle this mask last got from here it is all 255, so
    // only that and the new one need writing; a mask written elsewhere
    // since (a polygon's, a new picture's) is written whole.
    const bool known = SourceMask->ChangeCount() == m_sourceChanges;
    const QRect area = known ? (m_sourceMaskRect | next) & whole : whole;
    if (area.isEmpty()) {
        m_sourceMaskRect = next;
        return;
    }
    const QImage selection = SelectionMask->ToImage();
    BitmapData source;
    if (selection.depth() != 8
        || SourceMask->LockBits(area, ImageLockModeWrite, PixelFormat8bppIndexed, &source) != Status::Ok)
        return;
    MaskPlane in;
    in.bits = const_cast<uint8_t*>(selection.constScanLine(area.y())) + area.x();
    in.width = area.width();
    in.height = area.height();
    in.stride = int(selection.bytesPerLine());
    SourceRectangle local = SourceRect;
    local.X -= area.x();
    local.Y -= area.y();
    BuildSourceMask(in, local, planeOf(source, QPoint()));
    SourceMask->UnlockBits(&source);
    m_sourceMaskRect = next;
    m_sourceChanges = SourceMask->ChangeCount();
}

bool CVelmoraDoc::GrowSelection(int pixels)
{
    const CBitmap* image = CurrentImage();
    if (!image || pixels <= 0 || !HasSelection() || IsJobRunning())
        return false;
    // Every selected pixel and all the growth lie in the bounds grown by n.
    const QRect region = SelectionBounds().adjusted(-pixels, -pixels, pixels, pixels);
    editMask(region, MaskEdit::Selects, [pixels](const MaskPlane& plane) { return ::GrowSelection(plane, pixels); });
    SelectionChanged();
    return true;
}

bool CVelmoraDoc::ShrinkSelection(int pixels)
{
    const CBitmap* image = CurrentImage();
    if (!image || pixels <= 0 || !HasSelection() || IsJobRunning())
        return false;
    // The bounds and the ring of unselected pixels around them.
    const QRect region = SelectionBounds().adjusted(-1, -1, 1, 1);
    editMask(region, MaskEdit::Deselects, [pixels](const MaskPlane& plane) { return ::ShrinkSelection(plane, pixels); });
    SelectionChanged();
    return true;
}

void CVelmoraDoc::ClearSelection()
{
    if (!IsImageLoaded() || IsJobRunning())
        return;
    LassoCount = 0;
    ClearSelectionMask();
    SelectionChanged();
    UpdateAllViews();
}

QRect CVelmoraDoc::WandSelect(QPoint pixel, int mode)
{
    CBitmap* image = CurrentImage();
    if (!image || IsJobRunning() || !QRect(0, 0, image->GetWidth(), image->GetHeight()).contains(pixel))
        return QRect();
    const int width = image->GetWidth(), height = image->GetHeight();
    std::vector<uint8_t> area(size_t(width) * size_t(height), 0);
    MaskPlane plane{area.data(), width, height, width, QPoint()};
    const QRect found = FloodSelect(image->ToImage(), pixel, WandTolerance, plane);
    if (found.isEmpty())
        return QRect();
    if (mode == 0)
        DropSelection();   // the edit below starts from nothing
    const bool add = mode != 2;
    return editMask(found, add ? MaskEdit::Selects : MaskEdit::Deselects, [&](const MaskPlane& mask) {
        for (int y = 0; y < mask.height; ++y) {
            const uint8_t* in = plane.row(mask.origin.y() + y) + mask.origin.x();
            uint8_t* out = mask.row(y);
            for (int x = 0; x < mask.width; ++x)
                if (in[x] != 0)
                    out[x] = add ? 255 : 0;
        }
        return found;
    });
}

void CVelmoraDoc::SetBrushSize(int size)
{
    BrushSize = std::clamp(size, DocRules::MinBrushSize, DocRules::MaxBrushSize);
    emit brushSizeChanged(BrushSize);
}

bool CVelmoraDoc::SaveSelection(const QString& pathName)
{
    const CBitmap* image = CurrentImage();
    if (!image || !fitsImage(SelectionMask.get(), image))
        return false;
    const QImage mask = SelectionMask->ToImage();
    QImage grey(mask.width(), mask.height(), QImage::Format_Grayscale8);
    if (grey.isNull() || mask.depth() != 8) {
        showMessage(kCannotSaveSelection.arg(QDir::toNativeSeparators(pathName)));
        return false;
    }
    for (int y = 0; y < mask.height(); ++y) {
        const uchar* in = mask.constScanLine(y);
        uchar* out = grey.scanLine(y);
        for (int x = 0; x < mask.width(); ++x)
            out[x] = in[x] != 0 ? 255 : 0;
    }
    // Written beside the target and moved over it only once whole, so a
    // failed save leaves what was there.
    QSaveFile file(pathName);
    bool saved = file.open(QIODevice::WriteOnly);
    if (saved) {
        QImageWriter writer(&file, "png");
        saved = writer.write(grey) && file.commit();
    }
    if (!saved) {
        showMessage(kCannotSaveSelection.arg(QDir::toNativeSeparators(pathName)));
        return false;
    }
    return true;
}

bool CVelmoraDoc::LoadSelection(const QString& pathName)
{
    CBitmap* image = CurrentImage();
    if (!image || IsJobRunning() || !fitsImage(SelectionMask.get(), image))
        return false;
    const QString shown = QDir::toNativeSeparators(pathName);
    Status status = Status::Ok;
    std::unique_ptr<CBitmap> file = CBitmap::FromFile(pathName, &status);
    if (!file || status != Status::Ok) {
        showMessage(kCannotReadSelection.arg(shown));
        return false;
    }
    const int width = image->GetWidth();
    const int height = image->GetHeight();
    if (file->GetWidth() != width || file->GetHeight() != height) {
        showMessage(kSelectionSizeDiffers.arg(shown).arg(file->GetWidth()).arg(file->GetHeight()).arg(width).arg(height));
        return false;
    }
    BitmapData pixels;
    if (file->LockBits(QRect(0, 0, width, height), ImageLockModeRead, PixelFormat24bppRGB, &pixels) != Status::Ok) {
        showMessage(kCannotReadSelection.arg(shown));
        return false;
    }
    // Anything but pure black is selected; alpha plays no part.
    editMask(QRect(0, 0, width, height), MaskEdit::Any, [&](const MaskPlane& plane) {
        for (int y = 0; y < height; ++y) {
            const uchar* in = static_cast<const uchar*>(pixels.Scan0) + std::ptrdiff_t(y) * pixels.Stride;
            uint8_t* out = plane.row(y);
            for (int x = 0; x < width; ++x)
                out[x] = (in[3 * x] | in[3 * x + 1] | in[3 * x + 2]) != 0 ? 255 : 0;
        }
        return QRect(0, 0, width, height);
    });
    file->UnlockBits(&pixels);
    LassoCount = 0;
    SelectionChanged();
    UpdateAllViews();
    return true;
}
