// Helpers the fill methods share for reading an IFillSurface: guards that
// release its locks on every way out, checks of the rows it hands out, and
// the box that the targets and the allowed sources of a job occupy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FillJob.h"

// Unlocks whatever a job still holds when it leaves a step early, also
// when an allocation fails halfway.
class MaskLock
{
public:
    explicit MaskLock(IFillSurface& surface) : m_surface(surface) {}
    ~MaskLock() { Release(); }
    MaskLock(const MaskLock&) = delete;
    MaskLock& operator=(const MaskLock&) = delete;
    void Hold() { m_held = true; }
    void Release()
    {
        if (m_held) {
            m_held = false;
            m_surface.UnlockMasks();
        }
    }

private:
    IFillSurface& m_surface;
    bool m_held = false;
};

class ImageLock
{
public:
    explicit ImageLock(IFillSurface& surface) : m_surface(surface) {}
    ~ImageLock() { Release(); }
    ImageLock(const ImageLock&) = delete;
    ImageLock& operator=(const ImageLock&) = delete;
    void Hold() { m_held = true; }
    bool Release()
    {
        if (!m_held)
            return false;
        m_held = false;
        return m_surface.UnlockImage();
    }

private:
    IFillSurface& m_surface;
    bool m_held = false;
};

// Whether rows can be read as width x height pixels of bytesPerPixel bytes.
bool UsableRows(const PixelRows& rows, int32_t width, int32_t height, int32_t bytesPerPixel);

inline const uint8_t* RowAt(const PixelRows& rows, int32_t r) { return rows.scan0 + r * rows.stride; }

// Where a job's targets and allowed sources lie in the image, and how many
// there are. The box is empty (right < left) when there are neither.
struct MaskBox
{
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = -1;
    int32_t bottom = -1;
    int64_t targets = 0;
    int64_t sources = 0;

    // The box grown by margin on every side, clipped to a width x height image.
    FillRect Grown(int64_t margin, int32_t width, int32_t height) const;
};

// Scans both masks (selection nonzero: target; source mask other than 255:
// allowed) of a width x height image.
MaskBox ScanMasks(const PixelRows& selection, const PixelRows& sourceMask, int32_t width, int32_t height);
