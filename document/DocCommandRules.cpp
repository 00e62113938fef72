#include "DocCommandRules.h"

#include <algorithm>
#include <cmath>

#include "CCmdTarget.h"
#include "CommandIds.h"

namespace
{
struct ZoomStep
{
    float from;
    float to;
};

// The irregular rungs around 1:1; every other rung doubles or halves.
constexpr ZoomStep kZoomInSteps[] = {{0.5f, 0.75f}, {0.75f, 1.0f}, {1.0f, 1.5f}, {1.5f, 2.0f}};
constexpr ZoomStep kZoomOutSteps[] = {{2.0f, 1.5f}, {1.5f, 1.0f}, {1.0f, 0.75f}, {0.75f, 0.5f}};

struct ToolCommand
{
    int id;
    int tool;
};

constexpr ToolCommand kToolCommands[] = {
    {ID_VIEW_MOVE, 0},
    {ID_SELECT_LASSO, 1},
    {ID_SELECT_RECTANGLE, 2},
    {ID_SELECT_BRUSH, 3},
    {ID_SELECT_OBJECT, 4},
    {ID_SELECT_WAND, 5},
    {ID_FILL_HEAL, 6},
    {ID_SELECT_EXCLUDE, 7},
};

constexpr ToolCommand kModeCommands[] = {
    {ID_SELECT_ADD, 1},
    {ID_SELECT_SUBTRACT, 2},
};

bool idle(const DocCommandState& s) { return s.imageLoaded && !s.jobRunning; }

// The value a command of the table stands for, or -1.
template <size_t N>
int valueOfCommand(const ToolCommand (&table)[N], int id)
{
    for (const ToolCommand& c : table)
        if (c.id == id)
            return c.tool;
    return -1;
}
} // namespace

namespace DocRules
{
// Open stays available during a job: its handler asks whether to stop the job first.
bool CanOpen(const DocCommandState&) { return true; }

bool CanSave(const DocCommandState& s) { return idle(s); }

bool CanUndo(const DocCommandState& s)
{
    if (!idle(s) || s.historyIndex == 0)
        return false;
    const uint32_t previous = s.historyIndex - 1;
    // States more than HistorySize - 1 below the newest have been overwritten in the ring.
    constexpr uint32_t kept = DocCommandState::HistorySize - 1;
    if (s.historyTop >= kept && previous < s.historyTop - kept)
        return false;
    return s.slotHeld[previous % DocCommandState::HistorySize];
}

bool CanRedo(const DocCommandState& s) { return idle(s) && s.historyIndex != s.historyTop; }

// A polygon of two vertices or more, as ever, or a selected pixel however
// it was selected (a painted selection has no polygon).
bool CanRun(const DocCommandState& s) { return idle(s) && (s.lassoCount >= 2 || s.hasSelection); }

bool CanCancelRun(const DocCommandState& s) { return s.jobRunning; }

bool CanRetry(const DocCommandState& s) { return s.canRetry && CanUndo(s); }

bool CanExportRecipe(const DocCommandState& s) { return idle(s) && s.canExportRecipe; }

bool CanZoomIn(const DocCommandState& s) { return idle(s) && s.zoomFactor < MaxZoom; }

bool CanZoomOut(const DocCommandState& s) { return idle(s) && s.zoomFactor > MinMenuZoom; }

bool CanActualSize(const DocCommandState& s) { return idle(s) && s.zoomFactor != 1.0f; }

bool CanChooseTool(const DocCommandState& s) { return idle(s); }

bool CanEditSelection(const DocCommandState& s) { return idle(s) && s.hasSelection; }

bool CanLoadSelection(const DocCommandState& s) { return idle(s); }

int SelectionModeOfCommand(int id)
{
    return valueOfCommand(kModeCommands, id);
}

int BrushSizeUp(int size)
{
    const int next = std::max(size + 1, int(std::lround(size * 1.15)));
    return std::clamp(next, MinBrushSize, MaxBrushSize);
}

int BrushSizeDown(int size)
{
    const int next = std::min(size - 1, int(std::lround(size / 1.15)));
    return std::clamp(next, MinBrushSize, MaxBrushSize);
}

int ToolOfCommand(int id)
{
    return valueOfCommand(kToolCommands, id);
}

float ZoomInStep(float zoom)
{
    if (zoom >= MaxZoom)
        return zoom;
    for (const ZoomStep& step : kZoomInSteps)
        if (zoom == step.from)
            return step.to;
    return zoom * 2.0f;
}

float ZoomOutStep(float zoom)
{
    if (zoom <= MinZoom)
        return zoom;
    for (const ZoomStep& step : kZoomOutSteps)
        if (zoom == step.from)
            return step.to;
    return zoom / 2.0f;
}

namespace
{
struct CommandRule
{
    int id;
    bool (*enabled)(const DocCommandState&);
};

// The tool commands are handled apart: they also carry a check mark.
constexpr CommandRule kCommandRules[] = {
    {ID_FILE_OPEN, CanOpen},
    {ID_FILE_SAVE, CanSave},
    {ID_FILE_SAVE_AS, CanSave},
    {ID_EDIT_UNDO, CanUndo},
    {ID_EDIT_REDO, CanRedo},
    {ID_FILL_RUN, CanRun},
    {ID_FILL_CANCEL, CanCancelRun},
    {ID_FILL_STRUCTURE, CanRun},   // the same job by the other method
    {ID_VIEW_ZOOM_IN, CanZoomIn},
    {ID_VIEW_ZOOM_OUT, CanZoomOut},
    {ID_VIEW_ACTUAL_SIZE, CanActualSize},
    {ID_SELECT_GROW, CanEditSelection},
    {ID_SELECT_SHRINK, CanEditSelection},
    {ID_SELECT_NONE, CanEditSelection},
    {ID_SELECT_SAVE, CanEditSelection},
    {ID_SELECT_LOAD, CanLoadSelection},
    {ID_BRUSH_SMALLER, CanChooseTool},
    {ID_BRUSH_LARGER, CanChooseTool},
    {ID_WAND_TOLERANCE, CanChooseTool},
    {ID_FILL_RETRY, CanRetry},
    {ID_FILE_EXPORT_RECIPE, CanExportRecipe},
};
} // namespace

bool UpdateCommand(const DocCommandState& s, CCmdUI& cmdUI)
{
    const int id = cmdUI.ID();
    const int tool = ToolOfCommand(id);
    if (tool >= 0) {
        // The check mark follows ToolMode even while the tools are disabled.
        cmdUI.Enable(CanChooseTool(s));
        cmdUI.SetCheck(s.toolMode == tool);
        return true;
    }

    const int mode = SelectionModeOfCommand(id);
    if (mode >= 0) {
        cmdUI.Enable(CanChooseTool(s));
        cmdUI.SetCheck(s.selectionMode == mode);
        return true;
    }

    for (const CommandRule& rule : kCommandRules) {
        if (rule.id == id) {
            cmdUI.Enable(rule.enabled(s));
            return true;
        }
    }
    return false;
}
} // namespace DocRules
