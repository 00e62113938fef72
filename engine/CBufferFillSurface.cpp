// CBufferFillSurface: locks over caller-owned buffers.
#include "CBufferFillSurface.h"

#include <cstring>

// Hands the fill job rows over plain memory and keeps count of how it uses its locks. Masks are
// given out in place, while LockImage copies the requested area into m_scratch and UnlockImage
// copies it back after a write lock. The area, stride and write flag saved by LockImage drive that
// unlock, so one image lock can be held at a time. Mask and image locks are tracked apart and may
// overlap.
CBufferFillSurface::CBufferFillSurface(uint8_t* image, std::ptrdiff_t imageStride, int32_t width,
                                       int32_t height, const uint8_t* selection,
                                       std::ptrdiff_t selectionStride, const uint8_t* sourceMask,
                                       std::ptrdiff_t sourceMaskStride)
    : m_image(image), m_imageStride(imageStride), m_width(width), m_height(height),
      m_selection(selection), m_selectionStride(selectionStride), m_sourceMask(sourceMask),
      m_sourceMaskStride(sourceMaskStride)
{
}

bool CBufferFillSurface::LockMasks(PixelRows& selection, PixelRows& sourceMask)
{
    // A second lock is refused and counted, and the first one stays held.
    if (m_masksLocked) {
        ++m_misuses;
        return false;
    }
    if ((m_failures & kFailMasks) != 0 || m_selection == nullptr || m_sourceMask == nullptr)
        return false;
    // The job only reads the masks; the rows are handed out as they are.
    selection = PixelRows{const_cast<uint8_t*>(m_selection), m_selectionStride, m_width, m_height};
    sourceMask = PixelRows{const_cast<uint8_t*>(m_sourceMask), m_sourceMaskStride, m_width, m_height};
    m_masksLocked = true;
    return true;
}

void CBufferFillSurface::UnlockMasks()
{
    if (!m_masksLocked)
        ++m_misuses;
    m_masksLocked = false;
}

bool CBufferFillSurface::LockImage(const FillRect& area, bool forWrite, PixelRows& rows)
{
    if (m_imageLocked) {
        ++m_misuses;
        return false;
    }
    // Subtracting the size keeps x + width from overflowing: in an image 10 wide, an area 4 wide
    // may start at x = 6 but not 7.
    if (m_image == nullptr || area.width <= 0 || area.height <= 0 || area.x < 0 || area.y < 0
        || area.x > m_width - area.width || area.y > m_height - area.height)
        return false;
    if ((m_failures & (forWrite ? kFailImageWrite : kFailImageRead)) != 0)
        return false;

    // Rows padded to a multiple of 4 plus 4 more bytes, filled with a marker
    // so that UnlockImage can tell whether anything wrote past a row's end.
    const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(area.width) * 3;
    // A width of 5 gives 15 bytes, rounded to 16, plus 4: stride 20 with 5 marker bytes.
    m_scratchStride = ((rowBytes + 3) / 4) * 4 + 4;
    m_scratch.assign(static_cast<std::size_t>(m_scratchStride) * area.height, kPadding);
    for (int32_t r = 0; r < area.height; ++r)
        std::memcpy(&m_scratch[static_cast<std::size_t>(r * m_scratchStride)],
                    m_image + (area.y + r) * m_imageStride + area.x * 3, static_cast<std::size_t>(rowBytes));

    rows = PixelRows{m_scratch.data(), m_scratchStride, area.width, area.height};
    m_imageLocked = true;
    m_lockedForWrite = forWrite;
    m_lastArea = area;
    ++m_imageLockCount;
    return true;
}

bool CBufferFillSurface::UnlockImage()
{
    if (!m_imageLocked) {
        ++m_misuses;
        return false;
    }
    // Released before the store is tried, so a failed store still leaves no open lock.
    m_imageLocked = false;
    const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(m_lastArea.width) * 3;
    // Read locks are checked too, and the flag is never set back to true.
    for (int32_t r = 0; r < m_lastArea.height; ++r)
        for (std::ptrdiff_t i = rowBytes; i < m_scratchStride; ++i)
            if (m_scratch[static_cast<std::size_t>(r * m_scratchStride + i)] != kPadding)
                m_paddingIntact = false;
    if (!m_lockedForWrite)
        return true;
    if ((m_failures & kFailStore) != 0)
        return false;
    // Only pixel bytes are copied, so the markers never reach the caller's image.
    for (int32_t r = 0; r < m_lastArea.height; ++r)
        std::memcpy(m_image + (m_lastArea.y + r) * m_imageStride + m_lastArea.x * 3,
                    &m_scratch[static_cast<std::size_t>(r * m_scratchStride)], static_cast<std::size_t>(rowBytes));
    return true;
}
