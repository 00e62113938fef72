/*
 * Holds one open picture with its masks and undo states, and runs fills on it in a worker thread.
 * Editing tools write the selection through editMask; SelectionChanged then derives the source
 * rectangle and source mask that a fill samples from. A fill pushes a copy of the current state,
 * hands it with cloned masks to the thread, and ends in onFillDone, which records the step, or in
 * CancelRun, which puts the history back. While ProgressBar is held the document is busy, and the
 * shared paths editMask and paintMask refuse to write. Command handlers ask DocRules, which judges
 * from a CommandState snapshot.
 */
#include "CVelmoraDoc.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QMetaObject>
#include <QPainter>
#include <QSaveFile>

#include "CBitmapFillSurface.h"
#include "CFillEngine.h"
#include "CStructureFill.h"
#include "FillMethods.h"
#include "CommandIds.h"
#include "ImageFiles.h"
#include "SelectionEdit.h"

namespace
{
const QString kCannotOpenImage = QStringLiteral("无法打开图像!");
const QString kInternalError = QStringLiteral("An error has occured, please contact to developer!");
const QString kUnknownFormat = QStringLiteral("图像格式未知!");
const QString kSaveFailed = QStringLiteral("保存图像失败!");
const QString kCannotOpenFile = QStringLiteral("無法開啟檔案 %1。");
const QString kUntitled = QStringLiteral("未命名");
// The placeholders take the path, then the width and height of the selection file, then those of
// the image; LoadSelection passes them in that order.
const QString kSelectionSizeDiffers = QStringLiteral("選取範圍 %1 的大小為 %2 × %3，但圖像為 %4 × %5。");
const QString kCannotReadSelection = QStringLiteral("無法讀取選取範圍 %1。");
const QString kCannotSaveSelection = QStringLiteral("無法儲存選取範圍 %1。");
const QString kObjectNotFound = QStringLiteral("方框內找不到物件: 選取範圍沒有改變。");
const QString kNothingToRecord = QStringLiteral("沒有可匯出的編輯: 圖像開啟後尚未填補，或沒有開啟的檔案。");
const QString kCannotWriteRecipe = QStringLiteral("無法寫入編輯記錄 %1。");
const QString kNoSourceLeft = QStringLiteral("沒有可供取樣的像素: 取樣範圍內的像素都已選取或不取樣。");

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
    ID_SELECT_ADD, ID_SELECT_SUBTRACT, ID_SELECT_NONE, ID_BRUSH_SMALLER, ID_BRUSH_LARGER, ID_FILL_RETRY,
};
} // namespace

// What the job reports through: forwards to the document's bar and answers the
// cancel question from the document's flag. Once cancelled it stops talking to
// the bar, so a close that waits for the job never waits on the bar as well.
class CVelmoraDoc::JobProgress : public IFillProgress
{
public:
    // Keeps a raw bar pointer and a reference to the document's flag, so both must outlive this
    // object. releaseJob destroys it before it gives up ProgressBar.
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
    // Relaxed order is enough because the flag carries no other data with it: what the job wrote
    // becomes visible to the document through the join of the worker.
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

// The pointer is borrowed from the history ring and is null while no image is loaded. A push, an
// undo, a redo, a cancel or an open can put another bitmap in its place, so fetch it again after
// any of these.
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
    // Views hear of changes only, so setting the same value again sends no signal.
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

// The path is taken over after the file has opened. A failed open therefore leaves the former path
// name in place, even where the former image has already been released.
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

// Copies the whole bitmap, through the CloneImage hook when one is set. The result can be null or
// carry a failed status, so callers check it before they touch the history.
std::unique_ptr<CBitmap> CVelmoraDoc::cloneImage(const CBitmap& image) const
{
    if (CloneImage)
        return CloneImage(image);
    return image.Clone(QRect(0, 0, image.GetWidth(), image.GetHeight()));
}

// Drops the pictures, the masks and whatever was derived from them: patch rectangles, original
// tiles, the last fill and the recorded steps. They describe one picture together, so a leftover
// from the former one would be applied to the next. The index and top of the history are not reset
// here; OnOpenDocument does that.
void CVelmoraDoc::releaseImages()
{
    for (auto& slot : ImageHistory)
        slot.reset();
    SelectionMask.reset();
    SourceMask.reset();
    ExclusionMask.reset();
    HealMask.reset();
    m_originalTiles.clear();
    m_patchRect.fill(QRect());
    m_object.reset();
    m_beforeObject.reset();
    m_lastFill = LastFill{};
    m_steps.clear();
    // A new mask may come at the old one's address with a count of its own.
    m_boundsMask = nullptr;
    // A count no mask is expected to have, so that the next RebuildSourceMask writes the whole
    // mask instead of trusting the former rectangle.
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
    // From this point the former document is given up. Every later failure has to go through
    // fail(), which leaves no image at all rather than a half-loaded one.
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
    std::unique_ptr<CBitmap> decoded = OpenImageFile(pathName, &status);
    if (!decoded || status != Status::Ok) {
        showMessage(kCannotOpenImage);
        return fail();
    }
    const int width = decoded->GetWidth();
    const int height = decoded->GetHeight();
    // What an edit recipe names the file by.
    {
        QFile file(pathName);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // If the file cannot be read for hashing the value stays empty. The open still succeeds,
        // but CommandState and ExportRecipe then refuse a recipe, since it could not name its
        // source.
        m_openedSha256 = file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : QByteArray();
        m_openedName = QFileInfo(pathName).fileName();
        const std::shared_ptr<const ImageFileRecord> record = decoded->FileRecord();
        m_openedOrientation = record ? record->orientation : 1;
    }

    // The size constructor zero-fills, so a Run before the first completed
    // selection finds nothing selected instead of stale memory.
    SelectionMask = std::make_unique<CBitmap>(width, height, PixelFormat8bppIndexed);
    if (SelectionMask->GetLastStatus() != Status::Ok)
        return fail();
    SourceMask = std::make_unique<CBitmap>(width, height, PixelFormat8bppIndexed);
    if (SourceMask->GetLastStatus() != Status::Ok)
        return fail();
    ExclusionMask = std::make_unique<CBitmap>(width, height, PixelFormat8bppIndexed);
    HealMask = std::make_unique<CBitmap>(width, height, PixelFormat8bppIndexed);
    if (ExclusionMask->GetLastStatus() != Status::Ok || HealMask->GetLastStatus() != Status::Ok)
        return fail();

    // A whole copy in the decoded format, colour table included, so that
    // paletted images keep their colours; it shares nothing with the file.
    ImageHistory[0] = cloneImage(*decoded);
    if (!ImageHistory[0] || ImageHistory[0]->GetLastStatus() != Status::Ok
        || ImageHistory[0]->GetWidth() != width || ImageHistory[0]->GetHeight() != height)
        return fail();
    decoded.reset();

    // A new picture starts with an empty source rectangle and no live selection, matching the
    // zero-filled masks above.
    SourceRect.Width = 0;
    SourceRect.Height = 0;
    m_selectionLive = false;
    ZoomFactor = 1.0f;
    UpdateAllViews();
    return true;
}

// Without an image there is nothing to write, and that counts as a successful save. Otherwise the
// encoder is picked by the extension, from the last dot on, and the modified flag is cleared only
// after the file has been written.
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

// Makes a copy of the current state the new current one, so that a fill can write into the copy
// while the state before stays as it was. With a record, the images it displaces are moved there
// and rollBackPush can return them; with null they are freed.
bool CVelmoraDoc::pushHistoryState(PushRecord* record)
{
    CBitmap* current = CurrentImage();
    if (!current)
        return false;
    // Copied before any index moves or slot is emptied, so running out of memory here leaves the
    // history untouched.
    std::unique_ptr<CBitmap> copy = cloneImage(*current);
    if (!copy || copy->GetLastStatus() != Status::Ok)
        return false;

    if (record) {
        record->oldIndex = historyIndex;
        record->oldTop = historyTop;
        record->released.clear();
    }
    auto release = [this, record](int slot, std::unique_ptr<CBitmap>& image) {
        if (!image)
            return;
        // The patch rectangle travels with the image. Without it, a returned patch would be taken
        // for a whole picture.
        if (record)
            record->released.push_back(ReleasedState{slot, std::move(image), m_patchRect[size_t(slot)]});
        image.reset();
        m_patchRect[size_t(slot)] = QRect();
    };

    // With states 0 to 5 and the current one at 3, the push creates state 4, releases the old 4
    // and 5, and sets the top to 4.
    ++historyIndex;
    for (uint32_t k = historyIndex; k <= historyTop; ++k)
        release(slot(k), ImageHistory[slot(k)]);
    historyTop = historyIndex;
    // The slot may still hold the state eight below, the oldest of a full ring.
    release(slot(historyIndex), ImageHistory[slot(historyIndex)]);
    ImageHistory[slot(historyIndex)] = std::move(copy);
    return true;
}

// Undoes pushHistoryState from its record. The pushed copy is dropped first, while historyIndex
// still names its slot; then the displaced images and their patch rectangles go back, and the
// indexes come last.
void CVelmoraDoc::rollBackPush(PushRecord& record)
{
    ImageHistory[slot(historyIndex)].reset();
    m_patchRect[size_t(slot(historyIndex))] = QRect();
    for (auto it = record.released.rbegin(); it != record.released.rend(); ++it) {
        ImageHistory[size_t(it->slot)] = std::move(it->image);
        m_patchRect[size_t(it->slot)] = it->patch;
    }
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
    // Reduces whole neighbours to patches where it can. The step is then a swap of the changed
    // rows, and the state being left shrinks to a patch in turn.
    compactNeighbours();
    const int previous = slot(historyIndex - 1);
    // A null rectangle means the neighbour is held whole; then moving the index is all the step
    // needs.
    if (!m_patchRect[size_t(previous)].isNull() && !swapWithPatch(previous)) {
        showMessage(kInternalError);
        return;
    }
    // Moves after the swap, because swapWithPatch finds the whole picture through historyIndex.
    --historyIndex;
    LassoCount = 0;
    UpdateAllViews();
}

// The mirror of onUndo: the next state is a patch against the current one, and after the swap the
// state left behind is a patch against the next.
void CVelmoraDoc::onRedo()
{
    if (!DocRules::CanRedo(CommandState()))
        return;
    compactNeighbours();
    const int next = slot(historyIndex + 1);
    if (!m_patchRect[size_t(next)].isNull() && !swapWithPatch(next)) {
        showMessage(kInternalError);
        return;
    }
    ++historyIndex;
    LassoCount = 0;
    UpdateAllViews();
}

namespace
{
// The smallest rectangle outside which two pictures of one size and format
// have the same bytes; empty when they are the same.
QRect differingRect(const QImage& a, const QImage& b)
{
    // The comparison is by bytes and the result by pixels, so the depth has to be at least 8 bits;
    // compactNeighbours turns away anything less.
    const int bytesPerPixel = std::max(1, a.depth() / 8);
    const size_t rowBytes = size_t(a.width()) * size_t(bytesPerPixel);
    int top = -1, bottom = -1, left = a.width(), right = -1;
    for (int y = 0; y < a.height(); ++y) {
        const uchar* ra = a.constScanLine(y);
        const uchar* rb = b.constScanLine(y);
        if (std::memcmp(ra, rb, rowBytes) == 0)
            continue;
        if (top < 0)
            top = y;
        bottom = y;
        size_t first = 0;
        // Neither search needs a bound: memcmp has just found a difference in this row, so both
        // stop at one.
        while (ra[first] == rb[first])
            ++first;
        size_t last = rowBytes - 1;
        while (ra[last] == rb[last])
            --last;
        // Byte offsets become pixel columns. With 4 bytes per pixel, a first difference at byte 10
        // gives column 2 and a last one at byte 13 gives column 3.
        left = std::min(left, int(first) / bytesPerPixel);
        right = std::max(right, int(last) / bytesPerPixel);
    }
    if (top < 0)
        return QRect();
    return QRect(QPoint(left, top), QPoint(right, bottom));
}
} // namespace

// Replaces the states next to the current one by just the rectangle in which they differ from it.
// A patch makes sense only against the neighbour that lies one step nearer to the current state,
// which is whole; pushes, undo and redo must keep it so. Where a patch cannot be made the
// neighbour stays whole, which is still a valid state.
void CVelmoraDoc::compactNeighbours()
{
    CBitmap* current = CurrentImage();
    if (!current || IsJobRunning())
        return;
    const DocCommandState state = CommandState();
    const bool hasPrevious = DocRules::CanUndo(state);
    const bool hasNext = DocRules::CanRedo(state);
    // At state 0 the lower value wraps around in uint32_t, so it must be skipped through
    // hasPrevious before slot() is asked about it.
    for (const uint32_t k : {historyIndex - 1, historyIndex + 1}) {
        if ((k == historyIndex - 1 && !hasPrevious) || (k == historyIndex + 1 && !hasNext))
            continue;
        std::unique_ptr<CBitmap>& neighbour = ImageHistory[size_t(slot(k))];
        // A neighbour that is already a patch must not be compared again: its bitmap covers only
        // the rectangle, not the picture.
        if (!neighbour || !m_patchRect[size_t(slot(k))].isNull())
            continue;
        const QImage a = neighbour->ToImage();
        const QImage b = current->ToImage();
        if (a.size() != b.size() || a.format() != b.format() || a.colorTable() != b.colorTable() || a.depth() < 8)
            continue;   // kept whole: the bytes do not compare
        QRect changed = differingRect(a, b);
        if (changed.isEmpty())
            changed = QRect(0, 0, 1, 1);   // still a state Undo and Redo step over
        std::unique_ptr<CBitmap> patch = neighbour->Clone(changed);
        if (!patch || patch->GetLastStatus() != Status::Ok)
            continue;
        neighbour = std::move(patch);
        m_patchRect[size_t(slot(k))] = changed;
    }
}

// Locks rect in the whole picture and the matching patch, then hands their rows to the callback in
// pairs with the byte count. Both are locked in the whole picture's format, so the rows can be
// copied or swapped byte by byte. On failure the callback has not run and neither bitmap stays
// locked.
bool CVelmoraDoc::withPatchRows(CBitmap& whole, CBitmap& patch, const QRect& rect, bool writePatch,
                                const std::function<void(uchar*, uchar*, size_t)>& rows)
{
    const PixelFormat format = whole.GetPixelFormat();
    BitmapData big, small;
    if (whole.LockBits(rect, ImageLockModeRead | ImageLockModeWrite, format, &big) != Status::Ok)
        return false;
    // Undo and redo swap rows and so write the patch; a retry only reads it.
    const int patchMode = writePatch ? ImageLockModeRead | ImageLockModeWrite : ImageLockModeRead;
    if (patch.LockBits(QRect(0, 0, rect.width(), rect.height()), patchMode, format, &small) != Status::Ok) {
        whole.UnlockBits(&big);
        return false;
    }
    const int bytesPerPixel = std::max(1, QImage::toPixelFormat(format).bitsPerPixel() / 8);
    const size_t rowBytes = size_t(rect.width()) * size_t(bytesPerPixel);
    for (int y = 0; y < rect.height(); ++y)
        rows(static_cast<uchar*>(big.Scan0) + std::ptrdiff_t(y) * big.Stride,
             static_cast<uchar*>(small.Scan0) + std::ptrdiff_t(y) * small.Stride, rowBytes);
    patch.UnlockBits(&small);
    whole.UnlockBits(&big);
    return true;
}

// Exchanges the roles of the current state and a patch next to it. Say state 3 is whole and state
// 2 a patch: after the rows are swapped the big bitmap shows state 2 and the small one holds state
// 3's pixels, so the two bitmaps change slots and the rectangle moves to state 3's slot.
// historyIndex is left to the caller.
bool CVelmoraDoc::swapWithPatch(int patchSlot)
{
    CBitmap* current = CurrentImage();
    CBitmap* patch = ImageHistory[size_t(patchSlot)].get();
    const QRect rect = m_patchRect[size_t(patchSlot)];
    if (!current || !patch
        || !withPatchRows(*current, *patch, rect, true,
                          [](uchar* a, uchar* b, size_t bytes) { std::swap_ranges(a, a + bytes, b); }))
        return false;
    // The whole picture goes to the patch's state, the patch (now the
    // other state's pixels) to the current one's.
    const int currentSlot = slot(historyIndex);
    std::swap(ImageHistory[size_t(currentSlot)], ImageHistory[size_t(patchSlot)]);
    m_patchRect[size_t(currentSlot)] = rect;
    m_patchRect[size_t(patchSlot)] = QRect();
    return true;
}

// Saves the tiles that rect touches, as they are before the fill. Together with the current image
// they let OpenedPicture rebuild the opened picture without keeping a second full copy.
void CVelmoraDoc::keepOriginalTiles(const CBitmap& before, const QRect& rect)
{
    const QRect image(0, 0, before.GetWidth(), before.GetHeight());
    const QRect area = rect & image;
    if (area.isEmpty())
        return;
    for (int ty = area.top() / kOriginalTile; ty <= area.bottom() / kOriginalTile; ++ty)
        for (int tx = area.left() / kOriginalTile; tx <= area.right() / kOriginalTile; ++tx) {
            // Row and column share one integer: row 2, column 3 gives 131075, which OpenedPicture
            // splits again into 131075 / 65536 = 2 and 131075 % 65536 = 3. Columns must stay below
            // 65536.
            const int key = ty * 65536 + tx;
            // The first copy of a tile wins. By a later fill the same tile may already hold filled
            // pixels.
            if (m_originalTiles.count(key))
                continue;
            // Tiles at the right and bottom edges are cut to the picture, so a stored tile can be
            // smaller than kOriginalTile.
            const QRect tile = QRect(tx * kOriginalTile, ty * kOriginalTile, kOriginalTile, kOriginalTile) & image;
            if (std::unique_ptr<CBitmap> copy = before.Clone(tile))
                m_originalTiles.emplace(key, std::move(copy));
        }
}

// Lays the kept tiles over the current image. Places without a tile were not reached by a fill, so
// the current pixels serve there. Returns a null image when nothing is loaded.
QImage CVelmoraDoc::OpenedPicture() const
{
    const CBitmap* current = CurrentImage();
    if (!current)
        return QImage();
    QImage picture = current->ToImage().convertToFormat(QImage::Format_ARGB32);
    QPainter painter(&picture);
    // Source mode replaces pixels together with their alpha. The default mode would blend a
    // transparent tile with the filled pixels under it.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (const auto& [key, tile] : m_originalTiles) {
        const QPoint at((key % 65536) * kOriginalTile, (key / 65536) * kOriginalTile);
        painter.drawImage(at, tile->ToImage());
    }
    painter.end();
    return picture;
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
    // Another result is offered only while the state that the last fill made is the current one;
    // after an undo the indexes differ.
    s.canRetry = m_lastFill.valid && historyIndex == m_lastFill.state;
    // Needs the opened file's hash and a step for each state up to the current one. State 0 is the
    // opened picture and has no step.
    s.canExportRecipe = !m_openedSha256.isEmpty() && historyIndex >= 1 && historyIndex <= m_steps.size();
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

// Returns true for an id that belongs here even when the rules refuse to act on it, and false for
// an id that another handler should get.
bool CVelmoraDoc::OnCmdMsg(int id)
{
    switch (id) {
    case ID_EDIT_UNDO: onUndo(); return true;
    case ID_EDIT_REDO: onRedo(); return true;
    case ID_FILL_RUN: onRun(FillMethod::Exact); return true;
    case ID_FILL_STRUCTURE: onRun(FillMethod::Structure); return true;
    case ID_FILL_RETRY: onRetry(); return true;
    case ID_FILL_CANCEL: CancelRun(); return true;
    // Carries no job number of its own, so it passes the latest; the posted flag in onFillDone
    // still decides whether there is a completion to handle.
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
    // Where a zoom step gives back the same factor, the views are not redrawn.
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
    // The job gets its own copies of both masks. They also outlive it in m_lastFill, where a retry
    // finds them however the selection has changed since.
    std::unique_ptr<CBitmap> selection = SelectionMask ? SelectionMask->Clone(QRect(0, 0, SelectionMask->GetWidth(), SelectionMask->GetHeight())) : nullptr;
    std::unique_ptr<CBitmap> source = SourceMask ? sourceMaskForFill(*SourceMask) : nullptr;
    if (!selection || !source) {
        showMessage(kInternalError);
        return;
    }
    // Checked before the push, so a refusal leaves the history and its redo states alone.
    if (!hasSource(*selection, *source)) {
        showMessage(kNoSourceLeft);
        return;
    }
    if (!pushHistoryState(&m_runPush)) {
        showMessage(kInternalError);
        return;
    }
    startJob(JobKind::Run, method, std::move(selection), std::move(source), FillSeed, SourceRect);
}

// Fills the state before the last fill once more, with the same masks and method but the next
// seed. The result replaces the last one in its slot: historyIndex does not move and no history
// state is added.
void CVelmoraDoc::onRetry()
{
    if (!DocRules::CanRetry(CommandState()))
        return;
    // The state before the first try, filled again in the first try's slot;
    // made whole first where it is kept as a patch.
    const uint32_t index = historyIndex;
    const int previous = slot(index - 1);
    if (!m_patchRect[size_t(previous)].isNull()) {
        // The current picture with the patch copied over the changed rectangle is the earlier
        // state in full. The copy is built on the side, so a failure leaves the patch usable.
        std::unique_ptr<CBitmap> before = cloneImage(*CurrentImage());
        if (!before
            || !withPatchRows(*before, *ImageHistory[size_t(previous)], m_patchRect[size_t(previous)], false,
                              [](uchar* into, uchar* from, size_t bytes) { std::memcpy(into, from, bytes); })) {
            showMessage(kInternalError);
            return;
        }
        ImageHistory[size_t(previous)] = std::move(before);
        m_patchRect[size_t(previous)] = QRect();
    }
    // The retry writes into a fresh copy of the earlier state; the earlier state itself stays in
    // its slot for Undo.
    std::unique_ptr<CBitmap> again = cloneImage(*ImageHistory[slot(index - 1)]);
    std::unique_ptr<CBitmap> selection = m_lastFill.selection->Clone(
        QRect(0, 0, m_lastFill.selection->GetWidth(), m_lastFill.selection->GetHeight()));
    std::unique_ptr<CBitmap> source = m_lastFill.source->Clone(
        QRect(0, 0, m_lastFill.source->GetWidth(), m_lastFill.source->GetHeight()));
    if (!again || again->GetLastStatus() != Status::Ok || !selection || !source) {
        showMessage(kInternalError);
        return;
    }
    // The first result is set aside, not freed, so that rollBackJobStart can put it back after a
    // cancel or a failed start.
    m_retryDisplaced = std::move(ImageHistory[slot(index)]);
    ImageHistory[slot(index)] = std::move(again);
    // SourceRect may have followed a newer selection since, so the rectangle is taken from the
    // step recorded for this state, and SourceRect serves only if there is none.
    const SourceRectangle rect = historyIndex <= m_steps.size() ? m_steps[historyIndex - 1].sourceRect : SourceRect;
    startJob(JobKind::Retry, m_lastFill.method, std::move(selection), std::move(source), m_lastFill.seed + 1, rect);
}

std::unique_ptr<CBitmap> CVelmoraDoc::sourceMaskForFill(const CBitmap& sourceMask) const
{
    std::unique_ptr<CBitmap> source = sourceMask.Clone(QRect(0, 0, sourceMask.GetWidth(), sourceMask.GetHeight()));
    if (!source || !excludeFromSources(*source))
        return nullptr;
    return source;
}

// Marks the pixels of the exclusion mask as not to be sampled. True also covers the case with
// nothing to exclude; false means a mask could not be read or locked, and the caller must then not
// start a fill.
bool CVelmoraDoc::excludeFromSources(CBitmap& source) const
{
    if (!HasExclusion() || ExclusionMask->GetWidth() != source.GetWidth()
        || ExclusionMask->GetHeight() != source.GetHeight())
        return true;
    const QImage excluded = ExclusionMask->ToImage();
    BitmapData data;
    if (excluded.depth() != 8
        || source.LockBits(QRect(0, 0, source.GetWidth(), source.GetHeight()), ImageLockModeRead | ImageLockModeWrite,
                           PixelFormat8bppIndexed, &data) != Status::Ok)
        return false;
    for (int y = 0; y < data.Height; ++y) {
        uchar* out = static_cast<uchar*>(data.Scan0) + std::ptrdiff_t(y) * data.Stride;
        const uchar* in = excluded.constScanLine(y);
        // In a source mask 255 bars a pixel from sampling. The other pixels keep what they had, so
        // exclusion can take sources away but not add any.
        for (int x = 0; x < data.Width; ++x)
            if (in[x] != 0)
                out[x] = 255;
    }
    source.UnlockBits(&data);
    return true;
}

// Tells before a job starts whether a single usable pixel exists, and stops at the first one. A
// source value other than 255 over a selection value of 0 is enough.
bool CVelmoraDoc::hasSource(const CBitmap& selection, const CBitmap& source) const
{
    // A pixel may serve when it is allowed and is not itself to be filled.
    const QImage sel = selection.ToImage();
    const QImage src = source.ToImage();
    if (sel.depth() != 8 || src.depth() != 8 || sel.size() != src.size())
        return true;   // the job finds out for itself
    for (int y = 0; y < src.height(); ++y) {
        const uchar* s = src.constScanLine(y);
        const uchar* t = sel.constScanLine(y);
        for (int x = 0; x < src.width(); ++x)
            if (s[x] != 255 && t[x] == 0)
                return true;
    }
    return false;
}

// Takes over both masks and starts the worker on CurrentImage(), which must already be the copy to
// be written: pushed for a run, replaced for a retry. If the thread cannot start, it rolls that
// back and shows the message itself, so callers do neither.
bool CVelmoraDoc::startJob(JobKind kind, FillMethod method, std::unique_ptr<CBitmap> selection,
                           std::unique_ptr<CBitmap> source, std::optional<uint32_t> seed, const SourceRectangle& sourceRect)
{
    m_jobKind = kind;
    m_jobSourceRect = sourceRect;
    // A fill writes only selected pixels: what the opened picture had there
    // is kept before the first fill that reaches it.
    if (selection && CurrentImage()) {
        const QImage sel = selection->ToImage();
        MaskPlane plane{const_cast<uint8_t*>(sel.constBits()), sel.width(), sel.height(), int(sel.bytesPerLine()),
                        QPoint()};
        // The worker has not started yet, so the current image still shows the state before this
        // fill.
        if (sel.depth() == 8)
            keepOriginalTiles(*CurrentImage(), SelectedBounds(plane));
    }
    m_jobExcludes = HasExclusion() || kind == JobKind::Retry;   // a retry keeps its first try's mask
    m_jobMethod = method;
    // Remembered for CancelRun, which has to return the document to the state it was in when the
    // job began.
    m_modifiedBeforeRun = m_modified;
    m_lassoCountBeforeRun = LassoCount;
    m_jobSelection = std::move(selection);
    m_jobSource = std::move(source);

    ProgressBar = m_progressBarFactory ? m_progressBarFactory() : nullptr;
    if (!ProgressBar)
        ProgressBar = std::make_unique<NullProgressBar>();
    SavedToolMode = ToolMode;
    ToolMode = 0;

    // Cleared before the thread exists; a flag left from the former job would cancel this one or
    // make it look finished.
    m_cancel.store(false);
    m_jobPosted.store(false);
    m_jobResult.store(-1);
    m_jobProgress = std::make_unique<JobProgress>(ProgressBar.get(), m_cancel);
    // The surface gets plain pointers to the image and masks, which this object owns. They must
    // stay in place until the worker has been joined.
    m_jobSurface = std::make_unique<CBitmapFillSurface>(CurrentImage(), m_jobSelection.get(), m_jobSource.get());
    FillJobOptions options;
    options.seed = seed;

    IFillSurface* surface = m_jobSurface.get();
    IFillProgress* progress = m_jobProgress.get();
    // Each start gets a new number, and the completion carries it by value, so a queued completion
    // can be told apart from that of a later job.
    const uint64_t jobNumber = ++m_jobNumber;
    auto job = [this, surface, progress, options, jobNumber, method]() {
        // Runs on the worker thread. The result is stored before the posted flag, and the rest is
        // queued to the document's own thread, since onFillDone changes the history and sends
        // signals to the views.
        FillCompletion done = [this, jobNumber](int result) {
            m_jobResult.store(result);
            m_jobPosted.store(true);
            QMetaObject::invokeMethod(this, [this, jobNumber]() { onFillDone(jobNumber); },
                                      Qt::QueuedConnection);
        };
        RunFillJob(method, surface, progress, done, options);
    };

    try {
        // A StartThread hook may return a thread that is not running. That is turned into the
        // exception std::thread throws by itself, so both failures take one path.
        m_worker = StartThread ? StartThread(job) : std::thread(job);
        if (!m_worker.joinable())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    } catch (const std::system_error&) {
        // No job: leave the document exactly as it was before Run.
        releaseJob();
        rollBackJobStart();
        showMessage(kInternalError);
        return false;
    }
    // Sent once the thread runs, so listeners do not hear of a job that failed to start.
    emit waitCursorChanged(true);
    emit fillJobStarted();
    return true;
}

// Puts the history back to where it was before the job. Call it after the worker has ended and
// releaseJob has run, because the picture it drops is the one the surface points to.
void CVelmoraDoc::rollBackJobStart()
{
    if (m_jobKind == JobKind::Retry) {
        // A retry has not moved historyIndex, so the slot is the same and the move frees the
        // unfinished picture.
        ImageHistory[slot(historyIndex)] = std::move(m_retryDisplaced);
        return;
    }
    rollBackPush(m_runPush);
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
    // What another result needs: this state, and what made it.
    m_lastFill.valid = true;
    m_lastFill.state = historyIndex;
    m_lastFill.method = m_jobMethod;
    // Read back from the engine because the seed in the options is optional and may have been
    // empty; a retry needs the number that was really used to go one further.
    m_lastFill.seed = m_jobMethod == FillMethod::Structure ? CStructureFill::Instance().LastJob().seed
                                                          : CFillEngine::Instance().LastJob().seed;
    // The step that made this state, for a recipe; another result replaces it.
    if (historyIndex >= 1) {
        // Steps of undone states are cut off before the new one is added. With 5 steps and a fill
        // that made state 3, 2 remain and the new one becomes the third. If states were pushed
        // without a fill, the resize adds empty steps that ExportRecipe recognises.
        m_steps.resize(historyIndex - 1);
        m_steps.push_back(recordStep(m_lastFill.seed));
    }
    // Moved only after recordStep has read both masks.
    m_lastFill.selection = std::move(m_jobSelection);
    m_lastFill.source = std::move(m_jobSource);
    // Has to come before compactNeighbours, which returns at once while a job is running.
    releaseJob();
    m_runPush.released.clear();   // the displaced states are gone for good now
    m_retryDisplaced.reset();
    // The state the fill started from keeps only what the fill changed.
    compactNeighbours();
    UpdateAllViews();
    SetModifiedFlag(true);
    // Sent last, so that a listener finds the document idle, the views told and the modified flag
    // set.
    emit fillJobFinished(m_jobResult.load());
}

// Describes the finished job for a recipe: method, seed, margin, source rectangle and the two
// masks, each cut to its bounds. If the masks cannot be compared the step keeps empty ones, and
// ExportRecipe turns such a step down.
CVelmoraDoc::FillStep CVelmoraDoc::recordStep(uint32_t seed) const
{
    FillStep step;
    step.method = m_jobMethod;
    step.seed = seed;
    step.margin = SourceMargin;
    step.sourceRect = m_jobSourceRect;
    if (!m_jobSelection || !m_jobSource)
        return step;
    const QImage sel = m_jobSelection->ToImage();
    const QImage src = m_jobSource->ToImage();
    if (sel.depth() != 8 || src.depth() != 8 || sel.size() != src.size())
        return step;
    // Cut to the picture, with negative sizes taken as 0, because the lambdas below index the
    // masks with coordinates from this rectangle.
    const QRect rect = QRect(m_jobSourceRect.X, m_jobSourceRect.Y, std::max(0, m_jobSourceRect.Width),
                             std::max(0, m_jobSourceRect.Height)) & sel.rect();
    // A pixel is excluded when the band would have it but the fill did not;
    // only the no-sampling brush makes such pixels.
    auto excludedAt = [&](int x, int y) {
        return rect.contains(x, y) && sel.constScanLine(y)[x] == 0 && src.constScanLine(y)[x] == 255;
    };
    // Stores one byte per pixel, row by row without padding. A pixel at (x, y) in the picture lies
    // at (y - top) * width + (x - left): with bounds at (10, 20) and width 5, pixel (12, 21) is at
    // index 7.
    auto copy = [](const QRect& bounds, const std::function<bool(int, int)>& inside) {
        RecipeMask mask;
        mask.bounds = bounds;
        mask.pixels.assign(size_t(std::max(0, bounds.width())) * size_t(std::max(0, bounds.height())), 0);
        for (int y = 0; y < bounds.height(); ++y)
            for (int x = 0; x < bounds.width(); ++x)
                mask.pixels[size_t(y) * size_t(bounds.width()) + size_t(x)] = inside(bounds.x() + x, bounds.y() + y) ? 1 : 0;
        return mask;
    };
    MaskPlane plane{const_cast<uint8_t*>(sel.constBits()), sel.width(), sel.height(), int(sel.bytesPerLine()), QPoint()};
    step.selection = copy(SelectedBounds(plane), [&](int x, int y) { return sel.constScanLine(y)[x] != 0; });
    if (m_jobExcludes && !rect.isEmpty()) {
        std::vector<uint8_t> band(size_t(rect.width()) * size_t(rect.height()));
        for (int y = 0; y < rect.height(); ++y)
            for (int x = 0; x < rect.width(); ++x)
                band[size_t(y) * size_t(rect.width()) + size_t(x)] = excludedAt(rect.x() + x, rect.y() + y);
        // The origin places the small band in the picture, so the bounds found come out in picture
        // coordinates, as excludedAt expects them.
        const MaskPlane excluded{band.data(), rect.width(), rect.height(), rect.width(), rect.topLeft()};
        step.excluded = copy(SelectedBounds(excluded), excludedAt);
    }
    return step;
}

// Writes the steps that lead from the opened file to the state now shown. It refuses, with a
// message, when there is no image, hash or step, or when a state on the way was not made by a
// recorded fill.
bool CVelmoraDoc::ExportRecipe(const QString& pathName)
{
    const CBitmap* image = CurrentImage();
    if (!image || m_openedSha256.isEmpty() || historyIndex == 0 || historyIndex > m_steps.size()) {
        showMessage(kNothingToRecord);
        return false;
    }
    EditRecipe recipe;
    recipe.sourceName = m_openedName;
    recipe.width = image->GetWidth();
    recipe.height = image->GetHeight();
    recipe.orientation = m_openedOrientation;
    recipe.sha256 = m_openedSha256;
    // Undone fills stay out: after three fills and one undo historyIndex is 2, so two steps are
    // written. The steps reach back to the opening even where the ring has already dropped the
    // pictures.
    recipe.steps.assign(m_steps.begin(), m_steps.begin() + historyIndex);
    for (const RecipeStep& step : recipe.steps) {
        if (step.selection.bounds.isEmpty()) {   // a state no fill made
            showMessage(kNothingToRecord);
            return false;
        }
    }
    QString error;
    if (!recipe.Write(pathName, &error)) {
        showMessage(kCannotWriteRecipe.arg(QDir::toNativeSeparators(pathName)));
        return false;
    }
    return true;
}

void CVelmoraDoc::releaseJob()
{
    // Giving up the bar is what ends the busy state.
    ToolMode = SavedToolMode;
    // The surface and the progress object point to the masks and the bar, so they go first.
    m_jobSurface.reset();
    m_jobProgress.reset();
    m_jobSelection.reset();
    m_jobSource.reset();
    ProgressBar.reset();
}

// Stops the job and returns the document to its state from before the start. It blocks until the
// worker has ended; returns false when no job was running.
bool CVelmoraDoc::CancelRun()
{
    if (!IsJobRunning())
        return false;
    m_cancel.store(true);
    // The join has to come before anything is freed or rolled back, since until then the worker
    // may still write to the pushed copy.
    if (m_worker.joinable())
        m_worker.join();
    // A completion the job may already have posted finds nothing to do: the
    // job it names no longer runs.
    m_jobPosted.store(false);

    emit waitCursorChanged(false);
    releaseJob();
    // Whatever the job wrote went into the pushed copy only; dropping it and
    // giving back what the push displaced restores the states Undo and Redo
    // reach, and the image shown (for another result, the first try's).
    rollBackJobStart();
    // A press in the view during the job empties the polygon; the masks and
    // the source rectangle stayed as they were, so the selection comes back.
    LassoCount = m_lassoCountBeforeRun;
    // Also restores an unmodified document to unmodified, because nothing of the fill is kept.
    SetModifiedFlag(m_modifiedBeforeRun);
    UpdateAllViews();
    emit fillJobCancelled();
    return true;
}

// ---------------------------------------------------------------------------
// Selection

namespace
{
// The origin is the picture position of the locked area's first pixel; edits use it to turn
// picture coordinates into rows and columns of the plane.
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

// Finds the bounds of the selected pixels inside the given area, in picture coordinates. Pixels
// outside it are not looked at, so a caller must know that nothing else is selected.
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
    // Points at the area's first pixel but keeps the full image's stride, so a part can be read
    // without copying it. constScanLine matters here: scanLine would make the shared image copy
    // itself.
    plane.bits = const_cast<uint8_t*>(image.constScanLine(area.y())) + area.x();
    plane.width = area.width();
    plane.height = area.height();
    plane.stride = int(image.bytesPerLine());
    plane.origin = area.topLeft();
    return SelectedBounds(plane);
}

// Scans the whole mask again only when it is another mask or its change count has moved. Being
// const, it fills the cache on demand from plain queries such as HasSelection.
void CVelmoraDoc::updateSelectionCache() const
{
    const CBitmap* mask = SelectionMask.get();
    if (mask == m_boundsMask && mask && mask->ChangeCount() == m_boundsChanges)
        return;
    m_boundsMask = mask;
    m_boundsChanges = mask ? mask->ChangeCount() : ~uint64_t(0);
    m_selectionBounds = mask ? scanBounds(QRect(0, 0, mask->GetWidth(), mask->GetHeight())) : QRect();
}

// Makes the selection count as empty without touching its bytes. The next editMask clears them
// before it applies its edit, so a caller can start a new selection cheaply.
void CVelmoraDoc::DropSelection()
{
    m_selectionLive = false;
}

// Declares the bytes now in the mask to be the selection, so the queries start reading them again.
void CVelmoraDoc::SelectionBuilt()
{
    m_selectionLive = true;
}

bool CVelmoraDoc::HasSelection() const
{
    return !SelectionBounds().isEmpty();
}

// Empty when there is no image, when the selection has been dropped or when no pixel is set. The
// bounds are in picture coordinates.
QRect CVelmoraDoc::SelectionBounds() const
{
    if (!IsImageLoaded() || !m_selectionLive)
        return QRect();
    updateSelectionCache();
    return m_selectionBounds;
}

// The common way to change the selection mask. The callback gets the part of rect inside the
// picture, locked for writing, and returns what it changed in picture coordinates. For Selects
// that rectangle is merged into the cached bounds unchecked, so it must cover every newly selected
// pixel. An empty result means that nothing was edited.
QRect CVelmoraDoc::editMask(const QRect& rect, MaskEdit kind, const std::function<QRect(const MaskPlane&)>& edit)
{
    CBitmap* image = CurrentImage();
    if (IsJobRunning() || !fitsImage(SelectionMask.get(), image))
        return QRect();
    // Another tool's edit: the object box's strokes would undo it.
    if (!m_applyingObject)
        m_object.reset();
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
        // The mask has just been emptied here, so the cache is set by hand to spare another scan
        // of the picture.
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
        // Selecting can only widen the bounds: columns 10 to 19 joined with a stroke over 15 to 30
        // give 10 to 30. Deselecting can only shrink them, so a scan inside the old bounds finds
        // the new ones. After an edit of kind Any the count no longer matches, and the next query
        // scans everything.
        m_selectionBounds = kind == MaskEdit::Selects ? before | changed : scanBounds(before);
        m_boundsChanges = SelectionMask->ChangeCount();
    }
    if (!changed.isEmpty())
        emit selectionEdited(changed);
    return changed;
}

// Paints or erases one brush segment. The source rectangle and source mask are left as they are,
// so a stroke stays cheap; SelectionChanged has to follow before a fill relies on them.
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
    // Fewer than three points enclose no area.
    if (polygon.size() < 3)
        return QRect();
    return editMask(PolygonBounds(polygon), add ? MaskEdit::Selects : MaskEdit::Deselects,
                    [&](const MaskPlane& plane) { return ApplyPolygon(polygon, plane, add ? 255 : 0); });
}

// Unselects everything by zeroing the bounds alone, since no selected pixel lies outside them.
// Like the other mask edits it leaves the source mask to SelectionChanged.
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

// Brings the source rectangle and source mask in line with the selection after an edit. An empty
// selection gives an empty rectangle; otherwise the bounds are grown by SourceMargin within the
// picture's size.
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
    // Both the old and the new rectangle are empty and the mask has not been touched since, so
    // there is nothing to write.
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
    // The planes start at the area's corner, so the rectangle is moved into their coordinates:
    // with the area at (100, 50), a source rectangle at (120, 60) becomes (20, 10).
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
    // The member hides the free function of the same name, hence the leading colons. With bounds
    // from column 10 to 19 and growth by 3, the region is 7 to 22; editMask cuts off what falls
    // outside the picture.
    editMask(region, MaskEdit::Selects, [pixels](const MaskPlane& plane) { return ::GrowSelection(plane, pixels); });
    SelectionChanged();
    return true;
}

// Takes pixels off the edge of the selection and then rebuilds the source area, since smaller
// bounds move the band. Zero or negative amounts, an empty selection and a running job are
// refused.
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

// SelectionChanged must follow the clearing of the mask, because it works from the new bounds; the
// views are told once everything agrees.
void CVelmoraDoc::ClearSelection()
{
    if (!IsImageLoaded() || IsJobRunning())
        return;
    LassoCount = 0;
    ClearSelectionMask();
    SelectionChanged();
    UpdateAllViews();
}

// Shared by the exclusion and the heal brush: writes one segment of the given value and reports
// the written rectangle. Neither the selection nor the history is touched. The signal goes out
// after the mask is unlocked, so a listener can read it.
QRect CVelmoraDoc::paintMask(CBitmap* mask, QPoint from, QPoint to, uint8_t value)
{
    const CBitmap* image = CurrentImage();
    if (!image || IsJobRunning() || !fitsImage(mask, image))
        return QRect();
    const int size = std::clamp<int>(BrushSize, DocRules::MinBrushSize, DocRules::MaxBrushSize);
    const QRect reach = BrushStroke::Bounds(from, to, size, QSize(image->GetWidth(), image->GetHeight()));
    BitmapData data;
    if (reach.isEmpty()
        || mask->LockBits(reach, ImageLockModeRead | ImageLockModeWrite, PixelFormat8bppIndexed, &data) != Status::Ok)
        return QRect();
    const QRect written = BrushStroke::Paint(planeOf(data, reach.topLeft()), from, to, size, value);
    mask->UnlockBits(&data);
    if (!written.isEmpty())
        emit paintMaskEdited(written);
    return written;
}

QRect CVelmoraDoc::PaintExclusion(QPoint from, QPoint to, bool erase)
{
    return paintMask(ExclusionMask.get(), from, to, erase ? 0 : 255);
}

bool CVelmoraDoc::HasExclusion() const
{
    if (!ExclusionMask)
        return false;
    if (ExclusionMask->ChangeCount() != m_exclusionChanges) {
        m_exclusionChanges = ExclusionMask->ChangeCount();
        const QImage mask = ExclusionMask->ToImage();
        MaskPlane plane{const_cast<uint8_t*>(mask.constBits()), mask.width(), mask.height(), int(mask.bytesPerLine()),
                        QPoint()};
        m_hasExclusion = mask.depth() == 8 && !SelectedBounds(plane).isEmpty();
    }
    return m_hasExclusion;
}

QRect CVelmoraDoc::PaintHealStroke(QPoint from, QPoint to)
{
    return paintMask(HealMask.get(), from, to, 255);
}

// Empties the heal mask and returns the area it covered, which HealStroke uses as the stroke's
// bounds. Only the stroke's own rectangle is zeroed.
QRect CVelmoraDoc::ClearHealStroke()
{
    if (!HealMask)
        return QRect();
    const QRect whole(0, 0, HealMask->GetWidth(), HealMask->GetHeight());
    BitmapData data;
    if (HealMask->LockBits(whole, ImageLockModeRead | ImageLockModeWrite, PixelFormat8bppIndexed, &data) != Status::Ok)
        return QRect();
    const MaskPlane plane = planeOf(data, QPoint());
    const QRect stroke = SelectedBounds(plane);
    for (int y = stroke.top(); !stroke.isEmpty() && y <= stroke.bottom(); ++y)
        std::memset(plane.row(y) + stroke.left(), 0, size_t(stroke.width()));
    HealMask->UnlockBits(&data);
    if (!stroke.isEmpty())
        emit paintMaskEdited(stroke);
    return stroke;
}

// Turns the painted heal stroke into a structure fill of its own. It builds a separate selection
// and source mask, so the user's selection and SourceRect stay as they are. True means that a job
// has started; the result arrives through onFillDone.
bool CVelmoraDoc::HealStroke()
{
    CBitmap* image = CurrentImage();
    if (!image || IsJobRunning() || !fitsImage(HealMask.get(), image))
        return false;
    const int width = image->GetWidth(), height = image->GetHeight();
    const QRect whole(0, 0, width, height);
    // The copy has to be taken before ClearHealStroke empties the mask.
    std::unique_ptr<CBitmap> selection = HealMask->Clone(whole);
    // The stroke is done with, whatever comes of it.
    const QRect stroke = ClearHealStroke();
    if (stroke.isEmpty() || !selection)
        return false;

    // The stroke grown a little, its band as for a selection of its own.
    const QRect region = stroke.adjusted(-HealGrowth, -HealGrowth, HealGrowth, HealGrowth) & whole;
    BitmapData data;
    if (selection->LockBits(region, ImageLockModeRead | ImageLockModeWrite, PixelFormat8bppIndexed, &data) != Status::Ok)
        return false;
    const QRect grown = ::GrowSelection(planeOf(data, region.topLeft()), HealGrowth) & region;
    selection->UnlockBits(&data);
    // If the growth reports no area, the stroke's own bounds serve for the band.
    const QRect bounds = grown.isEmpty() ? stroke : grown;
    const SourceRectangle band =
        GrowSourceRect(bounds.x(), bounds.y(), bounds.width(), bounds.height(), SourceMargin, width, height);
    auto source = std::make_unique<CBitmap>(width, height, PixelFormat8bppIndexed);
    const QImage sel = selection->ToImage();
    BitmapData src;
    if (source->GetLastStatus() != Status::Ok || sel.depth() != 8
        || source->LockBits(whole, ImageLockModeWrite, PixelFormat8bppIndexed, &src) != Status::Ok)
        return false;
    MaskPlane in{const_cast<uint8_t*>(sel.constBits()), width, height, int(sel.bytesPerLine()), QPoint()};
    BuildSourceMask(in, band, planeOf(src, QPoint()));
    source->UnlockBits(&src);
    // The mask was built from the stroke alone, so the user's exclusions are added here, as onRun
    // does through sourceMaskForFill.
    if (!excludeFromSources(*source))
        return false;
    if (!hasSource(*selection, *source)) {
        showMessage(kNoSourceLeft);
        return false;
    }
    if (!pushHistoryState(&m_runPush)) {
        showMessage(kInternalError);
        return false;
    }
    // Passes its own band instead of SourceRect, so that the recorded step and a later retry use
    // the rectangle that really applied.
    return startJob(JobKind::Run, FillMethod::Structure, std::move(selection), std::move(source), FillSeed, band);
}

// Combines a found area with the selection: mode 0 replaces it, 2 takes the area away and other
// values add it. Pixels where found is 0 keep their state. found must cover the whole picture, and
// bounds must hold all its set pixels.
QRect CVelmoraDoc::combineFound(const uint8_t* found, int stride, const QRect& bounds, int mode)
{
    if (mode == 0)
        DropSelection();   // the edit below starts from nothing
    const bool add = mode != 2;
    return editMask(bounds, add ? MaskEdit::Selects : MaskEdit::Deselects, [&](const MaskPlane& mask) {
        for (int y = 0; y < mask.height; ++y) {
            // found is addressed in picture coordinates, the plane from its origin. With a stride
            // of 100 and the origin at (30, 20), row 1 of the plane starts at 21 * 100 + 30 =
            // 2130.
            const uint8_t* in = found + std::ptrdiff_t(mask.origin.y() + y) * stride + mask.origin.x();
            uint8_t* out = mask.row(y);
            for (int x = 0; x < mask.width; ++x)
                if (in[x] != 0)
                    out[x] = add ? 255 : 0;
        }
        return bounds;
    });
}

bool CVelmoraDoc::HasObject() const
{
    return m_object && m_object->HasObject();
}

QRect CVelmoraDoc::ObjectRegion() const
{
    return HasObject() ? m_object->Region() : QRect();
}

// Looks for an object inside the box and combines it with the selection. When none is found the
// selection stays as it was. The object is kept, so that RefineObject can improve it until another
// tool edits the mask.
bool CVelmoraDoc::FindObject(const QRect& box, int mode)
{
    CBitmap* image = CurrentImage();
    if (!image || IsJobRunning() || !fitsImage(SelectionMask.get(), image))
        return false;
    if (!m_object)
        m_object = std::make_unique<CObjectSelection>();
    emit waitCursorChanged(true);
    const bool found = m_object->Find(image->ToImage(), box);
    emit waitCursorChanged(false);
    if (!found) {
        m_beforeObject.reset();
        if (m_messages)
            m_messages->ShowMessage(kObjectNotFound, IMessageSink::Icon::Information);
        return false;
    }
    // What a refinement starts from: the selection the box was combined with.
    m_objectMode = mode;
    m_beforeObject = mode == 0 || !m_selectionLive ? nullptr
                                                   : SelectionMask->Clone(QRect(0, 0, image->GetWidth(), image->GetHeight()));
    return applyObject(mode);
}

// Reruns the search with the user's strokes and applies the new result to the selection from
// before the box, not to the present one. Otherwise pixels that the refined object no longer
// contains would stay selected.
bool CVelmoraDoc::RefineObject(const std::vector<ObjectStroke>& strokes)
{
    if (!HasObject() || IsJobRunning() || strokes.empty())
        return false;
    emit waitCursorChanged(true);
    const bool refined = m_object->Refine(strokes);
    emit waitCursorChanged(false);
    if (!refined)
        return false;
    // The selection as it was before the box, then the object as found now.
    const CBitmap* image = CurrentImage();
    const QRect whole(0, 0, image->GetWidth(), image->GetHeight());
    DropSelection();
    if (m_beforeObject) {
        const QImage before = m_beforeObject->ToImage();
        m_applyingObject = true;
        // The kind is Any because the restored bytes can both select and deselect, so the cached
        // bounds cannot be carried over.
        editMask(whole, MaskEdit::Any, [&](const MaskPlane& plane) {
            for (int y = 0; y < plane.height; ++y)
                std::memcpy(plane.row(y), before.constScanLine(y), size_t(plane.width));
            return whole;
        });
        m_applyingObject = false;
    }
    return applyObject(m_beforeObject ? m_objectMode : 0);
}

bool CVelmoraDoc::applyObject(int mode)
{
    const QImage& found = m_object->Mask();
    const QRect bounds = m_object->MaskBounds();
    if (found.isNull() || bounds.isEmpty())
        return false;
    // Without the flag editMask would drop m_object as another tool's edit, and found refers to
    // the mask inside it.
    m_applyingObject = true;
    combineFound(found.constBits(), int(found.bytesPerLine()), bounds, mode);
    m_applyingObject = false;
    LassoCount = 0;
    SelectionChanged();
    UpdateAllViews();
    return true;
}

// Selects the area connected to the pixel by colour and combines it by mode. The search runs in a
// buffer of its own, so an empty result leaves the selection untouched. SelectionChanged is left
// to the caller.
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
    return combineFound(area.data(), width, found, mode);
}

void CVelmoraDoc::SetBrushSize(int size)
{
    // Clamped here, so that the signal reports the size really set and not the one asked for.
    BrushSize = std::clamp(size, DocRules::MinBrushSize, DocRules::MaxBrushSize);
    emit brushSizeChanged(BrushSize);
}

// Writes the mask as a grey PNG of the picture's size, whatever extension the path has.
// LoadSelection reads the same convention back: black is unselected, anything else selected.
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
        // A commit follows only a complete write; without one, QSaveFile discards its temporary
        // file.
        QImageWriter writer(&file, "png");
        saved = writer.write(grey) && file.commit();
    }
    if (!saved) {
        showMessage(kCannotSaveSelection.arg(QDir::toNativeSeparators(pathName)));
        return false;
    }
    return true;
}

// Replaces the selection by the one in an image file. The file is read, measured and locked before
// the mask is touched, so every failure up to there leaves the present selection alone.
bool CVelmoraDoc::LoadSelection(const QString& pathName)
{
    CBitmap* image = CurrentImage();
    if (!image || IsJobRunning() || !fitsImage(SelectionMask.get(), image))
        return false;
    const QString shown = QDir::toNativeSeparators(pathName);
    Status status = Status::Ok;
    std::unique_ptr<CBitmap> file = OpenImageFile(pathName, &status);
    if (!file || status != Status::Ok) {
        showMessage(kCannotReadSelection.arg(shown));
        return false;
    }
    const int width = image->GetWidth();
    const int height = image->GetHeight();
    // The mask is taken over pixel for pixel without scaling, so the sizes must be equal.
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
            // Three bytes per pixel are joined by OR, so one non-zero channel is enough: (0, 0, 1)
            // gives 255 and (0, 0, 0) gives 0.
            for (int x = 0; x < width; ++x)
                out[x] = (in[3 * x] | in[3 * x + 1] | in[3 * x + 2]) != 0 ? 255 : 0;
        }
        return QRect(0, 0, width, height);
    });
    file->UnlockBits(&pixels);
    LassoCount = 0;
    // Runs after the edit so that the source area follows the loaded bounds, and before the views
    // redraw.
    SelectionChanged();
    UpdateAllViews();
    return true;
}
