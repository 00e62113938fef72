// CRecentFileList: the most recently opened or saved files, most recent
// first, kept under "Recent File List" as "File1" .. "FileN" in the
// application's settings.
#pragma once

#include <QString>
#include <QStringList>

class QSettings;

class CRecentFileList
{
public:
    explicit CRecentFileList(int size, QString section = QStringLiteral("Recent File List"),
                             QString entryFormat = QStringLiteral("File%1"));

    int GetSize() const { return m_size; }
    int Count() const { return static_cast<int>(m_paths.size()); }
    QString operator[](int index) const;
    const QStringList& Paths() const { return m_paths; }

    // The absolute, cleaned form in which paths are listed.
    static QString AbsolutePath(const QString& path);

    // Puts the absolute form of path first; an entry already listed moves up.
    void Add(const QString& path);
    void Remove(int index);

    void ReadList(QSettings& settings);
    void WriteList(QSettings& settings) const;

    // The menu text of an entry: "&1 path", with "&" in the path kept literal.
    QString MenuText(int index) const;

private:
    int m_size;
    QString m_section;
    QString m_entryFormat;
    QStringList m_paths;
};
