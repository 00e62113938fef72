// The recent-file list and its place in the settings.
#include "CRecentFileList.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

// Keeps a bounded list of paths, newest first, and stores it in QSettings. ReadList fills it, Add
// and Remove change it in memory, and nothing reaches the settings until WriteList is called. A
// size of zero or less gives a list that stays empty.
CRecentFileList::CRecentFileList(int size, QString section, QString entryFormat)
    : m_size(size > 0 ? size : 0)
    , m_section(std::move(section))
    , m_entryFormat(std::move(entryFormat))
{
}

QString CRecentFileList::operator[](int index) const
{
    return index >= 0 && index < Count() ? m_paths.at(index) : QString();
}

QString CRecentFileList::AbsolutePath(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

void CRecentFileList::Add(const QString& path)
{
    if (path.isEmpty() || m_size == 0)
        return;
    const QString absolute = AbsolutePath(path);
    // Removed first so that a path already listed moves to the front: adding B to A, B, C gives B,
    // A, C.
    m_paths.removeAll(absolute);
    m_paths.prepend(absolute);
    while (m_paths.size() > m_size)
        m_paths.removeLast();
}

void CRecentFileList::Remove(int index)
{
    if (index >= 0 && index < Count())
        m_paths.removeAt(index);
}

void CRecentFileList::ReadList(QSettings& settings)
{
    m_paths.clear();
    settings.beginGroup(m_section);
    for (int i = 1; i <= m_size; ++i) {
        const QString path = settings.value(m_entryFormat.arg(i)).toString();
        // A hand-edited list may hold gaps or repeats; keep each path once, in order.
        if (!path.isEmpty() && !m_paths.contains(path))
            m_paths.append(path);
    }
    settings.endGroup();
}

void CRecentFileList::WriteList(QSettings& settings) const
{
    // Rewritten whole, so a shorter list leaves no stale entries behind.
    settings.remove(m_section);
    settings.beginGroup(m_section);
    for (int i = 0; i < Count(); ++i)
        settings.setValue(m_entryFormat.arg(i + 1), m_paths.at(i));
    settings.endGroup();
}

QString CRecentFileList::MenuText(int index) const
{
    if (index < 0 || index >= Count())
        return QString();
    QString shown = QDir::toNativeSeparators(m_paths.at(index));
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    // The number goes in before the path, so a "%1" within the path is not taken for a
    // placeholder. Index 0 with /a/R&D.png gives "&1 /a/R&&D.png".
    return QStringLiteral("&%1 %2").arg(index + 1).arg(shown);
}
