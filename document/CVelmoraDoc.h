// CVelmoraDoc: the one document. It owns every image (the ring of eight
// history states and both masks), the selection polygon, the source
// rectangle and its tracker, the zoom, the active tool and the running job's
// progress bar. It shows no widget: messages go through an IMessageSink and
// the progress bar comes from a factory that the application installs.
//
// Threading: Run starts the fill job on a std::thread of the document's own.
// The job reads the current image and both masks and writes the current
// image's pixels; everything else stays on the UI thread. The job ends by
// posting a queued call back to the UI thread, which handles ID_FILL_DONE
// there and joins the thread. The UI thread never waits for a job, except
// when it cancels one (CancelRun, CancelAndWaitForJob, the destructor): the
// job reads the cancel flag before every visit, so that wait is short.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>

#include "CBitmap.h"
#include "CEditRecipe.h"
#include "CCmdTarget.h"
#include "CRectTracker.h"
#include "DocCommandRules.h"
#include "FillJob.h"
#include "FillMethods.h"
#include "ObjectSelection.h"
#include "SelectionMasks.h"

struct MaskPlane;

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
    static constexpr int HistorySize = DocCommandState::HistorySize;
    static constexpr int MaxLassoPoints = 8000;

    explicit CVelmoraDoc(QObject* parent = nullptr);
    ~CVelmoraDoc() override;
    CVelmoraDoc(const CVelmoraDoc&) = delete;
    CVelmoraDoc& operator=(const CVelmoraDoc&) = delete;

    // Fields read and written by the view and the fill job.
    float ZoomFactor = 1.0f;
    int32_t SavedToolMode = 2;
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
    // What a drag with a selection tool does to the selection when no key
    // says otherwise: 0 starts a new one, 1 adds to it, 2 takes away from it.
    int32_t SelectionMode = 0;
    // The brush's diameter in image pixels, DocRules::MinBrushSize to MaxBrushSize.
    int32_t BrushSize = 20;
    // How far, in each of red, green and blue, a colour may lie from the
    // clicked one for the magic wand to take it (0 to 255).
    int32_t WandTolerance = 32;

    // The current image, ImageHistory[slot(historyIndex)]; null when none is loaded.
    CBitmap* CurrentImage() const;
    bool IsImageLoaded() const { return CurrentImage() != nullptr; }
    bool IsJobRunning() const { return ProgressBar != nullptr; }

    // The framework side of a document.
    virtual bool OnNewDocument();
    virtual bool OnOpenDocument(const QString& pathName);
    virtual bool OnSaveDocument(const QString& pathName);
    // OnOpenDocument / OnSaveDocument followed, on success, by SetPathName.
    bool OpenDocumentFile(const QString& pathName);
    bool DoSave(const QString& pathName);
    void SetModifiedFlag(bool modified = true);
    bool IsModified() const { return m_modified; }
    QString GetPathName() const { return m_pathName; }
    void SetPathName(const QString& pathName);
    QString GetTitle() const;   // "未命名" for an untitled document
    void UpdateAllViews();

    // Commands and their update handlers. The update rules live in DocRules;
    // OnUpdateCmdUI also answers ID_FILE_OPEN, ID_FILE_SAVE and
    // ID_FILE_SAVE_AS, whose handlers belong to the application.
    bool OnCmdMsg(int id) override;
    bool OnUpdateCmdUI(CCmdUI& cmdUI) override;
    bool HasHandler(int id) const override;
    DocCommandState CommandState() const;

    // The selection is SelectionMask: every tool edits it, and a fill fills
    // its selected pixels. These keep SourceRect and SourceMask in step.
    //
    // A new plain lasso or rectangle drag drops the selection: the mask
    // keeps its bytes until the new polygon is built, but they no longer
    // count (nothing is shown, grown or saved). Building the polygon's masks,
    // or any edit, makes the mask the selection again; an edit made while it
    // does not count starts from nothing.
    void DropSelection();
    void SelectionBuilt();
    // Whether any pixel is selected, and the bounds of those that are; both
    // are cached against the mask's change count, so asking is cheap.
    bool HasSelection() const;
    QRect SelectionBounds() const;
    // A brush stroke from pixel `from` to pixel `to` with the document's
    // BrushSize: selects (or, with erase, deselects) what it covers. Returns
    // the image pixels it touched. Refused (empty) while a job runs.
    QRect PaintSelection(QPoint from, QPoint to, bool erase);
    // Adds the polygon's pixels to the selection, or takes them away.
    QRect CombineSelectionPolygon(const std::vector<QPoint>& polygon, bool add);
    // Deselects every pixel (the mask only; see SelectionChanged).
    void ClearSelectionMask();
    // After an edit: SourceRect becomes the selection's bounds grown by
    // SourceMargin (empty without a selection), the tracker follows at the
    // views' next update, and SourceMask is rebuilt from the selection.
    void SelectionChanged();
    // SourceMask from the selection and SourceRect as it stands (after the
    // source rectangle was moved by hand).
    void RebuildSourceMask();
    // Grows or shrinks the selection by n pixels (exact Euclidean distance,
    // within the image); false when nothing could be done.
    bool GrowSelection(int pixels);
    bool ShrinkSelection(int pixels);
    // Empties the selection: 全部取消選取.
    void ClearSelection();
    // Writes the selection as a PNG of the picture's size (255 selected, 0
    // not), replacing the file only once it is whole. Reports a failure
    // through the message sink and returns false.
    bool SaveSelection(const QString& pathName);
    // Reads an image of the picture's size as the selection: every pixel that
    // is not pure black is selected. A file of another size, or one that
    // cannot be read, is refused with a message and the selection is kept.
    bool LoadSelection(const QString& pathName);
    void SetBrushSize(int size);
    // Pixels the fill may never take from (255), whatever the band: painted
    // with the no-sampling brush, the image's size, made at every open.
    std::unique_ptr<CBitmap> ExclusionMask;
    // A stroke of the no-sampling brush: excludes what it covers, or with
    // erase lets it serve again. Refused while a job runs.
    QRect PaintExclusion(QPoint from, QPoint to, bool erase);
    bool HasExclusion() const;

    // The healing brush's stroke, painted into a mask of its own while the
    // button is held (shown, not the selection); HealStroke fills it.
    std::unique_ptr<CBitmap> HealMask;
    QRect PaintHealStroke(QPoint from, QPoint to);
    // Fills the stroke grown by HealGrowth pixels at once by the structure
    // method (the exact one where no whole patch fits), as one history state,
    // like Run; the selection stays as it is. Returns whether a job started.
    bool HealStroke();
    // Clears the stroke mask without a fill (a stroke that only showed where
    // it went); returns the pixels the stroke covered.
    QRect ClearHealStroke();
    static constexpr int HealGrowth = 2;

    // The fill step that made each state after the opened one (state k is
    // FillSteps()[k - 1]), for an edit recipe: what was filled, from where,
    // by which method and seed. Steps past the current state belong to
    // states Redo can still reach.
    using FillStep = RecipeStep;
    const std::vector<FillStep>& FillSteps() const { return m_steps; }
    // Writes the edit recipe of the current state: the opened file's name,
    // upright size, orientation and SHA-256, and the steps that led here.
    // False, with a message, when there is no file behind the picture, no
    // step to write, or the file cannot be written.
    bool ExportRecipe(const QString& pathName);

    // The picture as it was opened, for a look at before and after, also
    // after the history ring has let its state go (a new image, RGB32 or
    // ARGB32, that the caller keeps as long as it likes).
    QImage OpenedPicture() const;

    // Only the current state is a whole picture: every other state held
    // is, once compacted, the pixels it has where it differs from its
    // neighbour towards the current one (HistoryPatch of its slot; null
    // for a whole picture). Undo and Redo swap those pixels with the
    // current picture's. A state stays whole when the neighbours' pixel
    // formats or palettes differ.
    QRect HistoryPatch(int slotIndex) const { return m_patchRect[size_t(slotIndex)]; }

    // The object box: the object inside box (image pixels), found with
    // GrabCut and grown a little, as a new selection (mode 0), added (1) or
    // taken away (2). False, with a message and the selection kept, when
    // no object is found. Strokes afterwards (RefineObject) say what is
    // object and what is not for sure, and find it again.
    bool FindObject(const QRect& box, int mode);
    bool RefineObject(const std::vector<ObjectStroke>& strokes);
    bool HasObject() const;
    QRect ObjectRegion() const;

    // The magic wand at pixel: the area joined to it within WandTolerance,
    // added (mode 1), taken away (2) or as a new selection (0).
    QRect WandSelect(QPoint pixel, int mode);

    // Adds a copy of the current image as the new current and newest state.
    // Returns false, changing nothing, when no image is loaded or the copy
    // cannot be made.
    bool PushHistoryState();

    // Installed by the application (tests install their own).
    void SetMessageSink(IMessageSink* sink) { m_messages = sink; }
    void SetProgressBarFactory(std::function<std::unique_ptr<IProgressBar>()> factory);

    // Stops a running job (the Esc key, a close or an open that the user
    // let stop it): raises the job's cancel flag, waits for its thread, and
    // takes the document back to where Run found it: the pushed history
    // state is taken back, the selection count, the modified flag and the
    // tool are as they were. Returns false, changing nothing, when no job runs.
    bool CancelRun();
    // The same, for the application's close and the destructor.
    void CancelAndWaitForJob() { CancelRun(); }

    // Test hooks. FillSeed makes a job's result reproducible; CloneImage makes
    // the history's copies (null means out of memory); StartThread starts the
    // worker and may throw std::system_error like std::thread.
    std::optional<uint32_t> FillSeed;
    std::function<std::unique_ptr<CBitmap>(const CBitmap&)> CloneImage;
    std::function<std::thread(std::function<void()>)> StartThread;

signals:
    // UpdateAllViews: every view answers with its OnUpdate.
    void viewsUpdated();
    void modifiedChanged(bool modified);
    void pathNameChanged(const QString& pathName);
    // A job has started (Run), ended and its completion has been handled,
    // or been stopped and the document taken back to where Run found it.
    void fillJobStarted();
    void fillJobFinished(int result);
    void fillJobCancelled();
    // Wait cursor on / off around a job.
    void waitCursorChanged(bool waiting);
    // The selection mask was edited (a stroke in progress included); rect is
    // what changed in image pixels, or null for anything.
    void selectionEdited(const QRect& rect);
    void brushSizeChanged(int size);
    // The no-sampling mask or the healing stroke changed within rect.
    void paintMaskEdited(const QRect& rect);

private:
    // What a push displaced, so a Run that cannot start its job can take it back.
    struct ReleasedState
    {
        int slot = 0;
        std::unique_ptr<CBitmap> image;
        QRect patch;
    };
    struct PushRecord
    {
        uint32_t oldIndex = 0;
        uint32_t oldTop = 0;
        std::vector<ReleasedState> released;
    };
    bool pushHistoryState(PushRecord* record);
    void rollBackPush(PushRecord& record);
    // The ring slot that holds history state index.
    static int slot(uint32_t index) { return int(index % HistorySize); }

    void onUndo();
    void onRedo();
    // Run and 結構填補: one job frame, the method alone differs.
    void onRun(FillMethod method);
    void onRetry();
    // What a job does to the history, and so what stopping it gives back.
    enum class JobKind { Run, Retry };
    // Starts the job on the current image with the masks given (the job's
    // own, kept for another result); false, with the history given back,
    // when it cannot start.
    bool startJob(JobKind kind, FillMethod method, std::unique_ptr<CBitmap> selection, std::unique_ptr<CBitmap> source,
                  std::optional<uint32_t> seed, const SourceRectangle& sourceRect);
    // Gives back what the job's start did to the history.
    void rollBackJobStart();
    // The source mask a fill uses: SourceMask with the excluded pixels
    // shut out. Null when it cannot be made.
    std::unique_ptr<CBitmap> sourceMaskForFill(const CBitmap& sourceMask) const;
    // Shuts the excluded pixels out of a source mask in place; false when
    // the mask could not be written.
    bool excludeFromSources(CBitmap& source) const;
    bool hasSource(const CBitmap& selection, const CBitmap& source) const;
    void onFillDone(uint64_t jobNumber);
    // Ends a job's hold on the document: the tool comes back and the job's
    // surface, progress and bar are released.
    void releaseJob();
    void onZoomIn();
    void onZoomOut();
    void applyZoom(float next);
    void onActualSize();
    void onChooseTool(int tool);

    void releaseImages();
    // What an edit can do to the selection's bounds: only select pixels (the
    // bounds take in what it wrote), only deselect them (the bounds are found
    // again within the old ones), or anything.
    enum class MaskEdit { Selects, Deselects, Any };
    // Runs edit on the mask's pixels inside rect (clipped to the image) and
    // stores them back; the rectangle it returns is reported as edited.
    QRect editMask(const QRect& rect, MaskEdit kind, const std::function<QRect(const MaskPlane&)>& edit);
    QRect scanBounds(const QRect& within) const;
    void updateSelectionCache() const;
    void showMessage(const QString& text);
    std::unique_ptr<CBitmap> cloneImage(const CBitmap& image) const;

    class JobProgress;

    IMessageSink* m_messages = nullptr;
    QString m_pathName;
    bool m_modified = false;
    std::function<std::unique_ptr<IProgressBar>()> m_progressBarFactory;

    std::thread m_worker;
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_jobPosted{false};
    uint64_t m_jobNumber = 0;   // UI thread only
    std::atomic<int> m_jobResult{-1};
    std::unique_ptr<IFillProgress> m_jobProgress;
    std::unique_ptr<IFillSurface> m_jobSurface;
    // What a cancel gives back: the push of the running job and the state
    // the document had when Run was chosen.
    PushRecord m_runPush;
    bool m_modifiedBeforeRun = false;
    int32_t m_lassoCountBeforeRun = 0;
    JobKind m_jobKind = JobKind::Run;
    FillMethod m_jobMethod = FillMethod::Exact;
    std::unique_ptr<CBitmap> m_retryDisplaced;   // the first try's result while another runs
    std::unique_ptr<CBitmap> m_jobSelection;
    std::unique_ptr<CBitmap> m_jobSource;
    // The last fill, for another result: the state it made and what it used.
    struct LastFill
    {
        bool valid = false;
        uint32_t state = 0;
        FillMethod method = FillMethod::Exact;
        uint32_t seed = 0;
        std::unique_ptr<CBitmap> selection;
        std::unique_ptr<CBitmap> source;
    };
    LastFill m_lastFill;
    std::vector<FillStep> m_steps;
    QByteArray m_openedSha256;   // of the file as opened
    int m_openedOrientation = 1;
    QString m_openedName;
    SourceRectangle m_jobSourceRect;
    bool m_jobExcludes = false;   // the job's source mask shuts out painted pixels
    FillStep recordStep(uint32_t seed) const;
    std::array<QRect, HistorySize> m_patchRect{};
    // The object box's state, the selection as it was before the box and
    // the box's mode, so a refinement puts the object in again.
    std::unique_ptr<CObjectSelection> m_object;
    std::unique_ptr<CBitmap> m_beforeObject;
    int m_objectMode = 0;
    bool m_applyingObject = false;   // the object box's own edit, which keeps its state
    bool applyObject(int mode);
    // Puts the nonzero pixels of a picture-sized mask (within bounds) into
    // the selection: as a new one (mode 0), added (1) or taken away (2).
    QRect combineFound(const uint8_t* found, int stride, const QRect& bounds, int mode);
    // The opened picture's pixels of every tile a fill has written to, as
    // they were before the first such fill (key: tile row * 65536 + column).
    std::map<int, std::unique_ptr<CBitmap>> m_originalTiles;
    static constexpr int kOriginalTile = 64;
    void keepOriginalTiles(const CBitmap& before, const QRect& rect);
    // Turns the states next to the current one into patches where they can be.
    void compactNeighbours();
    // Swaps the pixels of the patch in slot `patchSlot` with the current
    // picture's and exchanges the two slots' roles; false when a lock failed.
    bool swapWithPatch(int patchSlot);
    // Calls rows(wholeRow, patchRow, bytes) for each row of rect in whole and
    // of the patch, both locked in whole's format (the patch read-only when
    // !writePatch); false when a lock failed.
    static bool withPatchRows(CBitmap& whole, CBitmap& patch, const QRect& rect, bool writePatch,
                              const std::function<void(uchar*, uchar*, size_t)>& rows);
    mutable uint64_t m_exclusionChanges = ~uint64_t(0);
    mutable bool m_hasExclusion = false;
    // Paints a stroke of the brush into one of the document's painted masks.
    QRect paintMask(CBitmap* mask, QPoint from, QPoint to, uint8_t value);
    // The selection's bounds as of the mask's change count m_boundsChanges.
    mutable const CBitmap* m_boundsMask = nullptr;
    mutable uint64_t m_boundsChanges = ~uint64_t(0);
    mutable QRect m_selectionBounds;
    bool m_selectionLive = false;
    // The source rectangle whose pixels SourceMask holds as sources, as of
    // its change count m_sourceChanges; anything else means unknown.
    QRect m_sourceMaskRect;
    uint64_t m_sourceChanges = ~uint64_t(0);
};
