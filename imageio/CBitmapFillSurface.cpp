// CBitmapFillSurface: IFillSurface over CBitmap locks.
#include "CBitmapFillSurface.h"

namespace {

// Copies the pointer and the measures, not the pixels, so the rows can be used only while the lock
// that filled data lasts.
PixelRows rowsOf(const BitmapData& data)
{
    PixelRows rows;
    rows.scan0 = static_cast<uint8_t*>(data.Scan0);
    rows.stride = data.Stride;
    rows.width = data.Width;
    rows.height = data.Height;
    return rows;
}

} // namespace

CBitmapFillSurface::CBitmapFillSurface(CBitmap* image, CBitmap* selectionMask, CBitmap* sourceMask,
                                       const QRect& imageArea)
    : m_image(image)
    , m_selectionMask(selectionMask)
    , m_sourceMask(sourceMask)
    , m_imageArea(imageArea)
{
}

CBitmapFillSurface::~CBitmapFillSurface()
{
    // A job that ends without unlocking must not leave the bitmaps locked.
    if (m_masksLocked)
        UnlockMasks();
    if (m_imageLocked)
        m_image->UnlockBits(&m_imageData);
}

bool CBitmapFillSurface::LockMasks(PixelRows& selection, PixelRows& sourceMask)
{
    // A second lock is refused because it would overwrite the BitmapData that unlocking the first
    // one needs.
    if (m_masksLocked || !m_selectionMask || !m_sourceMask)
        return false;
    const int width = m_selectionMask->GetWidth();
    const int height = m_selectionMask->GetHeight();
    if (m_sourceMask->GetWidth() != width || m_sourceMask->GetHeight() != height)
        return false;
    // Without an image the masks need only match each other; LockImage then fails by itself.
    if (m_image) {
        const QRect whole(0, 0, m_image->GetWidth(), m_image->GetHeight());
        const QRect covered = m_imageArea.isEmpty() ? whole : m_imageArea;
        // An area of 100 x 80 at (20, 10) needs masks of exactly 100 x 80 and an image of at least
        // 120 x 90.
        if (covered.width() != width || covered.height() != height || !whole.contains(covered))
            return false;
    }

    const QRect whole(0, 0, width, height);
    if (m_selectionMask->LockBits(whole, ImageLockModeRead, PixelFormat8bppIndexed, &m_selectionData) != Status::Ok)
        return false;
    if (m_sourceMask->LockBits(whole, ImageLockModeRead, PixelFormat8bppIndexed, &m_sourceData) != Status::Ok) {
        // m_masksLocked is still false here, so neither UnlockMasks nor the destructor would
        // release this first lock.
        m_selectionMask->UnlockBits(&m_selectionData);
        return false;
    }
    selection = rowsOf(m_selectionData);
    sourceMask = rowsOf(m_sourceData);
    m_masksLocked = true;
    return true;
}

void CBitmapFillSurface::UnlockMasks()
{
    if (!m_masksLocked)
        return;
    m_selectionMask->UnlockBits(&m_selectionData);
    m_sourceMask->UnlockBits(&m_sourceData);
    m_masksLocked = false;
}

bool CBitmapFillSurface::LockImage(const FillRect& area, bool forWrite, PixelRows& rows)
{
    if (m_imageLocked || !m_image)
        return false;
    QRect rect(area.x, area.y, area.width, area.height);
    if (!m_imageArea.isEmpty()) {
        // Tested before the shift, in the part's own coordinates, which start at (0, 0).
        if (!QRect(QPoint(0, 0), m_imageArea.size()).contains(rect))
            return false;
        // With the part's corner at (20, 10), a request at (5, 5) locks the image at (25, 15).
        rect.translate(m_imageArea.topLeft());
    }
    // Comes after the shift, so the callback gets image coordinates, and before the lock, so other
    // readers can finish first.
    if (forWrite && m_beforeWrite)
        m_beforeWrite(rect);
    const int mode = forWrite ? (ImageLockModeRead | ImageLockModeWrite) : ImageLockModeRead;
    if (m_image->LockBits(rect, mode, PixelFormat24bppRGB, &m_imageData) != Status::Ok)
        return false;
    rows = rowsOf(m_imageData);
    m_imageLocked = true;
    return true;
}

bool CBitmapFillSurface::UnlockImage()
{
    if (!m_imageLocked)
        return false;
    // Cleared before the result is known, so the destructor does not unlock again after a failed
    // unlock.
    m_imageLocked = false;
    return m_image->UnlockBits(&m_imageData) == Status::Ok;
}
