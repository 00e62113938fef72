// Filters for the file dialogs, all derived from the document template string.
#include "FileDialogFilters.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "Resources.h"

namespace FileDialogFilters
{

// Turns the document template's filter name and extension field into the texts a file dialog shows
// and the checks made on file names. The extension field is split afresh on each call, and the
// image filter, the appended extension and the name match all rest on it, so an edit to that one
// string changes all three together.
QStringList ImagePatterns()
{
    QStringList patterns;
    const QStringList extensions = Resources::GetDocString(Resources::filterExt).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString& extension : extensions)
        patterns << QLatin1Char('*') + extension.trimmed();
    return patterns;
}

QString ImageFilter()
{
    // QFileDialog takes the patterns from the last parentheses, so the
    // template's own "(*.jpeg;...)" stays part of the shown name.
    return Resources::GetDocString(Resources::filterName) + QStringLiteral(" (") + ImagePatterns().join(QLatin1Char(' ')) + QLatin1Char(')');
}

QString AllFilesFilter()
{
    // The resource text already ends in "(*.*)"; the added "(*)" is the pattern that counts, and
    // it also covers names without a dot.
    return Resources::LoadString(Resources::AFX_IDS_ALLFILTER) + QStringLiteral(" (*)");
}

QStringList OpenFilters()
{
    return { ImageFilter(), AllFilesFilter() };
}

bool IsImageFilter(const QString& filter)
{
    return filter == ImageFilter() || filter == Resources::GetDocString(Resources::filterName);
}

QString DefaultExtension()
{
    const QStringList extensions = Resources::GetDocString(Resources::filterExt).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // The check keeps first() off an empty list; with no extension, ApplyDefaultExtension returns
    // the path as typed.
    return extensions.isEmpty() ? QString() : extensions.first();
}

QString ApplyDefaultExtension(const QString& path, const QString& selectedFilter)
{
    if (path.isEmpty() || !IsImageFilter(selectedFilter))
        return path;
    // Looking at the last component alone keeps directory dots out of it: "/a.b/photo" becomes
    // "/a.b/photo.jpg".
    const QString name = QFileInfo(path).fileName();
    if (name.isEmpty() || name.contains(QLatin1Char('.')))
        return path;
    return path + DefaultExtension();
}

bool MatchesImageFilter(const QString& fileName)
{
    const QString name = QFileInfo(fileName).fileName();
    for (const QString& pattern : ImagePatterns()) {
        // The converted expression is anchored, so "PHOTO.JPG" matches "*.jpg" but "photo.jpg.txt"
        // does not.
        const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(pattern),
                                    QRegularExpression::CaseInsensitiveOption);
        if (re.match(name).hasMatch())
            return true;
    }
    return false;
}

} // namespace FileDialogFilters
