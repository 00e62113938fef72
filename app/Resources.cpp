// The resource tables. Every text is the program's own and is quoted exactly;
// the key hints after "\t" in the menu are only texts, the accelerator table
// alone decides which keys do something (it binds every key a hint names).
#include "Resources.h"

#include <algorithm>
#include <utility>

#include <QStringList>

#include "CommandIds.h"

namespace Resources
{

// Returns the menu bar as data: one Popup for each top-level title, with its items in the order
// written here. The table is read-only, so what changes at run time, such as the names of recent
// files, cannot be stored in it. That is why the recent files have a single row, under
// ID_FILE_MRU_FILE1, the first of the ids that CVelmoraApp::HasHandler accepts for them.
const std::vector<Popup>& MainMenu()
{
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid for callers that hold on to it. A separator row has a null text, so code walking
    // the items must look at the id before it uses the text. The letters after & differ within
    // each popup and among the six titles (F, E, V, S, I, H); a new item needs a letter its popup
    // has not used yet, or the two would compete for the same key.
    static const std::vector<Popup> menu = {
        { "檔案(&F)",
          {
              { "開啟(&O)...\tCtrl+O", ID_FILE_OPEN },
              { "儲存(&S)\tCtrl+S", ID_FILE_SAVE },
              { "另存新檔(&A)...", ID_FILE_SAVE_AS },
              { "匯出編輯記錄(&E)...", ID_FILE_EXPORT_RECIPE },
              { nullptr, ID_SEPARATOR },
              { "最近的檔案", ID_FILE_MRU_FILE1 },
              { nullptr, ID_SEPARATOR },
              { "結束(&X)", ID_APP_EXIT },
          } },
        { "編輯(&E)",
          {
              { "還原(&U)\tCtrl+Z", ID_EDIT_UNDO },
              { "重做(&R)\tCtrl+Y", ID_EDIT_REDO },
          } },
        { "檢視(&V)",
          {
              { "工具檔(&T)", ID_VIEW_TOOLBAR },
              { "狀態檔(&S)", ID_VIEW_STATUS_BAR },
              { "選取範圍色調(&N)", ID_VIEW_SELECTION_TINT },
              { nullptr, ID_SEPARATOR },
              { "搬移", ID_VIEW_MOVE },
              { nullptr, ID_SEPARATOR },
              { "拉近\t+", ID_VIEW_ZOOM_IN },
              { "拉遠\t-", ID_VIEW_ZOOM_OUT },
              { "標準圖像(1:1)\t/", ID_VIEW_ACTUAL_SIZE },
          } },
        { "選取(&S)",
          {
              { "套索(&L)", ID_SELECT_LASSO },
              { "距形(&R)", ID_SELECT_RECTANGLE },
              { "筆刷(&B)", ID_SELECT_BRUSH },
              { "物件選取(&O)", ID_SELECT_OBJECT },
              { "魔術棒(&W)", ID_SELECT_WAND },
              { "不取樣筆刷(&N)", ID_SELECT_EXCLUDE },
              { nullptr, ID_SEPARATOR },
              { "加入選取(&A)", ID_SELECT_ADD },
              { "減去選取(&T)", ID_SELECT_SUBTRACT },
              { nullptr, ID_SEPARATOR },
              { "擴大選取(&G)...", ID_SELECT_GROW },
              { "縮小選取(&K)...", ID_SELECT_SHRINK },
              { "全部取消選取(&D)\tCtrl+D", ID_SELECT_NONE },
              { nullptr, ID_SEPARATOR },
              { "儲存選取範圍(&S)...", ID_SELECT_SAVE },
              { "載入選取範圍(&M)...", ID_SELECT_LOAD },
          } },
        { "偽裝(&I)",
          {
              { "運行(&R)", ID_FILL_RUN },
              { "結構填補(&S)", ID_FILL_STRUCTURE },
              { "修復筆刷(&H)", ID_FILL_HEAL },
              { nullptr, ID_SEPARATOR },
              { "再試一次(&A)\tCtrl+R", ID_FILL_RETRY },
          } },
        { "說明(&H)",
          {
              { "說明提示(&H)", ID_HELP_FINDER },
              { nullptr, ID_SEPARATOR },
              { "關於 Velmora(&A)...", ID_APP_ABOUT },
          } },
    };
    return menu;
}

// Returns the toolbar's entries from first to last, each a command id with a number. A command has
// the same id here as in the menu and the string table, so one id leads to its text through
// CommandPrompt and CommandToolTip.
const std::vector<ToolbarButton>& MainToolbar()
{
    // The number belongs to the button and is not its position: ID_SELECT_BRUSH has 12 although it
    // follows the rectangle's 9. The numbers 0 to 18 are each used once, so a button can be moved
    // or put in between without renumbering the others. Separators carry -1, and ID_WAND_TOLERANCE
    // carries kToolbarWidget instead of a number of its own; both must be told apart before the
    // value is used as an index.
    static const std::vector<ToolbarButton> toolbar = {
        { ID_FILE_OPEN, 0 },
        { ID_FILE_SAVE, 1 },
        { ID_SEPARATOR, -1 },
        { ID_EDIT_UNDO, 2 },
        { ID_EDIT_REDO, 3 },
        { ID_SEPARATOR, -1 },
        { ID_VIEW_ZOOM_IN, 4 },
        { ID_VIEW_ACTUAL_SIZE, 5 },
        { ID_VIEW_ZOOM_OUT, 6 },
        { ID_SEPARATOR, -1 },
        { ID_VIEW_MOVE, 7 },
        { ID_SEPARATOR, -1 },
        { ID_SELECT_LASSO, 8 },
        { ID_SELECT_RECTANGLE, 9 },
        { ID_SELECT_BRUSH, 12 },
        { ID_SELECT_OBJECT, 15 },
        { ID_SELECT_WAND, 16 },
        { ID_WAND_TOLERANCE, kToolbarWidget },
        { ID_SELECT_EXCLUDE, 18 },
        { ID_SEPARATOR, -1 },
        { ID_SELECT_ADD, 13 },
        { ID_SELECT_SUBTRACT, 14 },
        { ID_SEPARATOR, -1 },
        { ID_FILL_RUN, 10 },
        { ID_FILL_HEAL, 17 },
        { ID_SEPARATOR, -1 },
        { ID_APP_ABOUT, 11 },
    };
    return toolbar;
}

// Returns the key bindings, each a modifier, a key and the command it sends. Several rows may lead
// to one command, as Ctrl+Z and Alt+Backspace both do to ID_EDIT_UNDO, but no combination of
// modifier and key occurs twice, so the order of the rows does not decide a match.
const std::vector<Accelerator>& MainAccelerators()
{
    // Qt marks keypad keys with KeypadModifier, so plus, minus and slash each need a second row;
    // with the plain row alone, an exact comparison of modifiers would miss the keypad.
    static const std::vector<Accelerator> accelerators = {
        { Qt::ShiftModifier, Qt::Key_F1, ID_CONTEXT_HELP },
        { Qt::ControlModifier, Qt::Key_C, ID_EDIT_COPY },
        { Qt::ControlModifier, Qt::Key_Insert, ID_EDIT_COPY },
        { Qt::ShiftModifier, Qt::Key_Delete, ID_EDIT_CUT },
        { Qt::ControlModifier, Qt::Key_X, ID_EDIT_CUT },
        { Qt::ControlModifier, Qt::Key_V, ID_EDIT_PASTE },
        { Qt::ShiftModifier, Qt::Key_Insert, ID_EDIT_PASTE },
        { Qt::AltModifier, Qt::Key_Backspace, ID_EDIT_UNDO },
        { Qt::ControlModifier, Qt::Key_Z, ID_EDIT_UNDO },
        { Qt::ControlModifier, Qt::Key_O, ID_FILE_OPEN },
        { Qt::ControlModifier, Qt::Key_P, ID_FILE_PRINT },
        { Qt::ControlModifier, Qt::Key_S, ID_FILE_SAVE },
        { Qt::NoModifier, Qt::Key_F1, ID_HELP },
        { Qt::NoModifier, Qt::Key_F6, ID_NEXT_PANE },
        { Qt::ShiftModifier, Qt::Key_F6, ID_PREV_PANE },
        // The keys the menu items name, on the main and the keypad rows.
        { Qt::ControlModifier, Qt::Key_Y, ID_EDIT_REDO },
        { Qt::NoModifier, Qt::Key_Plus, ID_VIEW_ZOOM_IN },
        { Qt::KeypadModifier, Qt::Key_Plus, ID_VIEW_ZOOM_IN },
        { Qt::NoModifier, Qt::Key_Minus, ID_VIEW_ZOOM_OUT },
        { Qt::KeypadModifier, Qt::Key_Minus, ID_VIEW_ZOOM_OUT },
        { Qt::NoModifier, Qt::Key_Slash, ID_VIEW_ACTUAL_SIZE },
        { Qt::KeypadModifier, Qt::Key_Slash, ID_VIEW_ACTUAL_SIZE },
        // Stops a running fill.
        { Qt::NoModifier, Qt::Key_Escape, ID_FILL_CANCEL },
        // The selection: empty it, and the brush's size a step down or up.
        { Qt::ControlModifier, Qt::Key_D, ID_SELECT_NONE },
        { Qt::NoModifier, Qt::Key_BracketLeft, ID_BRUSH_SMALLER },
        { Qt::NoModifier, Qt::Key_BracketRight, ID_BRUSH_LARGER },
        // Another result of the last fill.
        { Qt::ControlModifier, Qt::Key_R, ID_FILL_RETRY },
    };
    return accelerators;
}

namespace
{

// One row of the string table. Rows are found by id and not by position, so they may be reordered
// freely; if an id stood in two rows, LoadString would return the first.
struct StringEntry
{
    int id;
    // UTF-8 text. For a command it is the prompt, a newline, then the tool tip; without a newline
    // it is all prompt. IDR_MAINFRAME instead holds seven fields parted by newlines, which
    // GetDocString picks by position. A %1 is left in place for the caller to fill.
    const char* text;
};

// Our own strings first, then the standard ones this interface shows.
const StringEntry kStringTable[] = {
    { ID_VIEW_ZOOM_IN, "拉近\n拉近" },
    { ID_VIEW_ZOOM_OUT, "拉遠\n拉遠" },
    { ID_VIEW_ACTUAL_SIZE, "標準檢視 (1:1)\n標準檢視" },
    { ID_SELECT_LASSO, "套索工具\n套索工具" },
    { ID_SELECT_RECTANGLE, "距形選取工具\n距形選取工具" },
    { ID_VIEW_MOVE, "搬移" },
    { ID_FILL_RUN, "Velmora 已選取區功能變數\nVelmora 已選取區功能變數" },
    { ID_FILL_STRUCTURE, "以結構延續填補選取區\n結構填補" },
    { ID_SELECT_BRUSH, "以筆刷繪製選取範圍\n筆刷" },
    { ID_SELECT_ADD, "拖曳時加入選取範圍 (也可按住 Ctrl)\n加入選取" },
    { ID_SELECT_SUBTRACT, "拖曳時從選取範圍減去 (也可按住 Alt)\n減去選取" },
    { ID_SELECT_GROW, "將選取範圍向外擴大數個像素\n擴大選取" },
    { ID_SELECT_SHRINK, "將選取範圍向內縮小數個像素\n縮小選取" },
    { ID_SELECT_NONE, "取消全部選取範圍\n全部取消選取" },
    { ID_SELECT_SAVE, "將選取範圍儲存為 PNG 遮罩\n儲存選取範圍" },
    { ID_SELECT_LOAD, "從圖像檔載入選取範圍\n載入選取範圍" },
    { ID_VIEW_SELECTION_TINT, "在選取的像素上顯示半透明色調\n選取範圍色調" },
    { ID_BRUSH_SMALLER, "縮小筆刷\n縮小筆刷" },
    { ID_BRUSH_LARGER, "放大筆刷\n放大筆刷" },
    { IDS_BRUSH_SIZE, "筆刷大小: %1 像素" },
    { ID_SELECT_WAND, "按一下選取色彩相近的相連區域\n魔術棒" },
    { ID_SELECT_OBJECT, "拖曳方框圍住物件，選取物件的輪廓 (Ctrl/Alt 塗抹可修正)\n物件選取" },
    { ID_WAND_TOLERANCE, "魔術棒的色彩容許度 (0 到 255)\n容許度" },
    { ID_FILL_HEAL, "以筆刷塗過要修復的地方，放開即填補\n修復筆刷" },
    { ID_SELECT_EXCLUDE, "塗上填補不可取樣的像素 (按住 Alt 擦除)\n不取樣筆刷" },
    { ID_FILL_RETRY, "以另一個種子重新填補上次的選取範圍\n再試一次" },
    { ID_FILE_EXPORT_RECIPE, "將開啟以來的填補步驟寫成編輯記錄 (velmora-fill --recipe 可重播)\n匯出編輯記錄" },
    { IDS_SHOWING_ORIGINAL, "原始圖像 (放開 \\ 回到目前圖像)" },
    { IDS_SHOWING_CURRENT, "目前圖像" },
    { IDS_GROW_PROMPT, "擴大選取範圍的像素數:" },
    { IDS_SHRINK_PROMPT, "縮小選取範圍的像素數:" },
    { IDS_OLE_INIT_FAILED, "OLE 起始化失敗。請確定 OLE 程式庫的版本正確。" },
    { IDS_RUN_CANCELLED, "已取消運行" },
    { IDS_STOP_RUN_TO_EXIT, "運行尚未完成，要停止並結束嗎?" },
    { IDS_STOP_RUN_TO_OPEN, "運行尚未完成，要停止並開啟其他檔案嗎?" },
    { IDR_MAINFRAME,
      "Velmora\n\nVelmora\n圖像檔案 (*.jpeg;*.bmp;*.gif;*.tiff;*.png)\n"
      ".jpg;.bmp;.dib;.rle;.jpeg;.jpe;.jfif;.tiff;.tif;.png\nVelmora.文件\nVelmora.文件" },
    { AFX_IDS_APP_TITLE, "Velmora" },

    { AFX_IDS_IDLEMESSAGE, "要獲得說明，請按 F1鍵" },
    { AFX_IDS_HELPMODEMESSAGE, "選取需要說明的對象" },
    { ID_FILE_OPEN, "開啟已有文件\n開啟" },
    { ID_FILE_SAVE, "儲存活動文件\n儲存" },
    { ID_FILE_SAVE_AS, "用新名稱來儲存活動文件\n另存新檔" },
    { ID_FILE_MRU_FILE1, "開啟此文件" },
    { ID_FILE_MRU_FILE2, "開啟此文件" },
    { ID_FILE_MRU_FILE3, "開啟此文件" },
    { ID_FILE_MRU_FILE4, "開啟此文件" },
    { ID_EDIT_UNDO, "復原上次動作\n復原動作" },
    { ID_EDIT_REDO, "還原上次復原的動作\n還原動作" },
    { ID_APP_ABOUT, "顯示程式資訊、版本號碼和版權等\n關於" },
    { ID_APP_EXIT, "結束套用程式; 提示儲存文件\n結束" },
    { ID_HELP_FINDER, "列出說明主旨\n說明主旨" },
    { ID_INDICATOR_CAPS, "大寫" },
    { ID_INDICATOR_NUM, "數字" },
    { ID_INDICATOR_SCRL, "卷動" },
    { ID_VIEW_TOOLBAR, "顯示或隱藏工具列\n切換工具列" },
    { ID_VIEW_STATUS_BAR, "顯示或隱藏狀態列\n切換狀態列" },
    { AFX_IDS_ALLFILTER, "所有檔案 (*.*)" },
    { AFX_IDS_UNTITLED, "未命名" },
    { AFX_IDP_ASK_TO_SAVE, "是否儲存對 %1 的變更?" },
    { AFX_IDP_FAILED_TO_CREATE_DOC, "建立空文件失敗。" },
    { AFX_IDP_FAILED_TO_LAUNCH_HELP, "無法啟動說明。" },
};

} // namespace

// Searches the table from the top and returns a fresh QString. An unknown id gives an empty string
// and no error, so a missing row shows up only as blank text.
QString LoadString(int id)
{
    const auto found = std::find_if(std::begin(kStringTable), std::end(kStringTable),
                                    [id](const StringEntry& entry) { return entry.id == id; });
    if (found == std::end(kStringTable))
        return QString();
    // The literals hold Chinese text, so they must be decoded as UTF-8; a Latin-1 conversion would
    // garble them.
    return QString::fromUtf8(found->text);
}

// Returns the part before the first newline. ID_VIEW_ZOOM_OUT holds "拉遠\n拉遠": the newline is at 2,
// and left(2) gives "拉遠". ID_VIEW_MOVE has no newline, so its whole text is the prompt.
QString CommandPrompt(int id)
{
    const QString text = LoadString(id);
    const int newline = text.indexOf(QLatin1Char('\n'));
    return newline < 0 ? text : text.left(newline);
}

// Returns the part after the first newline, or nothing when there is none, so ID_VIEW_MOVE has a
// prompt but no tool tip. OnResizeSelection also uses this text as the title of its pixel
// question, so the second half of those two rows is needed there as well.
QString CommandToolTip(int id)
{
    const QString text = LoadString(id);
    const int newline = text.indexOf(QLatin1Char('\n'));
    // The + 1 skips the newline itself: in "標準檢視 (1:1)\n標準檢視" it is at 10, and mid(11) gives
    // "標準檢視".
    return newline < 0 ? QString() : text.mid(newline + 1);
}

// Cuts the IDR_MAINFRAME text at its newlines and returns the field at index. Counting from 0,
// field 1 is empty, field 3 is the filter's name and field 4 the list of extensions; adding or
// dropping a newline in that row would shift every field after it.
QString GetDocString(DocStringIndex index)
{
    // Split keeps the empty document-name field, so the indices stay put.
    const QStringList fields = LoadString(IDR_MAINFRAME).split(QLatin1Char('\n'));
    const int i = static_cast<int>(index);
    // Both ends are checked because at() must not be given an index outside the list; a value
    // beyond the last field, 6, gives an empty string.
    return i >= 0 && i < fields.size() ? fields.at(i) : QString();
}

} // namespace Resources
