// CPhotoList: the folders read, the list sorted, the outputs planned.
#include "CPhotoList.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace {

// Lower case and without the dot, because IsImageName lowers the extension before it compares.
constexpr const char* kImageExtensions[] = {"png", "jpg", "jpeg", "bmp", "dib", "rle", "gif", "tif", "tiff"};

QString quoted(const QString& text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }

// The path as it would be opened, with any folder that exists resolved, so
// that two spellings of one file compare equal.
QString resolvedPath(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist, which is the usual case for a
    // result not yet written; the steps below handle that.
    if (!canonical.isEmpty())
        return canonical;
    // The parent folder may exist even if the file does not, so links in it are still resolved. If
    // it is missing too, the absolute path is only tidied as text.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : folder + QLatin1Char('/') + info.fileName();
}

// "a/b.jpg" -> "a/b.EXT".
QString withExtension(const QString& relative, const QString& extension)
{
    // Without a slash this is -1, so folder comes out empty and name is the whole string.
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    const QString folder = relative.left(slash + 1);
    const QString name = relative.mid(slash + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot in first place is part of the name, not the start of an extension: with "png",
    // "a.b.jpg" becomes "a.b.png" but ".jpg" becomes ".jpg.png".
    const QString base = dot > 0 ? name.left(dot) : name;
    return folder + base + QLatin1Char('.') + extension;
}

} // namespace

bool CPhotoList::IsImageName(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const QString extension = name.mid(dot + 1).toLower();
    for (const char* known : kImageExtensions)
        if (extension == QLatin1String(known))
            return true;
    return false;
}

// Appends to m_photos in whatever order the folder is read; Gather sorts afterwards. below is the
// path under root, empty at the top, and grows by one folder name with each recursion.
void CPhotoList::gatherFolder(const QString& root, const QString& below, bool recursive, const QString& skipFolder)
{
    const QString path = below.isEmpty() ? root : root + QLatin1Char('/') + below;
    // Hidden entries are asked for so that hidden files can be counted in m_passedOver.
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        const QString relative = below.isEmpty() ? name : below + QLatin1Char('/') + name;
        if (entry.isDir()) {
            // Hidden folders, the output folder and links to folders (which
            // may lead back up the tree) are not gone into.
            if (recursive && !name.startsWith(QLatin1Char('.')) && !entry.isSymLink()
                && entry.canonicalFilePath() != skipFolder)
                gatherFolder(root, relative, true, skipFolder);
            // Folders, entered or not, are never counted as passed over.
            continue;
        }
        if (name.startsWith(QLatin1Char('.')) || !IsImageName(name)) {
            ++m_passedOver;
            continue;
        }
        m_photos.push_back(PhotoEntry{path + QLatin1Char('/') + name, relative, {}, {}});
    }
}

bool CPhotoList::Gather(const FillRequest& request, QString* error)
{
    m_photos.clear();
    m_passedOver = 0;
    // Empty when the output folder does not exist yet; no folder found on disk then matches it, so
    // nothing is skipped on its account.
    const QString skipFolder = QFileInfo(request.outDir).canonicalFilePath();
    for (const QString& input : request.inputs) {
        const QFileInfo info(input);
        if (!info.exists()) {
            *error = QStringLiteral("%1: no such file or folder").arg(input);
            return false;
        }
        if (!info.isDir()) {
            // A photo named on the command line is taken whatever its name.
            m_photos.push_back(PhotoEntry{input, info.fileName(), {}, {}});
            continue;
        }
        // Only the entries from here on are sorted, so the INPUTs keep their command-line order
        // among themselves.
        const size_t first = m_photos.size();
        QString root = input;
        // "photos//" becomes "photos", which avoids doubled slashes in the joined paths; a lone
        // "/" stays.
        while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
            root.chop(1);
        gatherFolder(root, QString(), request.recursive, skipFolder);
        // By name, character by character: no locale plays a part, so every
        // machine of a sharded run sees the same order.
        std::sort(m_photos.begin() + std::ptrdiff_t(first), m_photos.end(),
                  [](const PhotoEntry& a, const PhotoEntry& b) { return a.relative < b.relative; });
    }
    if (m_photos.empty()) {
        QStringList named;
        for (const QString& input : request.inputs)
            named << quoted(input);
        *error = QStringLiteral("nothing to fill: no image file in %1%2")
                     .arg(named.join(QStringLiteral(", ")),
                          request.recursive ? QString() : QStringLiteral(" (--recursive also looks in the folders inside)"));
        return false;
    }
    return true;
}

bool CPhotoList::PlanOutputs(const FillRequest& request, QString* error)
{
    QString outDir = request.outDir;
    while (outDir.size() > 1 && outDir.endsWith(QLatin1Char('/')))
        outDir.chop(1);
    // Every input is collected before the first target is checked, so a result that would replace
    // a photo later in the list is caught too.
    QSet<QString> inputs;
    for (const PhotoEntry& photo : m_photos)
        inputs.insert(resolvedPath(photo.input));

    // Maps each resolved target to the index of the photo that claimed it, so the message can name
    // both.
    QHash<QString, int> taken;
    for (int i = 0; i < int(m_photos.size()); ++i) {
        PhotoEntry& photo = m_photos[size_t(i)];
        const QString relative = request.format.isEmpty() ? photo.relative : withExtension(photo.relative, request.format);
        photo.output = outDir + QLatin1Char('/') + relative;
        // Built from the photo's own relative path, so --format does not affect it: "sub/a.jpg"
        // looks for "sub/a.png" in the mask folder.
        if (!request.maskDir.isEmpty())
            photo.mask = request.maskDir + QLatin1Char('/') + withExtension(photo.relative, QStringLiteral("png"));
        const QString target = resolvedPath(photo.output);
        if (inputs.contains(target)) {
            *error = QStringLiteral("the result of %1 would replace the photo %2; choose another --out-dir%3")
                         .arg(photo.input, photo.output,
                              request.format.isEmpty() ? QStringLiteral(" or a --format") : QString());
            return false;
        }
        // With --format png, "a.jpg" and "a.bmp" in one folder both lead to "a.png"; without it,
        // files of the same name from two INPUTs can still meet.
        const auto earlier = taken.constFind(target);
        if (earlier != taken.constEnd()) {
            *error = QStringLiteral("%1 and %2 would both be written to %3; nothing was filled")
                         .arg(m_photos[size_t(*earlier)].input, photo.input, photo.output);
            return false;
        }
        taken.insert(target, i);
    }
    return true;
}

// Runs after PlanOutputs in a folder run, so a clash anywhere in the full list is refused
// whichever shard is asked for. An index past the end leaves the list empty.
void CPhotoList::KeepShard(int index, int count)
{
    if (count <= 1)
        return;
    std::vector<PhotoEntry> kept;
    kept.reserve(m_photos.size() / size_t(count) + 1);
    // index counts from 0: of 7 photos with count 3, index 1 keeps positions 1 and 4. Shards do
    // not overlap as long as each starts from the same sorted list.
    for (size_t i = size_t(index); i < m_photos.size(); i += size_t(count))
        kept.push_back(std::move(m_photos[i]));
    m_photos = std::move(kept);
}
