// The fill job's surface over one part of a large image.
//
// A job only ever reaches the box of its targets and sources grown by a few
// pixels, so velmora-fill builds its masks for that part alone (the crop) and
// shows the job a smaller image: mask rows come from crop-sized masks, and an
// image area asked for in crop coordinates is locked at the same place
// shifted by the crop's corner. Full-size masks of a 12-megapixel photo
// would cost more than the photo's own pixels in lock copies alone.
#pragma once

#include <QRect>

#include "CBitmap.h"
#include "FillJob.h"

class CCropFillSurface : public IFillSurface
{
public:
    // The masks have the crop's size; crop lies within the image.
    CCropFillSurface(CBitmap& image, const QRect& crop, CBitmap& selectionMask, CBitmap& sourceMask);
    ~CCropFillSurface() override;
    CCropFillSurface(const CCropFillSurface&) = delete;
    CCropFillSurface& operator=(const CCropFillSurface&) = delete;

    bool LockMasks(PixelRows& selection, PixelRows& sourceMask) override;
    void UnlockMasks() override;
    bool LockImage(const FillRect& area, bool forWrite, PixelRows& rows) override;
    bool UnlockImage() override;

private:
    CBitmap& m_image;
    QRect m_crop;
    CBitmap& m_selectionMask;
    CBitmap& m_sourceMask;
    BitmapData m_selectionData;
    BitmapData m_sourceData;
    BitmapData m_imageData;
    bool m_masksLocked = false;
    bool m_imageLocked = false;
};
