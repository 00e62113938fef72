// CBmpSaveAhead: the rows outside the band on a thread, then the band and
// the commit.
#include "CBmpSaveAhead.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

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

CBmpSaveAhead::CBmpSaveAhead(const QString& path, int top, int bottom)
    : m_file(path)
    , m_top(top)
    , m_bottom(bottom)
{
}

std::unique_ptr<CBmpSaveAhead> CBmpSaveAhead::Begin(const CBitmap& bitmap, const QString& path, int top, int bottom)
{
    QImage picture = bitmap.ToImage();
    if (path.isEmpty() || !CanWriteBmp24(picture) || top < 0 || bottom > picture.height() || top > bottom)
        return nullptr;
    const QFileInfo target(path);
    if (!holdsUnnamedFiles(target.absolutePath()))
        return nullptr;
    std::unique_ptr<CBmpSaveAhead> save(new CBmpSaveAhead(path, top, bottom));
    save->m_file.setDirectWriteFallback(false);
    if (!save->m_file.open(QIODevice::WriteOnly))
        return nullptr;
    save->m_size = picture.size();
    save->m_format = picture.format();
    save->m_picture = std::move(picture);
    CBmpSaveAhead* self = save.get();
    try {
        save->m_thread = std::thread([self] {
            try {
                const int height = self->m_picture.height();
                self->m_written = WriteBmp24Header(self->m_picture, self->m_file)
                    && WriteBmp24Rows(self->m_picture, 0, self->m_top, self->m_file)
                    && WriteBmp24Rows(self->m_picture, self->m_bottom, height, self->m_file) && self->m_file.flush();
                // The disk may take these rows now; the commit waits for them.
                if (self->m_written)
                    sync_file_range(self->m_file.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
            } catch (const std::bad_alloc&) {
                self->m_written = false;
            }
            self->m_picture = QImage();
        });
    } catch (const std::system_error&) {
        return nullptr;   // no thread: the file is dropped, the save comes later
    }
    return save;
}

CBmpSaveAhead::~CBmpSaveAhead()
{
    ReleasePicture();
    // A file not committed has no name; dropping it leaves nothing behind.
    m_file.cancelWriting();
}

void CBmpSaveAhead::ReleasePicture()
{
    if (m_thread.joinable())
        m_thread.join();
}

Status CBmpSaveAhead::Finish(const CBitmap& bitmap)
{
    ReleasePicture();
    const QImage picture = bitmap.ToImage();
    const bool written = m_written && picture.size() == m_size && picture.format() == m_format
        && WriteBmp24Rows(picture, m_top, m_bottom, m_file);
    if (!written) {
        m_file.cancelWriting();
        m_file.commit();
        return Status::GenericError;
    }
    return m_file.commit() ? Status::Ok : Status::GenericError;
}
