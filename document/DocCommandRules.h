// The enabling and check rules of the document's commands, as plain functions
// of a snapshot of the document's state, so the menu, the toolbar and the
// tests all ask the same questions. Also the zoom ladder.
#pragma once

#include <array>
#include <cstdint>

class CCmdUI;

// What the rules look at. CVelmoraDoc::CommandState() fills it from the fields.
struct DocCommandState
{
    static constexpr int HistorySize = 8;   // slots in the document's history ring

    bool imageLoaded = false;
    bool jobRunning = false;
    uint32_t historyIndex = 0;
    uint32_t historyTop = 0;
    std::array<bool, HistorySize> slotHeld{};   // whether ImageHistory[k] holds an image
    int32_t lassoCount = 0;
    float zoomFactor = 1.0f;
    int32_t toolMode = 2;
    bool hasSelection = false;     // the selection mask has a selected pixel
    int32_t selectionMode = 0;     // what a plain drag does: 0 new, 1 add, 2 take away
    bool canRetry = false;         // the current state is the last fill's result
    bool canExportRecipe = false;  // every state up to the current one came from a recorded fill
};

namespace DocRules
{
inline constexpr float MaxZoom = 16.0f;       // zoom in stops here
inline constexpr float MinMenuZoom = 0.125f;  // zoom out is disabled here
inline constexpr float MinZoom = 0.0625f;     // the zoom-out handler's own floor

bool CanOpen(const DocCommandState& s);
bool CanSave(const DocCommandState& s);
bool CanUndo(const DocCommandState& s);
bool CanRedo(const DocCommandState& s);
bool CanRun(const DocCommandState& s);
bool CanCancelRun(const DocCommandState& s);
// Another result of the last fill: its state is the current one and the one
// before it is still held.
bool CanRetry(const DocCommandState& s);
bool CanExportRecipe(const DocCommandState& s);
bool CanZoomIn(const DocCommandState& s);
bool CanZoomOut(const DocCommandState& s);
bool CanActualSize(const DocCommandState& s);
bool CanChooseTool(const DocCommandState& s);
// Growing, shrinking, emptying and saving need a selection; loading one
// needs only an image.
bool CanEditSelection(const DocCommandState& s);
bool CanLoadSelection(const DocCommandState& s);
// The tool a tool command selects (0 move, 1 lasso, 2 rectangle, 3 brush,
// 4 object box, 5 magic wand, 6 healing brush, 7 no-sampling brush), or -1.
int ToolOfCommand(int id);
// The combination mode a mode command toggles (1 add, 2 take away), or -1.
int SelectionModeOfCommand(int id);

inline constexpr int BrushTool = 3;
inline constexpr int ObjectTool = 4;
inline constexpr int WandTool = 5;
inline constexpr int HealTool = 6;
inline constexpr int ExcludeTool = 7;
// The tools whose drag paints with the round brush.
inline bool PaintsWithBrush(int tool) { return tool == BrushTool || tool == HealTool || tool == ExcludeTool; }
inline constexpr int MinBrushSize = 1;
inline constexpr int MaxBrushSize = 1000;
// The brush size one step of [ or ] gives: about 15 % a step, at least one pixel.
int BrushSizeUp(int size);
int BrushSizeDown(int size);

// The next scale up or down the ladder; the value itself when the handler
// would do nothing (at or beyond its limit).
float ZoomInStep(float zoom);
float ZoomOutStep(float zoom);

// The update handler of every document command: fills cmdUI for id and
// returns true, or returns false when id is not a document command.
bool UpdateCommand(const DocCommandState& s, CCmdUI& cmdUI);
} // namespace DocRules
