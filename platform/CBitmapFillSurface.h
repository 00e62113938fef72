// The fill job's surface over three bitmaps: the image and the two masks.
#pragma once

#include "CBitmap.h"
#include "FillJob.h"

// Locks go straight to the bitmaps, so the job holds them only between its
// Lock and Unlock calls. A missing bitmap, or masks whose size differs from
// each other or from the image, make the locks fail (the job then leaves the
// image alone) rather than let the job read past a mask's rows.
class CBitmapFillSurface : public IFillSurface
{
public:
    CBitmapFillSurface(CBitmap* image, CBitmap* selectionMask, CBitmap* sourceMask);
    ~CBitmapFillSurface() override;
    CBitmapFillSurface(const CBitmapFillSurface&) = delete;
    CBitmapFillSurface& operator=(const CBitmapFillSurface&) = delete;

    bool LockMasks(PixelRows& selection, PixelRows& sourceMask) override;
    void UnlockMasks() override;
    bool LockImage(const FillRect& area, bool forWrite, PixelRows& rows) override;
    bool UnlockImage() override;

private:
    CBitmap* m_image;
    CBitmap* m_selectionMask;
    CBitmap* m_sourceMask;
    BitmapData m_selectionData;
    BitmapData m_sourceData;
    BitmapData m_imageData;
    bool m_masksLocked = false;
    bool m_imageLocked = false;
};
