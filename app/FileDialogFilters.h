// The file-type lists of the Open and Save As dialogs, made from the document
// template string: the image entry shows the template's filter name but
// matches the ten extensions of its extension field, and "所有檔案 (*.*)"
// matches every file, with an extension or without.
#pragma once

#include <QString>
#include <QStringList>

namespace FileDialogFilters
{
// "*.jpg", "*.bmp", ... from the template's extension field, in its order.
QStringList ImagePatterns();
// The two entries in QFileDialog's form "shown text (patterns)"; a dialog
// that hides filter details shows exactly the resource texts.
QString ImageFilter();
QString AllFilesFilter();
QStringList OpenFilters();
// Whether a dialog's filter text is the image entry: a dialog that hides
// filter details reports only the shown name.
bool IsImageFilter(const QString& filter);
// The default extension of Save As, with its '.': the extension field's first.
QString DefaultExtension();
// What Save As writes to: the default extension appended when the image
// entry was selected and the typed name has none.
QString ApplyDefaultExtension(const QString& path, const QString& selectedFilter);
// Whether a file name matches the image entry (case-insensitively).
bool MatchesImageFilter(const QString& fileName);
} // namespace FileDialogFilters
