// The enabling and check rules as plain functions of the document's state,
// and the zoom ladder, checked table by table.
#include <gtest/gtest.h>

#include <ostream>

#include <vector>

#include "CCmdTarget.h"
#include "CommandIds.h"
#include "DocCommandRules.h"

namespace
{
// A state with an image loaded and history states first..top held in the ring.
DocCommandState Loaded(uint32_t index, uint32_t top, uint32_t oldestHeld)
{
    DocCommandState s;
    s.imageLoaded = true;
    s.historyIndex = index;
    s.historyTop = top;
    // State k lives in slot k & 7, so states eight apart share a slot. Loaded(10, 10, 3) marks
    // states 3 to 10, which land in slots 3 to 7 and then 0 to 2 and fill the ring. Loaded(4, 4,
    // 3) marks slots 3 and 4 alone. An oldestHeld above top would mark none.
    for (uint32_t k = oldestHeld; k <= top; ++k)
        s.slotHeld[k & 7] = true;
    return s;
}

// Leans on the defaults of DocCommandState, which the tables below pin down in part: no image, and
// the rectangle tool (toolMode 2) as the initial one.
DocCommandState Empty() { return DocCommandState{}; }

DocCommandState Running(DocCommandState s)
{
    s.jobRunning = true;
    // The document switches to the move tool for the length of a job, so a running state with
    // another toolMode would not match what the rules meet in practice. Apply WithTool after this
    // helper, not before, if both are needed, or the tool is overwritten.
    s.toolMode = 0;
    return s;
}

DocCommandState WithLasso(DocCommandState s, int32_t count)
{
    // Leaves hasSelection alone, so the lasso cases show that a polygon of two points enables the
    // fills without any selected pixel.
    s.lassoCount = count;
    return s;
}

DocCommandState WithSelection(DocCommandState s)
{
    s.hasSelection = true;
    return s;
}

DocCommandState WithZoom(DocCommandState s, float zoom)
{
    s.zoomFactor = zoom;
    return s;
}

// One command and the answer wanted for it. A case lists just the commands it is about; the others
// go unchecked there.
struct Expect
{
    int id;
    bool enabled;
};

struct RuleCase
{
    const char* name;
    DocCommandState state;
    std::vector<Expect> expects;
};

// GoogleTest finds this overload through the namespace of RuleCase and prints the name where it
// would otherwise dump the raw bytes of the struct. It has to stay in the same namespace as the
// type.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// Open and Cancel are left out because their answers depend on whether a job runs; the two helpers
// below add them with their own values. The grow, shrink, save, load and brush size commands are
// not here either, so the selection cases name them one by one.
const int kAllDocCommands[] = {ID_FILE_SAVE, ID_FILE_SAVE_AS, ID_EDIT_UNDO, ID_EDIT_REDO, ID_FILL_RUN, ID_FILL_STRUCTURE,
                               ID_VIEW_ZOOM_IN, ID_VIEW_ZOOM_OUT, ID_VIEW_ACTUAL_SIZE,
                               ID_SELECT_LASSO, ID_SELECT_RECTANGLE, ID_VIEW_MOVE};

// What a document without an image answers. Cancel is off as well, since no job is there to stop.
std::vector<Expect> AllDisabledButOpen()
{
    std::vector<Expect> e{{ID_FILE_OPEN, true}, {ID_FILL_CANCEL, false}};
    for (int id : kAllDocCommands)
        e.push_back({id, false});
    return e;
}

// While a job runs only Open (which asks whether to stop it) and the
// cancel command (Esc) are on.
std::vector<Expect> AllDisabledButOpenAndCancel()
{
    std::vector<Expect> e{{ID_FILE_OPEN, true}, {ID_FILL_CANCEL, true}};
    for (int id : kAllDocCommands)
        e.push_back({id, false});
    return e;
}

class CommandRules : public ::testing::TestWithParam<RuleCase>
{
};

TEST_P(CommandRules, EnableAsExpected)
{
    const RuleCase& c = GetParam();
    for (const Expect& e : c.expects) {
        CCmdUI ui(e.id);
        // The return value tells whether the rules know the command at all. It is asserted first
        // because the enabled flag says nothing about a command that was not answered.
        ASSERT_TRUE(DocRules::UpdateCommand(c.state, ui)) << "command " << e.id;
        EXPECT_EQ(ui.IsEnabled(), e.enabled) << "command " << e.id;
    }
}

// The history cases separate two reasons to refuse an undo. At index 3 of top 10 the previous
// state is 2, whose slot is marked, but by state 10 (10 & 7 = 2), so the distance to top must
// decide. At index 3 of top 4 state 2 is near enough, but its slot is empty. The running case has
// undo, redo and a lasso all available, so it is the job that turns them off.
INSTANTIATE_TEST_SUITE_P(
    States, CommandRules,
    ::testing::Values(
        RuleCase{"NewDocument", Empty(), AllDisabledButOpen()},
        RuleCase{"NewDocumentWithStaleLassoAndZoom", WithZoom(WithLasso(Empty(), 5), 2.0f), AllDisabledButOpen()},
        RuleCase{"RightAfterOpen", Loaded(0, 0, 0),
                 {{ID_FILE_OPEN, true}, {ID_FILE_SAVE, true}, {ID_FILE_SAVE_AS, true}, {ID_EDIT_UNDO, false},
                  {ID_EDIT_REDO, false}, {ID_FILL_RUN, false}, {ID_FILL_STRUCTURE, false}, {ID_VIEW_ZOOM_IN, true},
                  {ID_VIEW_ZOOM_OUT, true}, {ID_VIEW_ACTUAL_SIZE, false}, {ID_SELECT_LASSO, true},
                  {ID_SELECT_RECTANGLE, true}, {ID_VIEW_MOVE, true}, {ID_FILL_CANCEL, false}}},
        RuleCase{"ThreeRunsThreeUndos", Loaded(0, 3, 0), {{ID_EDIT_UNDO, false}, {ID_EDIT_REDO, true}}},
        RuleCase{"ThreeRunsOneUndo", Loaded(2, 3, 0), {{ID_EDIT_UNDO, true}, {ID_EDIT_REDO, true}}},
        RuleCase{"TenRunsAtTop", Loaded(10, 10, 3), {{ID_EDIT_UNDO, true}, {ID_EDIT_REDO, false}}},
        RuleCase{"TenRunsDownToThree", Loaded(3, 10, 3), {{ID_EDIT_UNDO, false}, {ID_EDIT_REDO, true}}},
        RuleCase{"TenRunsAtFour", Loaded(4, 10, 3), {{ID_EDIT_UNDO, true}}},
        // After ten runs, seven undos and a run only states 3 and 4 are held.
        RuleCase{"PushAfterUndosAtFour", Loaded(4, 4, 3), {{ID_EDIT_UNDO, true}, {ID_EDIT_REDO, false}}},
        RuleCase{"PushAfterUndosAtThree", Loaded(3, 4, 3), {{ID_EDIT_UNDO, false}, {ID_EDIT_REDO, true}}},
        RuleCase{"LassoOfOne", WithLasso(Loaded(0, 0, 0), 1), {{ID_FILL_RUN, false}, {ID_FILL_STRUCTURE, false}}},
        RuleCase{"LassoOfTwo", WithLasso(Loaded(0, 0, 0), 2), {{ID_FILL_RUN, true}, {ID_FILL_STRUCTURE, true}}},
        RuleCase{"RunningWithHistoryBothWays", Running(WithLasso(Loaded(2, 5, 0), 10)), AllDisabledButOpenAndCancel()},
        // A painted selection has no polygon: a selected pixel is enough.
        RuleCase{"SelectedPixelsWithoutALasso", WithSelection(Loaded(0, 0, 0)),
                 {{ID_FILL_RUN, true}, {ID_FILL_STRUCTURE, true}, {ID_SELECT_GROW, true}, {ID_SELECT_SHRINK, true},
                  {ID_SELECT_NONE, true}, {ID_SELECT_SAVE, true}, {ID_SELECT_LOAD, true}}},
        RuleCase{"NothingSelected", Loaded(0, 0, 0),
                 {{ID_FILL_RUN, false}, {ID_SELECT_GROW, false}, {ID_SELECT_SHRINK, false}, {ID_SELECT_NONE, false},
                  {ID_SELECT_SAVE, false}, {ID_SELECT_LOAD, true}, {ID_SELECT_ADD, true}, {ID_BRUSH_LARGER, true}}},
        RuleCase{"SelectionDuringAJob", Running(WithSelection(Loaded(1, 1, 0))),
                 {{ID_FILL_RUN, false}, {ID_SELECT_GROW, false}, {ID_SELECT_LOAD, false}, {ID_SELECT_SUBTRACT, false},
                  {ID_BRUSH_SMALLER, false}}},
        RuleCase{"SelectionWithoutAnImage", WithSelection(Empty()),
                 {{ID_FILL_RUN, false}, {ID_SELECT_SAVE, false}, {ID_SELECT_LOAD, false}}},
        RuleCase{"ZoomAt16", WithZoom(Loaded(0, 0, 0), 16.0f),
                 {{ID_VIEW_ZOOM_IN, false}, {ID_VIEW_ZOOM_OUT, true}, {ID_VIEW_ACTUAL_SIZE, true}}},
        RuleCase{"ZoomAt8", WithZoom(Loaded(0, 0, 0), 8.0f), {{ID_VIEW_ZOOM_IN, true}}},
        RuleCase{"ZoomAtEighth", WithZoom(Loaded(0, 0, 0), 0.125f),
                 {{ID_VIEW_ZOOM_IN, true}, {ID_VIEW_ZOOM_OUT, false}, {ID_VIEW_ACTUAL_SIZE, true}}},
        RuleCase{"ZoomAtQuarter", WithZoom(Loaded(0, 0, 0), 0.25f), {{ID_VIEW_ZOOM_OUT, true}}},
        RuleCase{"ZoomAtThreeQuarters", WithZoom(Loaded(0, 0, 0), 0.75f), {{ID_VIEW_ACTUAL_SIZE, true}}}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

TEST(CommandRulesUndo, SlotMustStillHoldThePreviousState)
{
    // Index and top allow an undo, but the previous slot was emptied.
    DocCommandState s = Loaded(5, 5, 5);
    // Only slot 5 is marked, while an undo from state 5 needs state 4 in slot 4.
    EXPECT_FALSE(DocRules::CanUndo(s));
    s.slotHeld[4] = true;
    EXPECT_TRUE(DocRules::CanUndo(s));
}

TEST(CommandRulesUndo, NeverOlderThanSevenBelowTop)
{
    // Every slot held, but state 2 lies eight below top 10: it is gone.
    DocCommandState s = Loaded(3, 10, 0);
    // With all slots marked, the slot check cannot refuse anything, which leaves the distance to
    // top as the sole reason for the result.
    s.slotHeld.fill(true);
    EXPECT_FALSE(DocRules::CanUndo(s));
    // From index 4 the undo leads to state 3, exactly seven below top 10 and so the oldest one
    // still within reach.
    s.historyIndex = 4;
    EXPECT_TRUE(DocRules::CanUndo(s));
}

TEST(CommandRules, NonDocumentCommandsAreNotAnswered)
{
    // The state has an image and no job, so a false result means that the command is not one of
    // the rules' own, rather than that it is disabled. 12345 stands for an arbitrary number.
    for (int id : std::initializer_list<int>{ID_FILE_NEW, ID_APP_ABOUT, ID_FILL_DONE, ID_VIEW_TOOLBAR, 12345}) {
        CCmdUI ui(id);
        EXPECT_FALSE(DocRules::UpdateCommand(Loaded(0, 0, 0), ui)) << id;
    }
}

// ---------------------------------------------------------------------------
// Tool check marks

struct ToolCase
{
    const char* name;
    DocCommandState state;
    bool enabled;
    // The toolMode value whose button must carry the check mark; the other three buttons must be
    // unchecked.
    int checkedTool;
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ToolChecks : public ::testing::TestWithParam<ToolCase>
{
};

TEST_P(ToolChecks, CheckFollowsToolModeEvenWhenDisabled)
{
    const ToolCase& c = GetParam();
    // Pairs each tool button with the toolMode value it stands for. A new tool needs a row here to
    // be covered.
    const struct { int id; int tool; } tools[] = {
        {ID_VIEW_MOVE, 0}, {ID_SELECT_LASSO, 1}, {ID_SELECT_RECTANGLE, 2}, {ID_SELECT_BRUSH, 3}};
    for (const auto& t : tools) {
        CCmdUI ui(t.id);
        ASSERT_TRUE(DocRules::UpdateCommand(c.state, ui));
        EXPECT_EQ(ui.IsEnabled(), c.enabled) << t.id;
        // Checked independently of the enabled state: during a job all four buttons are disabled,
        // yet Move keeps its check mark.
        EXPECT_EQ(ui.IsChecked(), t.tool == c.checkedTool) << t.id;
    }
}

DocCommandState WithTool(DocCommandState s, int tool)
{
    s.toolMode = tool;
    return s;
}

// The rectangle case sets no tool on purpose of its table: opening state and empty state both
// carry the default toolMode 2.
INSTANTIATE_TEST_SUITE_P(
    States, ToolChecks,
    ::testing::Values(ToolCase{"NoImageRectangleInitial", Empty(), false, 2},
                      ToolCase{"LoadedLasso", WithTool(Loaded(0, 0, 0), 1), true, 1},
                      ToolCase{"LoadedMove", WithTool(Loaded(0, 0, 0), 0), true, 0},
                      ToolCase{"LoadedRectangle", Loaded(0, 0, 0), true, 2},
                      ToolCase{"LoadedBrush", WithTool(Loaded(0, 0, 0), 3), true, 3},
                      ToolCase{"DuringJobMoveChecked", Running(Loaded(1, 1, 0)), false, 0}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Zoom ladder

struct LadderCase
{
    const char* name;
    // Not repeated in steps, which begins with the first scale reached from here.
    float start;
    bool zoomIn;
    std::vector<float> steps;   // the scales reached one command after another
};

void PrintTo(const LadderCase& c, std::ostream* os) { *os << c.name; }

class ZoomLadder : public ::testing::TestWithParam<LadderCase>
{
};

TEST_P(ZoomLadder, WalksTheLadderAndStopsAtItsEnd)
{
    const LadderCase& c = GetParam();
    DocCommandState s = WithZoom(Loaded(0, 0, 0), c.start);
    for (float expected : c.steps) {
        // The enabling rule and the step function are checked together, so a rung that can be
        // reached but whose command is disabled fails the test.
        ASSERT_TRUE(c.zoomIn ? DocRules::CanZoomIn(s) : DocRules::CanZoomOut(s)) << "at " << s.zoomFactor;
        s.zoomFactor = c.zoomIn ? DocRules::ZoomInStep(s.zoomFactor) : DocRules::ZoomOutStep(s.zoomFactor);
        // Exact comparison is fine here, because all scales in the tables, 0.75 and 1.5 included,
        // are represented exactly in a float.
        EXPECT_EQ(s.zoomFactor, expected);
    }
    // Each rung walked one way comes back by one step the other way.
    DocCommandState back = s;
    // Starts one before the last rung, as back already stands on the last. From 1.0 inwards the
    // walk ends at 16, and this loop expects 8, 4, 2 and 1.5. The steps list must not be empty, or
    // rbegin() + 1 would run past its end.
    for (auto it = c.steps.rbegin() + 1; it != c.steps.rend(); ++it) {
        back.zoomFactor = c.zoomIn ? DocRules::ZoomOutStep(back.zoomFactor) : DocRules::ZoomInStep(back.zoomFactor);
        EXPECT_EQ(back.zoomFactor, *it);
    }
    // The start is not in steps, so the final step back to it is taken and checked separately.
    back.zoomFactor = c.zoomIn ? DocRules::ZoomOutStep(back.zoomFactor) : DocRules::ZoomInStep(back.zoomFactor);
    EXPECT_EQ(back.zoomFactor, c.start);
}

INSTANTIATE_TEST_SUITE_P(
    Ladders, ZoomLadder,
    ::testing::Values(LadderCase{"InFromOne", 1.0f, true, {1.5f, 2.0f, 4.0f, 8.0f, 16.0f}},
                      LadderCase{"OutFromOne", 1.0f, false, {0.75f, 0.5f, 0.25f, 0.125f}},
                      LadderCase{"InFromEighth", 0.125f, true, {0.25f, 0.5f, 0.75f, 1.0f}},
                      LadderCase{"OutFromFour", 4.0f, false, {2.0f, 1.5f, 1.0f, 0.75f}}),
    [](const ::testing::TestParamInfo<LadderCase>& info) { return info.param.name; });

TEST(ZoomLadderEnds, LimitsDisableAndHandlersStop)
{
    const DocCommandState at16 = WithZoom(Loaded(0, 0, 0), 16.0f);
    EXPECT_FALSE(DocRules::CanZoomIn(at16));
    EXPECT_EQ(DocRules::ZoomInStep(16.0f), 16.0f);
    // A scale beyond the top rung is left as it is, not pulled back to 16.
    EXPECT_EQ(DocRules::ZoomInStep(32.0f), 32.0f);
    const DocCommandState atEighth = WithZoom(Loaded(0, 0, 0), 0.125f);
    // Zooming out is disabled at 0.125 although the step function would still go on to 0.0625, so
    // it is the enabling rule that keeps the command from going below an eighth.
    EXPECT_FALSE(DocRules::CanZoomOut(atEighth));
    // The handler's own floor lies one rung lower.
    EXPECT_EQ(DocRules::ZoomOutStep(0.125f), 0.0625f);
    EXPECT_EQ(DocRules::ZoomOutStep(0.0625f), 0.0625f);
}

TEST(ZoomLadderEnds, ActualSizeDisabledOnlyAtOne)
{
    for (float zoom : {0.125f, 0.25f, 0.5f, 0.75f, 1.0f, 1.5f, 2.0f, 4.0f, 8.0f, 16.0f}) {
        EXPECT_EQ(DocRules::CanActualSize(WithZoom(Loaded(0, 0, 0), zoom)), zoom != 1.0f) << zoom;
        // A running job disables the command at each of these scales, whether or not it would be
        // enabled otherwise.
        EXPECT_FALSE(DocRules::CanActualSize(Running(WithZoom(Loaded(0, 0, 0), zoom)))) << zoom;
    }
}
} // namespace

namespace
{
// Both results are counted from the same starting size; down is not the way back from up.
struct BrushStep
{
    int from;
    int up;
    int down;
};

class BrushSizes : public ::testing::TestWithParam<BrushStep>
{
};

// About 15 % a step, at least a pixel, from 1 to 1000.
TEST_P(BrushSizes, StepByAboutFifteenPercent)
{
    const BrushStep& c = GetParam();
    EXPECT_EQ(DocRules::BrushSizeUp(c.from), c.up) << c.from;
    EXPECT_EQ(DocRules::BrushSizeDown(c.from), c.down) << c.from;
}

INSTANTIATE_TEST_SUITE_P(Steps, BrushSizes,
                         ::testing::Values(BrushStep{1, 2, 1}, BrushStep{2, 3, 1}, BrushStep{5, 6, 4},
                                           BrushStep{20, 23, 17}, BrushStep{23, 26, 20}, BrushStep{100, 115, 87},
                                           BrushStep{950, 1000, 826}, BrushStep{1000, 1000, 870}));

TEST(SelectionModes, TheButtonsToggleAndCheck)
{
    // Mode 0 belongs to neither button, so both must be unchecked there; in modes 1 and 2 exactly
    // one of them is checked.
    for (int mode : {0, 1, 2}) {
        DocCommandState s = Loaded(0, 0, 0);
        s.selectionMode = mode;
        for (const auto& [id, own] : {std::pair{ID_SELECT_ADD, 1}, std::pair{ID_SELECT_SUBTRACT, 2}}) {
            CCmdUI ui(id);
            ASSERT_TRUE(DocRules::UpdateCommand(s, ui));
            EXPECT_TRUE(ui.IsEnabled());
            EXPECT_EQ(ui.IsChecked(), mode == own) << id << " in mode " << mode;
        }
    }
    EXPECT_EQ(DocRules::SelectionModeOfCommand(ID_SELECT_ADD), 1);
    EXPECT_EQ(DocRules::SelectionModeOfCommand(ID_SELECT_SUBTRACT), 2);
    // A command that picks a tool is not a selection mode, and -1 keeps it apart from mode 0,
    // which is a valid mode.
    EXPECT_EQ(DocRules::SelectionModeOfCommand(ID_SELECT_BRUSH), -1);
}
} // namespace
