// The user-interface resources of the main frame as plain data: the menu, the
// toolbar, the accelerator table, the string table, the document template
// string and the version texts. CMainFrame builds its actions from these
// tables and nothing else, so the tests can hold the real widgets against them.
#pragma once

#include <vector>

#include <Qt>
#include <QString>

namespace Resources
{

// One menu row; a row whose command is ID_SEPARATOR is a separator.
struct MenuItem
{
    const char* text;   // UTF-8, with "&" mnemonics and "\t" key hints
    int command;
};

struct Popup
{
    const char* text;
    std::vector<MenuItem> items;
};

// One toolbar position; ID_SEPARATOR marks a separator, which has no image.
struct ToolbarButton
{
    int command;
    int image;          // index into the 16 x 15 image strip, -1 for a separator, kToolbarWidget for a box
};

// The toolbar position of a widget of its own (the wand's tolerance box).
inline constexpr int kToolbarWidget = -2;

struct Accelerator
{
    Qt::KeyboardModifiers modifiers;
    Qt::Key key;
    int command;
};

// Menu 128.
const std::vector<Popup>& MainMenu();
// Toolbar 128, separators included, in order.
const std::vector<ToolbarButton>& MainToolbar();
// Accelerator table 128: these entries and no others.
const std::vector<Accelerator>& MainAccelerators();

// The string of a resource id, or an empty string when there is none.
QString LoadString(int id);
// A command's status-bar prompt: its string up to the first "\n".
QString CommandPrompt(int id);
// A command's tooltip: the part after the "\n"; empty when there is no "\n".
QString CommandToolTip(int id);

// The fields of the document template string (index 0 .. 6).
enum DocStringIndex
{
    windowTitle = 0,
    docName,
    fileNewName,
    filterName,
    filterExt,
    regFileTypeId,
    regFileTypeName,
};
QString GetDocString(DocStringIndex index);

// String ids of the standard set and of our own.
enum : int
{
    IDS_OLE_INIT_FAILED = 100,
    IDS_RUN_CANCELLED = 101,       // the message pane after a stopped fill
    IDS_STOP_RUN_TO_EXIT = 102,    // asked before closing during a fill
    IDS_STOP_RUN_TO_OPEN = 103,    // asked before opening another file during a fill
    IDS_BRUSH_SIZE = 104,          // the message pane while [ or ] changes the brush
    IDS_GROW_PROMPT = 105,         // the grow and shrink dialogs' labels
    IDS_SHRINK_PROMPT = 106,
    IDS_SHOWING_ORIGINAL = 107,    // the message pane while \ shows the picture as opened
    IDS_SHOWING_CURRENT = 108,
    IDS_NO_SOURCE_LEFT = 109,      // a fill whose every source pixel is excluded
    IDS_OBJECT_NOT_FOUND = 110,
    AFX_IDS_APP_TITLE = 57344,
    AFX_IDS_IDLEMESSAGE = 57345,
    AFX_IDS_HELPMODEMESSAGE = 57346,
    AFX_IDS_ALLFILTER = 61442,
    AFX_IDS_UNTITLED = 61443,
    AFX_IDP_ASK_TO_SAVE = 61699,
    AFX_IDP_FAILED_TO_CREATE_DOC = 61700,
    AFX_IDP_FAILED_TO_LAUNCH_HELP = 61703,
};

// The version resource.
inline constexpr const char* kFileVersion = "1.0.0.2";
inline constexpr const char* kProductVersion = "1.0.0.2";
inline constexpr const char* kProductName = "Velmora";
inline constexpr const char* kInternalName = "Velmora.exe";
inline constexpr const char* kOriginalFilename = "Velmora.exe";
inline constexpr const char* kFileDescription = "使用選取圖像周圍邊界的像素重建圖像。";

// The registry key and the size of the recent-file list.
inline constexpr const char* kRegistryKey = "Mabrel";
inline constexpr int kRecentFileCount = 4;

// Each toolbar image in the strip.
inline constexpr int kButtonImageWidth = 16;
inline constexpr int kButtonImageHeight = 15;
inline constexpr int kButtonImageCount = 12;
// The selection tools' pictures, drawn the same way, follow the strip's:
// image kButtonImageCount + i is extra picture i (brush, add, take away,
// object box, magic wand, healing brush, no-sampling brush).
inline constexpr int kExtraButtonImageCount = 7;

} // namespace Resources
