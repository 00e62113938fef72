// CBufferFillSurface: an IFillSurface over plain buffers that the caller owns.
//
// The image is 24-bit (blue, green, red) with a stride of the caller's; the
// masks are one byte per pixel with strides of their own. Image locks hand
// out a copy with padded rows, as a platform bitmap that converts on lock
// would, so a write lock whose store fails leaves the caller's image as it
// was. Any lock can be told to fail, for tests of the job's failure paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FillJob.h"

class CBufferFillSurface : public IFillSurface
{
public:
    enum Failure : unsigned {
        kNone = 0,
        kFailMasks = 1u << 0,      // LockMasks fails
        kFailImageRead = 1u << 1,  // LockImage for reading fails
        kFailImageWrite = 1u << 2, // LockImage for writing fails
        kFailStore = 1u << 3,      // UnlockImage after writing stores nothing
    };

    CBufferFillSurface(uint8_t* image, std::ptrdiff_t imageStride, int32_t width, int32_t height,
                       const uint8_t* selection, std::ptrdiff_t selectionStride,
                       const uint8_t* sourceMask, std::ptrdiff_t sourceMaskStride);
    CBufferFillSurface(const CBufferFillSurface&) = delete;
    CBufferFillSurface& operator=(const CBufferFillSurface&) = delete;

    void SetFailures(unsigned failures) { m_failures = failures; }

    bool LockMasks(PixelRows& selection, PixelRows& sourceMask) override;
    void UnlockMasks() override;
    bool LockImage(const FillRect& area, bool forWrite, PixelRows& rows) override;
    bool UnlockImage() override;

    // Locks taken and not yet released (0 after a well-behaved job).
    int OpenLocks() const { return (m_masksLocked ? 1 : 0) + (m_imageLocked ? 1 : 0); }
    // Calls that did not match the lock state (unlock without lock, double lock).
    int Misuses() const { return m_misuses; }
    // False once a job has written into the padding of a locked row.
    bool PaddingIntact() const { return m_paddingIntact; }
    int ImageLocks() const { return m_imageLockCount; }
    const FillRect& LastImageArea() const { return m_lastArea; }

private:
    static constexpr uint8_t kPadding = 0xA5;

    uint8_t* m_image;
    std::ptrdiff_t m_imageStride;
    int32_t m_width;
    int32_t m_height;
    const uint8_t* m_selection;
    std::ptrdiff_t m_selectionStride;
    const uint8_t* m_sourceMask;
    std::ptrdiff_t m_sourceMaskStride;

    unsigned m_failures = kNone;
    bool m_masksLocked = false;
    bool m_imageLocked = false;
    bool m_lockedForWrite = false;
    FillRect m_lastArea;
    std::vector<uint8_t> m_scratch;
    std::ptrdiff_t m_scratchStride = 0;
    int m_misuses = 0;
    int m_imageLockCount = 0;
    bool m_paddingIntact = true;
};
