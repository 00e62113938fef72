// The ring of eight image states through the document: pushes, undo and redo,
// which states survive, and what undo/redo leave alone.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "CommandIds.h"
#include "DocTestSupport.h"

namespace
{
// Every state is tagged with its own number, so after any walk CurrentTag must equal historyIndex.
// A wrong slot then shows up as a wrong number instead of a picture that merely looks alike.
class HistoryFixture
{
public:
    // Only writes the file and connects the sink. The document still has no image here, so a test
    // can look at it before calling Open.
    HistoryFixture()
    {
        path = WritePng(dir, "start.png", MakePattern(9, 5));
        doc.SetMessageSink(&sink);
    }
    bool Open()
    {
        if (!doc.OnOpenDocument(path))
            return false;
        TagCurrent(doc, 0);
        return true;
    }
    // A run as far as the history sees it: one push, the new state tagged.
    void Push()
    {
        // The push has already moved historyIndex when the tag is written, so the number goes on
        // the new copy and not on the state it was copied from. A failed ASSERT leaves only this
        // helper; the calling test carries on.
        ASSERT_TRUE(doc.PushHistoryState());
        TagCurrent(doc, int(doc.historyIndex));
    }
    bool Enabled(int id) { return CommandEnabled(doc, id); }
    // Undoes while Undo is enabled; returns the states passed through.
    std::vector<int> UndoAll()
    {
        std::vector<int> seen;
        // A full ring gives at most seven steps, so the cap of 20 is never reached by a correct
        // history. It turns an Undo that stays enabled forever into a failed comparison instead of
        // a hang.
        while (Enabled(ID_EDIT_UNDO) && seen.size() < 20) {
            doc.OnCmdMsg(ID_EDIT_UNDO);
            seen.push_back(CurrentTag(doc));
        }
        return seen;
    }
    // Starts from wherever the document stands, so after UndoAll it begins at the oldest state
    // that can be reached.
    std::vector<int> RedoAll()
    {
        std::vector<int> seen;
        while (Enabled(ID_EDIT_REDO) && seen.size() < 20) {
            doc.OnCmdMsg(ID_EDIT_REDO);
            seen.push_back(CurrentTag(doc));
        }
        return seen;
    }
    int HeldSlots() const
    {
        int held = 0;
        for (const auto& slot : doc.ImageHistory)
            held += slot != nullptr;
        return held;
    }

    QTemporaryDir dir;
    QString path;
    // Declared before the document, which holds a pointer to it. Members are destroyed in reverse
    // order, so the sink outlives the document.
    RecordingSink sink;
    CVelmoraDoc doc;
};

// One scenario: runs pushes, then undos steps back, then runsAfter more pushes, followed by what
// the history must look like.
struct HistoryCase
{
    const char* name;
    int runs;
    int undos;
    int runsAfter;
    // Equals runs - undos + runsAfter, for example 10 - 7 + 1 = 4.
    uint32_t index;
    // The newest state Redo can reach. A push sets it to the new index, while undo leaves it
    // alone: three runs and three undos give index 0 and top 3.
    uint32_t top;
    std::vector<int> undoWalk;   // states reached by undoing until disabled
    std::vector<int> redoWalk;   // then by redoing until disabled
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HistoryCase. Failure output then shows the case name instead of raw bytes.
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

class HistoryScenarios : public ::testing::TestWithParam<HistoryCase>
{
};

TEST_P(HistoryScenarios, StatesAndWalks)
{
    const HistoryCase& c = GetParam();
    HistoryFixture f;
    ASSERT_TRUE(f.Open());
    for (int i = 0; i < c.runs; ++i)
        f.Push();
    for (int i = 0; i < c.undos; ++i) {
        ASSERT_TRUE(f.Enabled(ID_EDIT_UNDO));
        f.doc.OnCmdMsg(ID_EDIT_UNDO);
    }
    for (int i = 0; i < c.runsAfter; ++i)
        f.Push();

    EXPECT_EQ(f.doc.historyIndex, c.index);
    EXPECT_EQ(f.doc.historyTop, c.top);
    EXPECT_EQ(CurrentTag(f.doc), int(c.index));
    EXPECT_LE(f.HeldSlots(), 8);
    // The order matters: the redo walk is expected to start from the oldest state, where the undo
    // walk stopped.
    EXPECT_EQ(f.UndoAll(), c.undoWalk);
    EXPECT_EQ(f.RedoAll(), c.redoWalk);
    // Walking in either direction must not move the top; only a push does.
    EXPECT_EQ(f.doc.historyTop, c.top);
    EXPECT_TRUE(f.sink.messages.empty());
}

// With eight slots, state n lies in slot n % 8, and undo reaches back seven states at most. After
// ten runs, states 8, 9 and 10 have replaced 0, 1 and 2, so undo ends at 3. Seven undos and one
// run then make a new state 4 with only state 3 behind it: the walk back is just {3}, because the
// overwritten states do not return.
INSTANTIATE_TEST_SUITE_P(
    Rings, HistoryScenarios,
    ::testing::Values(
        HistoryCase{"RightAfterOpen", 0, 0, 0, 0, 0, {}, {}},
        HistoryCase{"ThreeRuns", 3, 0, 0, 3, 3, {2, 1, 0}, {1, 2, 3}},
        HistoryCase{"ThreeRunsThreeUndos", 3, 3, 0, 0, 3, {}, {1, 2, 3}},
        HistoryCase{"EightRunsReachBackSeven", 8, 0, 0, 8, 8, {7, 6, 5, 4, 3, 2, 1}, {2, 3, 4, 5, 6, 7, 8}},
        HistoryCase{"TenRuns", 10, 0, 0, 10, 10, {9, 8, 7, 6, 5, 4, 3}, {4, 5, 6, 7, 8, 9, 10}},
        HistoryCase{"TenRunsSevenUndosOneRun", 10, 7, 1, 4, 4, {3}, {4}},
        HistoryCase{"UndoThenRunDiscardsRedo", 3, 2, 1, 2, 2, {1, 0}, {1, 2}}),
    [](const ::testing::TestParamInfo<HistoryCase>& info) { return info.param.name; });

TEST(History, PushAfterUndosReleasesDiscardedSlots)
{
    HistoryFixture f;
    ASSERT_TRUE(f.Open());
    for (int i = 0; i < 10; ++i)
        f.Push();
    for (int i = 0; i < 7; ++i)
        f.doc.OnCmdMsg(ID_EDIT_UNDO);
    f.Push();
    // Only states 3 and 4 remain; every other slot is empty.
    EXPECT_EQ(f.HeldSlots(), 2);
    // Before the last push the ring held states 3 to 10. The push from state 3 replaces the old
    // state 4 and drops 5 to 10, which lay in slots 5, 6, 7, 0, 1 and 2.
    EXPECT_NE(f.doc.ImageHistory[3], nullptr);
    EXPECT_NE(f.doc.ImageHistory[4], nullptr);
}

TEST(History, StatesAreIndependentCopies)
{
    HistoryFixture f;
    ASSERT_TRUE(f.Open());
    const QImage opened = CurrentAsRgb(f.doc);
    f.Push();
    EXPECT_NE(f.doc.ImageHistory[0].get(), f.doc.ImageHistory[1].get());
    // Scribble on state 1 beyond the tag; state 0 must not see it.
    CBitmap* current = f.doc.CurrentImage();
    BitmapData data;
    ASSERT_EQ(current->LockBits(QRect(0, 0, current->GetWidth(), current->GetHeight()), ImageLockModeWrite,
                                PixelFormat24bppRGB, &data),
              Status::Ok);
    // Rows are stepped by Stride, which may be larger than the pixel data. Only Width * 3 bytes
    // are written in each, so any padding stays untouched.
    for (int y = 0; y < data.Height; ++y)
        std::fill_n(static_cast<uint8_t*>(data.Scan0) + y * data.Stride, data.Width * 3, uint8_t(3));
    current->UnlockBits(&data);
    f.doc.OnCmdMsg(ID_EDIT_UNDO);
    QImage back = CurrentAsRgb(f.doc);
    EXPECT_EQ(CurrentTag(f.doc), 0);
    // Takes this one pixel out of the comparison; the rest of the picture must match exactly.
    back.setPixel(0, 0, opened.pixel(0, 0));
    EXPECT_EQ(MaxChannelDiff(back, opened), 0);
    // State 1 is still held after the undo, since only a later push discards it. Its copy must
    // also have kept the pixel format.
    EXPECT_EQ(f.doc.ImageHistory[1]->GetPixelFormat(), f.doc.ImageHistory[0]->GetPixelFormat());
}

TEST(History, UndoRedoTouchOnlyIndexAndLasso)
{
    HistoryFixture f;
    ASSERT_TRUE(f.Open());
    f.Push();
    // The values set from here on differ from those of a fresh document, such as zoom 1 and tool
    // 2, so an undo or redo that reset them would be noticed.
    f.doc.SetModifiedFlag(true);
    f.doc.ZoomFactor = 2.0f;
    f.doc.ToolMode = 1;
    f.doc.SourceRect = SourceRectangle{1, 2, 3, 4};
    CBitmap* selection = f.doc.SelectionMask.get();
    CBitmap* source = f.doc.SourceMask.get();
    int updates = 0;
    QObject::connect(&f.doc, &CVelmoraDoc::viewsUpdated, [&updates]() { ++updates; });

    for (int id : std::initializer_list<int>{ID_EDIT_UNDO, ID_EDIT_REDO}) {
        // Set anew in each pass because the command before has cleared it. Undo has to come first,
        // as it creates the state that Redo returns to.
        f.doc.LassoCount = 5;
        const int before = updates;
        ASSERT_TRUE(f.doc.OnCmdMsg(id));
        EXPECT_EQ(f.doc.LassoCount, 0) << id;
        EXPECT_EQ(updates, before + 1) << id;
        EXPECT_TRUE(f.doc.IsModified()) << id;
        EXPECT_EQ(f.doc.ZoomFactor, 2.0f);
        EXPECT_EQ(f.doc.ToolMode, 1);
        EXPECT_EQ(f.doc.SourceRect.Width, 3);
        EXPECT_EQ(f.doc.SelectionMask.get(), selection);
        EXPECT_EQ(f.doc.SourceMask.get(), source);
        // With the lasso cleared Run is off until a new selection.
        EXPECT_FALSE(f.Enabled(ID_FILL_RUN));
    }
}

// Right after an open both index and top are 0, so neither command has anywhere to go. The index
// is unsigned, and an unchecked undo would wrap it round. The lasso must survive too, although a
// real undo clears it.
TEST(History, DisabledUndoRedoCalledAnywayChangeNothing)
{
    HistoryFixture f;
    ASSERT_TRUE(f.Open());
    f.doc.LassoCount = 3;
    for (int id : std::initializer_list<int>{ID_EDIT_UNDO, ID_EDIT_REDO}) {
        f.doc.OnCmdMsg(id);
        EXPECT_EQ(f.doc.historyIndex, 0u);
        EXPECT_EQ(f.doc.historyTop, 0u);
        EXPECT_TRUE(f.doc.IsImageLoaded());
        EXPECT_EQ(f.doc.LassoCount, 3);
    }
}

TEST(History, PushWithoutImageOrWithFailedCopyChangesNothing)
{
    HistoryFixture f;
    EXPECT_FALSE(f.doc.PushHistoryState());
    EXPECT_EQ(f.doc.historyIndex, 0u);
    ASSERT_TRUE(f.Open());
    f.Push();
    // An empty pointer from this hook stands for a copy that could not be made. It is installed
    // after the first push, which needs a real copy. The push has to fail before it moves the
    // index or touches a slot.
    f.doc.CloneImage = [](const CBitmap&) { return std::unique_ptr<CBitmap>(); };
    CBitmap* before = f.doc.CurrentImage();
    EXPECT_FALSE(f.doc.PushHistoryState());
    EXPECT_EQ(f.doc.historyIndex, 1u);
    EXPECT_EQ(f.doc.historyTop, 1u);
    EXPECT_EQ(f.doc.CurrentImage(), before);
}

// ---------------------------------------------------------------------------
// The document's own command answers (as the routing sees them)

TEST(DocumentCommands, NewDocumentHasEverythingOffButOpen)
{
    CVelmoraDoc doc;
    EXPECT_FALSE(doc.IsImageLoaded());
    EXPECT_FALSE(doc.IsJobRunning());
    EXPECT_EQ(doc.ToolMode, 2);
    EXPECT_EQ(doc.ZoomFactor, 1.0f);
    EXPECT_EQ(doc.SourceMargin, 50);
    EXPECT_EQ(doc.SourceTracker.m_nStyle, 10);
    EXPECT_EQ(doc.SourceTracker.m_sizeMin, QSize(50, 50));
    EXPECT_EQ(doc.SourceTracker.m_nHandleSize, 6);
    EXPECT_EQ(doc.GetTitle(), QStringLiteral("未命名"));
    for (int id : std::initializer_list<int>{ID_FILE_OPEN, ID_FILE_SAVE, ID_FILE_SAVE_AS, ID_EDIT_UNDO, ID_EDIT_REDO, ID_FILL_RUN,
                   ID_VIEW_ZOOM_IN, ID_VIEW_ZOOM_OUT, ID_VIEW_ACTUAL_SIZE, ID_SELECT_LASSO,
                   ID_SELECT_RECTANGLE, ID_VIEW_MOVE}) {
        CCmdUI ui(id);
        // The document answers for the state of Open and Save as well, though it has no handler
        // that carries them out.
        ASSERT_TRUE(doc.OnUpdateCmdUI(ui)) << id;
        EXPECT_EQ(ui.IsEnabled(), id == ID_FILE_OPEN) << id;
        // The check mark follows the tool alone: the rectangle tool is checked even while its
        // command is disabled.
        EXPECT_EQ(ui.IsChecked(), id == ID_SELECT_RECTANGLE) << id;
    }
}

TEST(DocumentCommands, HandlersBelongWhereTheyShould)
{
    CVelmoraDoc doc;
    for (int id : std::initializer_list<int>{ID_EDIT_UNDO, ID_EDIT_REDO, ID_FILL_RUN, ID_FILL_DONE, ID_VIEW_ZOOM_IN, ID_VIEW_ZOOM_OUT,
                   ID_VIEW_ACTUAL_SIZE, ID_SELECT_LASSO, ID_SELECT_RECTANGLE, ID_VIEW_MOVE})
        EXPECT_TRUE(doc.HasHandler(id)) << id;
    // The application shows the file dialogs.
    for (int id : std::initializer_list<int>{ID_FILE_OPEN, ID_FILE_SAVE, ID_FILE_SAVE_AS, ID_FILE_NEW, ID_APP_ABOUT}) {
        EXPECT_FALSE(doc.HasHandler(id)) << id;
        // False tells the caller that the document did not take the command.
        EXPECT_FALSE(doc.OnCmdMsg(id)) << id;
    }
}

TEST(DocumentCommands, ZoomWalksThroughTheDocumentAndRedraws)
{
    HistoryFixture f;
    ASSERT_TRUE(f.Open());
    int updates = 0;
    QObject::connect(&f.doc, &CVelmoraDoc::viewsUpdated, [&updates]() { ++updates; });
    // The steps are uneven, so the expected values are listed, not computed. All of them are exact
    // in binary floating point, which is why plain equality works.
    const std::vector<float> up = {1.5f, 2.0f, 4.0f, 8.0f, 16.0f};
    for (float expected : up) {
        ASSERT_TRUE(f.Enabled(ID_VIEW_ZOOM_IN));
        f.doc.OnCmdMsg(ID_VIEW_ZOOM_IN);
        EXPECT_EQ(f.doc.ZoomFactor, expected);
    }
    EXPECT_FALSE(f.Enabled(ID_VIEW_ZOOM_IN));
    EXPECT_EQ(updates, int(up.size()));
    f.doc.OnCmdMsg(ID_VIEW_ZOOM_IN);   // disabled: no change, no redraw
    EXPECT_EQ(f.doc.ZoomFactor, 16.0f);
    EXPECT_EQ(updates, int(up.size()));

    ASSERT_TRUE(f.Enabled(ID_VIEW_ACTUAL_SIZE));
    f.doc.OnCmdMsg(ID_VIEW_ACTUAL_SIZE);
    EXPECT_EQ(f.doc.ZoomFactor, 1.0f);
    EXPECT_FALSE(f.Enabled(ID_VIEW_ACTUAL_SIZE));
    for (float expected : {0.75f, 0.5f, 0.25f, 0.125f}) {
        ASSERT_TRUE(f.Enabled(ID_VIEW_ZOOM_OUT));
        f.doc.OnCmdMsg(ID_VIEW_ZOOM_OUT);
        EXPECT_EQ(f.doc.ZoomFactor, expected);
    }
    EXPECT_FALSE(f.Enabled(ID_VIEW_ZOOM_OUT));
    // Opening again resets the scale and redraws.
    const int before = updates;
    ASSERT_TRUE(f.doc.OnOpenDocument(f.path));
    EXPECT_EQ(f.doc.ZoomFactor, 1.0f);
    // Asks for at least one redraw; how many an open causes is left free.
    EXPECT_GT(updates, before);
}

TEST(DocumentCommands, ToolsSetOnlyTheToolAndDoNotRedraw)
{
    HistoryFixture f;
    ASSERT_TRUE(f.Open());
    f.doc.LassoCount = 4;
    f.doc.SourceRect = SourceRectangle{5, 6, 70, 80};
    int updates = 0;
    QObject::connect(&f.doc, &CVelmoraDoc::viewsUpdated, [&updates]() { ++updates; });
    // Starting from tool 2, the sequence goes 1, 0, 2, 1, so every entry changes the tool and none
    // passes merely because it was already set.
    const struct { int id; int tool; } tools[] = {
        {ID_SELECT_LASSO, 1}, {ID_VIEW_MOVE, 0}, {ID_SELECT_RECTANGLE, 2}, {ID_SELECT_LASSO, 1}};
    for (const auto& t : tools) {
        ASSERT_TRUE(f.doc.OnCmdMsg(t.id));
        EXPECT_EQ(f.doc.ToolMode, t.tool);
        for (int other : std::initializer_list<int>{ID_VIEW_MOVE, ID_SELECT_LASSO, ID_SELECT_RECTANGLE}) {
            CCmdUI ui(other);
            f.doc.OnUpdateCmdUI(ui);
            EXPECT_EQ(ui.IsChecked(), other == t.id) << other;
        }
    }
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(f.doc.LassoCount, 4);
    EXPECT_EQ(f.doc.SourceRect.Width, 70);
}

TEST(DocumentCommands, NewClearsOnlyPathAndModified)
{
    HistoryFixture f;
    // Uses OpenDocumentFile instead of the fixture's Open, because the path and title are checked
    // next.
    ASSERT_TRUE(f.doc.OpenDocumentFile(f.path));
    EXPECT_EQ(f.doc.GetPathName(), f.path);
    EXPECT_EQ(f.doc.GetTitle(), QStringLiteral("start.png"));
    f.doc.SetModifiedFlag(true);
    f.doc.ZoomFactor = 2.0f;
    // A new document does not mean an empty one here: the image and the zoom stay, and only the
    // link to the file and the modified flag go.
    ASSERT_TRUE(f.doc.OnNewDocument());
    EXPECT_TRUE(f.doc.GetPathName().isEmpty());
    EXPECT_FALSE(f.doc.IsModified());
    EXPECT_TRUE(f.doc.IsImageLoaded());
    EXPECT_EQ(f.doc.ZoomFactor, 2.0f);
}
} // namespace
