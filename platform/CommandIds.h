// Command identifiers carried by menu items, toolbar buttons and keys.
#pragma once

// The application's own commands.
enum : int
{
    ID_FILL_DONE = 1025,
    ID_VIEW_ZOOM_IN = 32771,
    ID_VIEW_ZOOM_OUT = 32772,
    ID_VIEW_ACTUAL_SIZE = 32773,
    ID_SELECT_LASSO = 32780,
    ID_SELECT_RECTANGLE = 32783,
    ID_VIEW_MOVE = 32784,
    ID_FILL_RUN = 32788,
    ID_FILL_STRUCTURE = 32789,
    // Stops a running fill and takes the document back to where Run found it
    // (the Esc key; no menu item or button).
    ID_FILL_CANCEL = 32799,
    // Selection editing: the brush tool, the two combination modes, growing,
    // shrinking, emptying, saving and loading the selection, the tint, and
    // the brush size keys.
    ID_SELECT_BRUSH = 32800,
    ID_SELECT_ADD = 32801,
    ID_SELECT_SUBTRACT = 32802,
    ID_SELECT_GROW = 32803,
    ID_SELECT_SHRINK = 32804,
    ID_SELECT_NONE = 32805,
    ID_SELECT_SAVE = 32806,
    ID_SELECT_LOAD = 32807,
    ID_VIEW_SELECTION_TINT = 32808,
    ID_BRUSH_SMALLER = 32809,
    ID_BRUSH_LARGER = 32810,
    // Selections that find the object, the healing brush, where the fill may
    // sample from, and another result of the last fill.
    ID_SELECT_OBJECT = 32811,
    ID_SELECT_WAND = 32812,
    ID_FILL_HEAL = 32813,
    ID_SELECT_EXCLUDE = 32814,
    ID_FILL_RETRY = 32815,
    ID_WAND_TOLERANCE = 32816,   // the wand's tolerance box on the toolbar
    ID_FILE_EXPORT_RECIPE = 32817,   // the edit recipe of the current state
};

// The framework's standard commands that the resources use.
enum : int
{
    ID_SEPARATOR = 0,
    IDR_MAINFRAME = 128,
    ID_FILE_NEW = 57600,
    ID_FILE_OPEN = 57601,
    ID_FILE_SAVE = 57603,
    ID_FILE_SAVE_AS = 57604,
    ID_FILE_PRINT = 57607,
    ID_FILE_PRINT_DIRECT = 57608,
    ID_FILE_PRINT_PREVIEW = 57609,
    ID_FILE_MRU_FILE1 = 57616,
    ID_FILE_MRU_FILE2 = 57617,
    ID_FILE_MRU_FILE3 = 57618,
    ID_FILE_MRU_FILE4 = 57619,
    ID_EDIT_COPY = 57634,
    ID_EDIT_CUT = 57635,
    ID_EDIT_PASTE = 57637,
    ID_EDIT_UNDO = 57643,
    ID_EDIT_REDO = 57644,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_HELP_FINDER = 57667,
    ID_CONTEXT_HELP = 57669,
    ID_HELP = 57670,
    ID_DEFAULT_HELP = 57671,
    ID_NEXT_PANE = 57680,
    ID_PREV_PANE = 57681,
    ID_INDICATOR_CAPS = 59137,
    ID_INDICATOR_NUM = 59138,
    ID_INDICATOR_SCRL = 59139,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_STATUS_BAR = 59393,
};
