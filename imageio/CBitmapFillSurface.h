// The fill job's surface over three bitmaps: the image and the two masks.
#pragma once

#include <functional>

#include <QRect>

#include "CBitmap.h"
#include "FillJob.h"

// Locks go straight to the bitmaps, so the job holds them only between its
// Lock and Unlock calls. A missing bitmap, or masks whose size differs from
// each other or from the image, make the locks fail (the job then leaves the
// image alone) rather than let the job read past a mask's rows.
//
// The masks may also cover only a part of a large image (imageArea): the job
// then sees that part as its whole image, and image areas it asks for are
// locked shifted by the part's corner. A job never reaches farther than a few
// pixels beyond its targets and sources, so masks of that part alone spare a
// 12-megapixel photo two full-size masks and their lock copies.
class CBitmapFillSurface : public IFillSurface
{
public:
    // imageArea empty: the masks cover the whole image and have its size.
    CBitmapFillSurface(CBitmap* image, CBitmap* selectionMask, CBitmap* sourceMask,
                       const QRect& imageArea = QRect());
    ~CBitmapFillSurface() override;
    CBitmapFillSurface(const CBitmapFillSurface&) = delete;
    CBitmapFillSurface& operator=(const CBitmapFillSurface&) = delete;

    // Called with the image area before each lock for writing (the job may
    // change that area): whoever still reads the image may finish first.
    void SetBeforeImageWrite(std::function<void(const QRect&)> beforeWrite) { m_beforeWrite = std::move(beforeWrite); }

    bool LockMasks(PixelRows& selection, PixelRows& sourceMask) override;
    void UnlockMasks() override;
    bool LockImage(const FillRect& area, bool forWrite, PixelRows& rows) override;
    bool UnlockImage() override;

private:
    CBitmap* m_image;
    CBitmap* m_selectionMask;
    CBitmap* m_sourceMask;
    QRect m_imageArea;
    BitmapData m_selectionData;
    BitmapData m_sourceData;
    BitmapData m_imageData;
    bool m_masksLocked = false;
    bool m_imageLocked = false;
    std::function<void(const QRect&)> m_beforeWrite;
};
