// CBmpSaveAhead: the whole file on a thread, then what changed and the
// commit.
#include "CBmpSaveAhead.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include <QFile>
#include <QFileInfo>

#include "BmpWriter.h"

namespace {

// Whether the folder takes a file with no name (O_TMPFILE), as QSaveFile
// makes its temporary file where it can.
bool holdsUnnamedFiles(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

CBmpSaveAhead::CBmpSaveAhead(const QString& path)
    : m_file(path)
{
}

std::unique_ptr<CBmpSaveAhead> CBmpSaveAhead::Begin(const CBitmap& bitmap, const QString& path)
{
    QImage picture = bitmap.ToImage();
    if (path.isEmpty() || !CanWriteBmp24(picture))
        return nullptr;
    const QFileInfo target(path);
    if (!holdsUnnamedFiles(target.absolutePath()))
        return nullptr;
    std::unique_ptr<CBmpSaveAhead> save(new CBmpSaveAhead(path));
    save->m_file.setDirectWriteFallback(false);
    if (!save->m_file.open(QIODevice::WriteOnly))
        return nullptr;
    save->m_size = picture.size();
    save->m_format = picture.format();
    save->m_picture = std::move(picture);
    save->m_releasedSeen = save->m_released.get_future();
    CBmpSaveAhead* self = save.get();
    try {
        save->m_thread = std::thread([self] {
            try {
                self->m_written = WriteBmp24(self->m_picture, self->m_file) && self->m_file.flush();
            } catch (const std::bad_alloc&) {
                self->m_written = false;
            }
            self->m_picture = QImage();
            self->m_released.set_value();
            // The file's blocks and size reach the disk now, so the commit's
            // own flush has only the changed area left to write.
            if (self->m_written)
                self->m_written = fdatasync(self->m_file.handle()) == 0;
        });
    } catch (const std::system_error&) {
        return nullptr;   // no thread: the file is dropped, the save comes later
    }
    return save;
}

CBmpSaveAhead::~CBmpSaveAhead()
{
    join();
    // A file not committed has no name; dropping it leaves nothing behind.
    m_file.cancelWriting();
}

void CBmpSaveAhead::ReleasePicture()
{
    if (m_releasedSeen.valid())
        m_releasedSeen.wait();
}

void CBmpSaveAhead::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

Status CBmpSaveAhead::Finish(const CBitmap& bitmap, const QRect& changed)
{
    join();
    const QImage picture = bitmap.ToImage();
    const bool written = m_written && picture.size() == m_size && picture.format() == m_format
        && (changed.isEmpty() || WriteBmp24Rows(picture, changed.top(), changed.bottom() + 1, m_file));
    if (!written) {
        m_file.cancelWriting();
        m_file.commit();
        return Status::GenericError;
    }
    return m_file.commit() ? Status::Ok : Status::GenericError;
}
