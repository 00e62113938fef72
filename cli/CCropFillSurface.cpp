// CCropFillSurface: crop-sized masks, image locks shifted into the crop.
#include "CCropFillSurface.h"

namespace {

// Lets a caller work on one rectangle of a larger image in coordinates that start at the crop's
// corner. LockMasks hands out both masks together, while LockImage opens one area of the image at
// a time. A flag for each kind of lock refuses a second lock and lets the destructor release what
// is still held.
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

CCropFillSurface::CCropFillSurface(CBitmap& image, const QRect& crop, CBitmap& selectionMask, CBitmap& sourceMask)
    : m_image(image)
    , m_crop(crop)
    , m_selectionMask(selectionMask)
    , m_sourceMask(sourceMask)
{
}

CCropFillSurface::~CCropFillSurface()
{
    UnlockMasks();
    if (m_imageLocked)
        m_image.UnlockBits(&m_imageData);
}

bool CCropFillSurface::LockMasks(PixelRows& selection, PixelRows& sourceMask)
{
    if (m_masksLocked || m_crop.isEmpty())
        return false;
    for (const CBitmap* mask : {&m_selectionMask, &m_sourceMask}) {
        if (mask->GetWidth() != m_crop.width() || mask->GetHeight() != m_crop.height())
            return false;
    }
    const QRect whole(0, 0, m_crop.width(), m_crop.height());
    if (m_selectionMask.LockBits(whole, ImageLockModeRead, PixelFormat8bppIndexed, &m_selectionData) != Status::Ok)
        return false;
    if (m_sourceMask.LockBits(whole, ImageLockModeRead, PixelFormat8bppIndexed, &m_sourceData) != Status::Ok) {
        // m_masksLocked is still false here, so neither UnlockMasks nor the destructor would
        // release this first lock.
        m_selectionMask.UnlockBits(&m_selectionData);
        return false;
    }
    selection = rowsOf(m_selectionData);
    sourceMask = rowsOf(m_sourceData);
    m_masksLocked = true;
    return true;
}

void CCropFillSurface::UnlockMasks()
{
    if (!m_masksLocked)
        return;
    m_selectionMask.UnlockBits(&m_selectionData);
    m_sourceMask.UnlockBits(&m_sourceData);
    m_masksLocked = false;
}

bool CCropFillSurface::LockImage(const FillRect& area, bool forWrite, PixelRows& rows)
{
    if (m_imageLocked)
        return false;
    const QRect inCrop(area.x, area.y, area.width, area.height);
    // QRect::contains is false for a null rectangle, so a 0 x 0 area is refused too.
    if (!QRect(0, 0, m_crop.width(), m_crop.height()).contains(inCrop))
        return false;
    const int mode = forWrite ? (ImageLockModeRead | ImageLockModeWrite) : ImageLockModeRead;
    // With the crop at (100, 50), an area at (10, 5) locks the image from (110, 55).
    if (m_image.LockBits(inCrop.translated(m_crop.topLeft()), mode, PixelFormat24bppRGB, &m_imageData) != Status::Ok)
        return false;
    rows = rowsOf(m_imageData);
    m_imageLocked = true;
    return true;
}

bool CCropFillSurface::UnlockImage()
{
    if (!m_imageLocked)
        return false;
    // Cleared first, so a failed unlock is reported once and not tried again by the destructor.
    m_imageLocked = false;
    return m_image.UnlockBits(&m_imageData) == Status::Ok;
}
