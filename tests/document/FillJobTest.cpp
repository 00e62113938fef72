// Run and the job's completion through the document, with the real engine on
// small images: what Run changes, what the job fills, what ends the busy
// state, and how failures and cancellation leave the document.
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include "CFillEngine.h"
#include "CommandIds.h"
#include "DocTestSupport.h"
#include "FillColours.h"
#include "SelectionMasks.h"

namespace
{
// How long closing may wait for a running job. ThreadSanitizer makes every
// lock, atomic and memory access several times slower, the workers' way back
// included; the bound there allows for that and stays 1 s everywhere else.
#if defined(__SANITIZE_THREAD__)
constexpr qint64 kStopBoundMs = 3000;
#else
constexpr qint64 kStopBoundMs = 1000;
#endif

const int kAllDocCommands[] = {ID_FILE_OPEN, ID_FILE_SAVE, ID_FILE_SAVE_AS, ID_EDIT_UNDO, ID_EDIT_REDO,
                               ID_FILL_RUN, ID_FILL_STRUCTURE, ID_VIEW_ZOOM_IN, ID_VIEW_ZOOM_OUT, ID_VIEW_ACTUAL_SIZE,
                               ID_SELECT_LASSO, ID_SELECT_RECTANGLE, ID_VIEW_MOVE};

// A textured meadow with a solid red block in it: the block is the object.
QImage MakeScene(int width, int height, QRect block)
{
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(40 + (x * 5 + y * 3) % 30, 120 + (x * y) % 40, 30 + (x + 2 * y) % 20));
    for (int y = block.top(); y <= block.bottom(); ++y)
        for (int x = block.left(); x <= block.right(); ++x)
            image.setPixel(x, y, qRgb(230, 10, 10));
    return image;
}

class JobFixture
{
public:
    JobFixture(int width = 48, int height = 36, QRect block = QRect(18, 12, 10, 8))
        : scene(MakeScene(width, height, block))
    {
        path = WritePng(dir, "scene.png", scene);
        doc.SetMessageSink(&sink);
        bars = InstallRecordingBar(doc);
        doc.FillSeed = 1234u;
        QObject::connect(&doc, &CVelmoraDoc::fillJobFinished, [this](int result) { results.push_back(result); });
        QObject::connect(&doc, &CVelmoraDoc::fillJobCancelled, [this]() { ++cancels; });
        QObject::connect(&doc, &CVelmoraDoc::waitCursorChanged, [this](bool on) { cursor.push_back(on); });
        QObject::connect(&doc, &CVelmoraDoc::viewsUpdated, [this]() { ++updates; });
    }

    bool Open() { return doc.OnOpenDocument(path); }

    // What the view does when a lasso is completed: the polygon and both masks.
    void Select(const std::vector<QPoint>& polygon)
    {
        doc.LassoCount = int32_t(polygon.size());
        std::copy(polygon.begin(), polygon.end(), doc.LassoPoints.begin());
        BuildSelectionMasks(polygon, doc.CurrentImage()->GetWidth(), doc.CurrentImage()->GetHeight(),
                            doc.SourceMargin, nullptr, *doc.SelectionMask, *doc.SourceMask, &doc.SourceRect);
    }

    static std::vector<QPoint> Box(QRect r)
    {
        return {r.topLeft(), QPoint(r.right() + 1, r.top()), QPoint(r.right() + 1, r.bottom() + 1),
                QPoint(r.left(), r.bottom() + 1)};
    }

    QImage SelectionAsImage() const
    {
        return doc.SelectionMask->ToImage();
    }

    bool Enabled(int id) { return CommandEnabled(doc, id); }

    bool WaitForEnd(size_t count = 1)
    {
        return WaitFor([this, count]() { return results.size() >= count; });
    }

    // Declared before the document: it may still signal while it is destroyed.
    std::vector<int> results;
    std::vector<bool> cursor;
    int cancels = 0;
    int updates = 0;
    QTemporaryDir dir;
    QImage scene;
    QString path;
    RecordingSink sink;
    std::shared_ptr<BarLog> bars;
    CVelmoraDoc doc;
};

// Run (the exact fill) and 結構填補 (the structure fill) share the job's frame.
class FillCommand : public ::testing::TestWithParam<int>
{
};

TEST_P(FillCommand, FillsTheSelectionAndFinishesAsOneUndoStep)
{
    const int command = GetParam();
    JobFixture f;
    ASSERT_TRUE(f.Open());
    f.doc.ToolMode = 1;
    f.Select(JobFixture::Box(QRect(16, 10, 14, 12)));
    ASSERT_TRUE(f.Enabled(command));
    const QImage before = CurrentAsRgb(f.doc);
    const int updatesBefore = f.updates;

    ASSERT_TRUE(f.doc.OnCmdMsg(command));
    // The completion comes through the event loop, so this is the Running state.
    EXPECT_TRUE(f.doc.IsJobRunning());
    EXPECT_EQ(f.doc.historyIndex, 1u);
    EXPECT_EQ(f.doc.historyTop, 1u);
    EXPECT_EQ(f.doc.ToolMode, 0);
    EXPECT_EQ(f.doc.SavedToolMode, 1);
    EXPECT_EQ(f.bars->created.load(), 1);
    EXPECT_EQ(f.cursor, std::vector<bool>{true});
    EXPECT_EQ(f.updates, updatesBefore);   // Run does not redraw
    for (int id : kAllDocCommands) {
        CCmdUI ui(id);
        f.doc.OnUpdateCmdUI(ui);
        // Open stays on: its handler asks whether to stop the job.
        EXPECT_EQ(ui.IsEnabled(), id == ID_FILE_OPEN) << id;
        if (id == ID_VIEW_MOVE || id == ID_SELECT_LASSO || id == ID_SELECT_RECTANGLE) {
            EXPECT_EQ(ui.IsChecked(), id == ID_VIEW_MOVE) << id;
        }
    }

    ASSERT_TRUE(f.WaitForEnd());
    EXPECT_EQ(f.results, std::vector<int>{0});
    EXPECT_FALSE(f.doc.IsJobRunning());
    EXPECT_EQ(f.doc.ToolMode, 1);
    EXPECT_EQ(f.bars->destroyed.load(), 1);
    EXPECT_EQ(f.cursor, (std::vector<bool>{true, false}));
    EXPECT_EQ(f.updates, updatesBefore + 1);
    EXPECT_TRUE(f.doc.IsModified());
    EXPECT_EQ(f.doc.historyIndex, 1u);
    EXPECT_TRUE(f.Enabled(ID_EDIT_UNDO));
    EXPECT_FALSE(f.Enabled(ID_EDIT_REDO));
    // The selection survives: the same one can be run again at once, by either method.
    EXPECT_TRUE(f.Enabled(ID_FILL_RUN));
    EXPECT_TRUE(f.Enabled(ID_FILL_STRUCTURE));
    EXPECT_TRUE(f.sink.messages.empty());

    // Outside the selection every byte is kept; inside no red is left and
    // every colour is one that the source area had (or, by the structure
    // method, one composed of them, far from all of them).
    const QImage after = CurrentAsRgb(f.doc);
    const QImage selection = f.SelectionAsImage();
    std::set<QRgb> sourceColours;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x)
            if (selection.pixelIndex(x, y) == 0)
                sourceColours.insert(before.pixel(x, y));
    std::vector<uint32_t> composedFrom;
    for (const QRgb c : sourceColours)
        composedFrom.push_back(c & 0xFFFFFFu);
    std::sort(composedFrom.begin(), composedFrom.end());
    int changed = 0;
    for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x) {
            if (selection.pixelIndex(x, y) == 0) {
                ASSERT_EQ(after.pixel(x, y), before.pixel(x, y)) << x << "," << y;
            } else {
                changed += after.pixel(x, y) != before.pixel(x, y);
                EXPECT_NE(after.pixel(x, y), qRgb(230, 10, 10)) << x << "," << y;
                if (command == ID_FILL_STRUCTURE && !sourceColours.count(after.pixel(x, y)))
                    EXPECT_TRUE(fillcolours::TakenOrComposed(composedFrom, after.pixel(x, y) & 0xFFFFFFu)) << x << "," << y;
                else
                    EXPECT_TRUE(sourceColours.count(after.pixel(x, y))) << x << "," << y;
            }
        }
    }
    EXPECT_GE(changed, 10 * 8);   // at least the whole red block

    // Undo brings back the image as opened; the modified flag stays; Redo
    // brings back the fill.
    f.doc.OnCmdMsg(ID_EDIT_UNDO);
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(f.doc), before), 0);
    EXPECT_TRUE(f.doc.IsModified());
    EXPECT_TRUE(f.Enabled(ID_EDIT_REDO));
    f.doc.OnCmdMsg(ID_EDIT_REDO);
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(f.doc), after), 0);

    // The bar heard the job's stages and one step per visit.
    std::lock_guard<std::mutex> lock(f.bars->mutex);
    ASSERT_GE(f.bars->labels.size(), 2u);
    EXPECT_EQ(f.bars->labels.front(), kLabelPreparing);
    EXPECT_EQ(f.bars->labels.back(), kLabelFilling);
    EXPECT_EQ(f.bars->rangeLower, 0);
    EXPECT_GT(f.bars->rangeUpper, 0);
    EXPECT_EQ(f.bars->steps, long(f.bars->rangeUpper));
}

INSTANTIATE_TEST_SUITE_P(Methods, FillCommand, ::testing::Values(int(ID_FILL_RUN), int(ID_FILL_STRUCTURE)),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == ID_FILL_RUN ? "Run" : "Structure");
                         });

struct ToolRunCase
{
    const char* name;
    int command;   // the tool chosen before Run
    int tool;
};

void PrintTo(const ToolRunCase& c, std::ostream* os) { *os << c.name; }

class ToolAcrossAJob : public ::testing::TestWithParam<ToolRunCase>
{
};

TEST_P(ToolAcrossAJob, MoveIsCheckedDuringAndTheChosenToolAfter)
{
    const ToolRunCase& c = GetParam();
    JobFixture f;
    ASSERT_TRUE(f.Open());
    ASSERT_TRUE(f.doc.OnCmdMsg(c.command));
    f.Select(JobFixture::Box(QRect(16, 10, 14, 12)));
    const struct { int id; int tool; } tools[] = {
        {ID_VIEW_MOVE, 0}, {ID_SELECT_LASSO, 1}, {ID_SELECT_RECTANGLE, 2}};
    auto checkTools = [&](bool enabled, int checkedTool) {
        for (const auto& t : tools) {
            CCmdUI ui(t.id);
            ASSERT_TRUE(f.doc.OnUpdateCmdUI(ui));
            EXPECT_EQ(ui.IsEnabled(), enabled) << t.id;
            EXPECT_EQ(ui.IsChecked(), t.tool == checkedTool) << t.id;
        }
    };
    checkTools(true, c.tool);
    f.doc.OnCmdMsg(ID_FILL_RUN);
    ASSERT_TRUE(f.doc.IsJobRunning());
    checkTools(false, 0);
    ASSERT_TRUE(f.WaitForEnd());
    checkTools(true, c.tool);
    EXPECT_EQ(f.doc.ToolMode, c.tool);
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolAcrossAJob,
                         ::testing::Values(ToolRunCase{"Move", ID_VIEW_MOVE, 0},
                                           ToolRunCase{"Lasso", ID_SELECT_LASSO, 1},
                                           ToolRunCase{"Rectangle", ID_SELECT_RECTANGLE, 2}),
                         [](const ::testing::TestParamInfo<ToolRunCase>& info) { return info.param.name; });

TEST(FillJob, SameSeedSameResult)
{
    QImage results[2];
    for (QImage& result : results) {
        JobFixture f;
        ASSERT_TRUE(f.Open());
        f.Select(JobFixture::Box(QRect(15, 9, 16, 14)));
        f.doc.OnCmdMsg(ID_FILL_RUN);
        ASSERT_TRUE(f.WaitForEnd());
        result = CurrentAsRgb(f.doc);
    }
    EXPECT_EQ(MaxChannelDiff(results[0], results[1]), 0);
}

struct NothingCase
{
    const char* name;
    bool twoVertexLasso;   // right after an open: the masks are as the open made them
};

void PrintTo(const NothingCase& c, std::ostream* os) { *os << c.name; }

class NothingToFill : public ::testing::TestWithParam<NothingCase>
{
};

TEST_P(NothingToFill, StillEndsTheBusyStateWithAnUnchangedState)
{
    JobFixture f;
    ASSERT_TRUE(f.Open());
    if (GetParam().twoVertexLasso) {
        f.doc.LassoCount = 2;
        f.doc.LassoPoints[0] = QPoint(3, 3);
        f.doc.LassoPoints[1] = QPoint(20, 20);
    } else {
        // A selection with no area: both masks rewritten, nothing selected.
        f.Select({QPoint(5, 5), QPoint(5, 5), QPoint(5, 5)});
    }
    ASSERT_TRUE(f.Enabled(ID_FILL_RUN));
    const QImage before = CurrentAsRgb(f.doc);
    f.doc.OnCmdMsg(ID_FILL_RUN);
    ASSERT_TRUE(f.WaitForEnd());
    EXPECT_EQ(f.results, std::vector<int>{-1});
    EXPECT_FALSE(f.doc.IsJobRunning());
    EXPECT_EQ(f.doc.ToolMode, 2);
    EXPECT_EQ(f.doc.historyIndex, 1u);
    EXPECT_TRUE(f.doc.IsModified());
    EXPECT_EQ(f.bars->destroyed.load(), 1);
    EXPECT_EQ(f.cursor, (std::vector<bool>{true, false}));
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(f.doc), before), 0);
}

INSTANTIATE_TEST_SUITE_P(Selections, NothingToFill,
                         ::testing::Values(NothingCase{"TwoVertexLassoAfterOpen", true},
                                           NothingCase{"EmptyPolygon", false}),
                         [](const ::testing::TestParamInfo<NothingCase>& info) { return info.param.name; });

TEST(FillJob, TheSameSelectionTwiceAddsTwoStates)
{
    JobFixture f;
    ASSERT_TRUE(f.Open());
    f.Select(JobFixture::Box(QRect(16, 10, 14, 12)));
    for (uint32_t run = 1; run <= 2; ++run) {
        ASSERT_TRUE(f.Enabled(ID_FILL_RUN));
        f.doc.OnCmdMsg(ID_FILL_RUN);
        ASSERT_TRUE(f.WaitForEnd(run));
        EXPECT_EQ(f.doc.historyIndex, run);
        EXPECT_EQ(f.doc.historyTop, run);
    }
    EXPECT_EQ(f.bars->created.load(), 2);
    EXPECT_EQ(f.bars->destroyed.load(), 2);
}

TEST(FillJob, RunAfterUndoDiscardsTheRedoStates)
{
    JobFixture f;
    ASSERT_TRUE(f.Open());
    f.Select(JobFixture::Box(QRect(16, 10, 14, 12)));
    f.doc.OnCmdMsg(ID_FILL_RUN);
    ASSERT_TRUE(f.WaitForEnd(1));
    f.doc.OnCmdMsg(ID_EDIT_UNDO);
    EXPECT_TRUE(f.Enabled(ID_EDIT_REDO));
    EXPECT_FALSE(f.Enabled(ID_FILL_RUN));   // undo cleared the lasso
    f.Select(JobFixture::Box(QRect(2, 2, 6, 6)));
    f.doc.OnCmdMsg(ID_FILL_RUN);
    ASSERT_TRUE(f.WaitForEnd(2));
    EXPECT_EQ(f.doc.historyIndex, 1u);
    EXPECT_EQ(f.doc.historyTop, 1u);
    EXPECT_FALSE(f.Enabled(ID_EDIT_REDO));
}

TEST(FillJob, RunThatIsNotEnabledDoesNothing)
{
    JobFixture f;
    f.doc.OnCmdMsg(ID_FILL_RUN);   // no image
    ASSERT_TRUE(f.Open());
    f.doc.LassoCount = 1;
    f.doc.OnCmdMsg(ID_FILL_RUN);   // no selection
    EXPECT_FALSE(f.doc.IsJobRunning());
    EXPECT_EQ(f.doc.historyIndex, 0u);
    EXPECT_EQ(f.bars->created.load(), 0);
    EXPECT_TRUE(f.cursor.empty());
}

// ---------------------------------------------------------------------------
// Failures of Run itself

TEST(FillJobFailures, CopyThatCannotBeMadeLeavesTheDocumentUsable)
{
    JobFixture f;
    ASSERT_TRUE(f.Open());
    f.doc.ToolMode = 1;
    f.Select(JobFixture::Box(QRect(16, 10, 14, 12)));
    f.doc.CloneImage = [](const CBitmap&) { return std::unique_ptr<CBitmap>(); };
    CBitmap* current = f.doc.CurrentImage();

    f.doc.OnCmdMsg(ID_FILL_RUN);
    ASSERT_EQ(f.sink.messages.size(), 1u);
    EXPECT_EQ(f.sink.messages[0].text, kInternalError);
    EXPECT_EQ(f.sink.messages[0].icon, IMessageSink::Icon::Stop);
    EXPECT_FALSE(f.doc.IsJobRunning());
    EXPECT_EQ(f.doc.CurrentImage(), current);
    EXPECT_EQ(f.doc.historyIndex, 0u);
    EXPECT_EQ(f.doc.historyTop, 0u);
    EXPECT_EQ(f.doc.ToolMode, 1);
    EXPECT_EQ(f.bars->created.load(), 0);
    EXPECT_TRUE(f.cursor.empty());
    EXPECT_FALSE(f.doc.IsModified());

    // Memory back: the same selection runs.
    f.doc.CloneImage = nullptr;
    ASSERT_TRUE(f.Enabled(ID_FILL_RUN));
    f.doc.OnCmdMsg(ID_FILL_RUN);
    ASSERT_TRUE(f.WaitForEnd());
    EXPECT_EQ(f.results, std::vector<int>{0});
    EXPECT_EQ(f.doc.historyIndex, 1u);
}

struct ThreadFailureCase
{
    const char* name;
    int pushes;
    int undos;
};

void PrintTo(const ThreadFailureCase& c, std::ostream* os) { *os << c.name; }

class ThreadStartFailure : public ::testing::TestWithParam<ThreadFailureCase>
{
};

TEST_P(ThreadStartFailure, PutsTheHistoryBackAsItWas)
{
    const ThreadFailureCase& c = GetParam();
    JobFixture f;
    ASSERT_TRUE(f.Open());
    TagCurrent(f.doc, 0);
    for (int i = 0; i < c.pushes; ++i) {
        ASSERT_TRUE(f.doc.PushHistoryState());
        TagCurrent(f.doc, int(f.doc.historyIndex));
    }
    for (int i = 0; i < c.undos; ++i)
        f.doc.OnCmdMsg(ID_EDIT_UNDO);
    f.doc.ToolMode = 1;
    f.Select(JobFixture::Box(QRect(16, 10, 14, 12)));
    const uint32_t index = f.doc.historyIndex;
    const uint32_t top = f.doc.historyTop;
    std::array<CBitmap*, 8> heldSlots;
    for (int k = 0; k < 8; ++k)
        heldSlots[k] = f.doc.ImageHistory[k].get();

    f.doc.StartThread = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    f.doc.OnCmdMsg(ID_FILL_RUN);

    ASSERT_EQ(f.sink.messages.size(), 1u);
    EXPECT_EQ(f.sink.messages[0].text, kInternalError);
    EXPECT_FALSE(f.doc.IsJobRunning());
    EXPECT_EQ(f.bars->created.load(), 1);
    EXPECT_EQ(f.bars->destroyed.load(), 1);
    EXPECT_EQ(f.doc.ToolMode, 1);
    EXPECT_TRUE(f.cursor.empty());
    EXPECT_EQ(f.doc.historyIndex, index);
    EXPECT_EQ(f.doc.historyTop, top);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(f.doc.ImageHistory[k].get(), heldSlots[k]) << k;
    EXPECT_EQ(CurrentTag(f.doc), int(index));
    // The whole walk is still there, both ways.
    int undone = 0;
    while (f.Enabled(ID_EDIT_UNDO)) {
        f.doc.OnCmdMsg(ID_EDIT_UNDO);
        EXPECT_EQ(CurrentTag(f.doc), int(f.doc.historyIndex));
        ++undone;
    }
    EXPECT_EQ(undone, int(std::min<uint32_t>(index, 7 - (top - index))));
    while (f.Enabled(ID_EDIT_REDO))
        f.doc.OnCmdMsg(ID_EDIT_REDO);
    EXPECT_EQ(f.doc.historyIndex, top);
    EXPECT_EQ(CurrentTag(f.doc), int(top));
}

INSTANTIATE_TEST_SUITE_P(Rings, ThreadStartFailure,
                         ::testing::Values(ThreadFailureCase{"RightAfterOpen", 0, 0},
                                           ThreadFailureCase{"FullRing", 9, 0},
                                           ThreadFailureCase{"WithRedoStates", 3, 2},
                                           ThreadFailureCase{"FullRingWithRedoStates", 10, 4}),
                         [](const ::testing::TestParamInfo<ThreadFailureCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// While a job runs

TEST(FillJobRunning, EverythingThatWouldTouchTheJobIsRefused)
{
    JobFixture f;
    GatedStarter gate;
    gate.Install(f.doc);
    ASSERT_TRUE(f.Open());
    ASSERT_TRUE(f.doc.PushHistoryState());
    f.Select(JobFixture::Box(QRect(16, 10, 14, 12)));
    f.doc.OnCmdMsg(ID_FILL_RUN);
    ASSERT_TRUE(f.doc.IsJobRunning());
    CBitmap* current = f.doc.CurrentImage();
    CBitmap* selection = f.doc.SelectionMask.get();
    const QImage copy = CurrentAsRgb(f.doc);

    // Commands sent anyway (past their disabled state) change nothing.
    for (int id : std::initializer_list<int>{ID_EDIT_UNDO, ID_EDIT_REDO, ID_FILL_RUN, ID_VIEW_ZOOM_IN, ID_VIEW_ZOOM_OUT,
                   ID_VIEW_ACTUAL_SIZE, ID_SELECT_LASSO, ID_SELECT_RECTANGLE, ID_FILL_DONE}) {
        f.doc.OnCmdMsg(id);
        EXPECT_TRUE(f.doc.IsJobRunning()) << id;
        EXPECT_EQ(f.doc.historyIndex, 2u) << id;
        EXPECT_EQ(f.doc.ToolMode, 0) << id;
        EXPECT_EQ(f.doc.ZoomFactor, 1.0f) << id;
    }
    EXPECT_EQ(f.bars->created.load(), 1);
    EXPECT_FALSE(f.doc.PushHistoryState());
    // An open from the recent-file list is refused without a word.
    const QString other = WritePng(f.dir, "other.png", MakePattern(7, 7));
    EXPECT_FALSE(f.doc.OnOpenDocument(other));
    EXPECT_TRUE(f.sink.messages.empty());
    EXPECT_EQ(f.doc.CurrentImage(), current);
    EXPECT_EQ(f.doc.SelectionMask.get(), selection);
    // The prompt to save changes can still save: it writes the present copy.
    const QString saved = f.dir.filePath("during.png");
    EXPECT_TRUE(f.doc.OnSaveDocument(saved));
    CVelmoraDoc reopened;
    ASSERT_TRUE(reopened.OnOpenDocument(saved));
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(reopened), copy), 0);

    gate.Release();
    ASSERT_TRUE(f.WaitForEnd());
    EXPECT_EQ(f.results, std::vector<int>{0});
    EXPECT_FALSE(f.doc.IsJobRunning());
    EXPECT_EQ(f.doc.historyIndex, 2u);
    // The stray completion above did not end the job twice.
    QCoreApplication::processEvents();
    EXPECT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.bars->destroyed.load(), 1);
}

struct CancelCase
{
    const char* name;
    int width;
    int height;
    QRect block;
    int stepsBeforeCancel;
};

class CancelWhileRunning : public ::testing::TestWithParam<CancelCase>
{
};

// The close of the application waits for this; in the 12-megapixel case
// the first visits gather their neighbours from hundreds of pixels away and
// each takes a long time, so the flag must be read before every visit.
TEST_P(CancelWhileRunning, IsQuickAndWritesNothing)
{
    const CancelCase& c = GetParam();
    JobFixture f(c.width, c.height, c.block);
    ASSERT_TRUE(f.Open());
    f.Select(JobFixture::Box(c.block.adjusted(-4, -4, 4, 4)));
    const QImage before = CurrentAsRgb(f.doc);
    f.doc.OnCmdMsg(ID_FILL_RUN);
    ASSERT_TRUE(f.doc.IsJobRunning());
    // Let it get into its work.
    WaitFor([&f, &c]() {
        std::lock_guard<std::mutex> lock(f.bars->mutex);
        return f.bars->steps > c.stepsBeforeCancel;
    }, 20000);

    QElapsedTimer timer;
    timer.start();
    f.doc.CancelAndWaitForJob();
    const qint64 elapsed = timer.elapsed();
    EXPECT_LT(elapsed, kStopBoundMs);
    RecordProperty("cancel_ms", int(elapsed));
    // The job ran on the engine's threads; none of them is still at work.
    EXPECT_EQ(CFillEngine::Instance().BusyWorkers(), 0);
    EXPECT_FALSE(f.doc.IsJobRunning());
    EXPECT_EQ(f.bars->destroyed.load(), 1);
    // A stopped job is no step: the document is back where Run found it.
    EXPECT_TRUE(f.results.empty());
    EXPECT_EQ(f.cancels, 1);
    EXPECT_EQ(f.cursor, (std::vector<bool>{true, false}));
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(f.doc), before), 0);
    EXPECT_EQ(f.doc.historyIndex, 0u);
    EXPECT_EQ(f.doc.historyTop, 0u);
    EXPECT_FALSE(f.doc.IsModified());
    // The completion the job had posted finds nothing more to do.
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.results.empty());
    // And the document goes on: the selection is still there, Run starts again.
    ASSERT_TRUE(f.Enabled(ID_FILL_RUN));
    ASSERT_TRUE(f.doc.OnCmdMsg(ID_FILL_RUN));
    EXPECT_TRUE(f.doc.IsJobRunning());
    EXPECT_EQ(f.doc.historyIndex, 1u);
    f.doc.CancelAndWaitForJob();
    EXPECT_EQ(f.cancels, 2);
    EXPECT_EQ(f.doc.historyIndex, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CancelWhileRunning,
                         ::testing::Values(CancelCase{"medium", 1200, 900, QRect(100, 100, 900, 700), 1000},
                                           CancelCase{"twelve_megapixels", 4000, 3000, QRect(300, 300, 3400, 2400),
                                                      2}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

TEST(FillJobRunning, CancelRightAtTheStartAndDestroyWhileRunning)
{
    for (bool destroy : {false, true}) {
        const QRect block(50, 50, 700, 500);
        auto f = std::make_unique<JobFixture>(800, 600, block);
        ASSERT_TRUE(f->Open());
        f->Select(JobFixture::Box(block));
        f->doc.OnCmdMsg(ID_FILL_RUN);
        ASSERT_TRUE(f->doc.IsJobRunning());
        auto bars = f->bars;
        QElapsedTimer timer;
        timer.start();
        if (destroy)
            f.reset();   // the document waits for its job before it lets go of anything
        else
            f->doc.CancelAndWaitForJob();
        EXPECT_LT(timer.elapsed(), kStopBoundMs) << destroy;
        EXPECT_EQ(CFillEngine::Instance().BusyWorkers(), 0) << destroy;
        EXPECT_EQ(bars->destroyed.load(), 1) << destroy;
        QCoreApplication::processEvents();
        if (f) {
            EXPECT_FALSE(f->doc.IsJobRunning());
            EXPECT_TRUE(f->results.empty());
            EXPECT_EQ(f->cancels, 1);
        }
    }
}

TEST(FillJobRunning, CancelWithoutAJobDoesNothing)
{
    JobFixture f;
    ASSERT_TRUE(f.Open());
    f.doc.CancelAndWaitForJob();
    EXPECT_TRUE(f.results.empty());
    EXPECT_TRUE(f.cursor.empty());
    EXPECT_FALSE(f.doc.IsModified());
    f.doc.OnCmdMsg(ID_FILL_DONE);   // a stray completion with no job
    EXPECT_TRUE(f.results.empty());
    EXPECT_EQ(f.doc.ToolMode, 2);
}

// ---------------------------------------------------------------------------
// A real photograph

TEST(FillJobPhoto, RemovesTheBallFromTheExampleScene)
{
    const QString image = QStringLiteral(VELMORA_EXAMPLES_DIR) + "/scene-small.png";
    const QString lasso = QStringLiteral(VELMORA_EXAMPLES_DIR) + "/scene-small.lasso";
    if (!QFileInfo::exists(image) || !QFileInfo::exists(lasso))
        GTEST_SKIP() << "no example scene in " << VELMORA_EXAMPLES_DIR;
    std::vector<QPoint> polygon;
    for (const QByteArray& line : ReadAll(lasso).split('\n')) {
        if (line.startsWith('#'))
            continue;
        for (const QByteArray& pair : line.split(' ')) {
            const QList<QByteArray> xy = pair.split(',');
            if (xy.size() == 2)
                polygon.emplace_back(xy[0].toInt(), xy[1].toInt());
        }
    }
    ASSERT_GE(polygon.size(), 3u);
    JobFixture f;
    ASSERT_TRUE(f.doc.OnOpenDocument(image));
    f.Select(polygon);
    f.doc.OnCmdMsg(ID_FILL_RUN);
    ASSERT_TRUE(f.WaitForEnd());
    EXPECT_EQ(f.results, std::vector<int>{0});
    // The ball is red; the meadow is not. No strongly red pixel may remain inside.
    const QImage after = CurrentAsRgb(f.doc);
    const QImage selection = f.SelectionAsImage();
    int red = 0;
    int selected = 0;
    for (int y = 0; y < after.height(); ++y) {
        for (int x = 0; x < after.width(); ++x) {
            if (selection.pixelIndex(x, y) == 0)
                continue;
            ++selected;
            const QRgb p = after.pixel(x, y);
            red += qRed(p) > 150 && qGreen(p) < 90 && qBlue(p) < 90;
        }
    }
    EXPECT_GT(selected, 100);
    EXPECT_EQ(red, 0);
}
} // namespace
