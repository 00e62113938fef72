// Turns a selection polygon (image pixels) into the two masks a fill job reads.
#pragma once

#include <cstdint>
#include <vector>

#include <QPoint>
#include <QRect>

class CBitmap;
struct MaskPlane;

struct SourceRectangle
{
    int32_t X = 0;
    int32_t Y = 0;
    int32_t Width = 0;
    int32_t Height = 0;
};

// The source rectangle of a selection whose bounds are x, y, width, height:
// the bounds grown by margin on every side, the right and bottom edges then
// clamped to the image's, the left and top not. Values beyond 32 bits are
// clamped.
SourceRectangle GrowSourceRect(int x, int y, int width, int height, int margin, int imageWidth, int imageHeight);

// Fills selectionMask with 255 inside the polygon (even-odd rule) and 0
// elsewhere; sets *sourceRect to the polygon's bounds grown by margin (right
// and bottom edges clamped to the image, left and top not), or, when
// explicitSource is given, to that rectangle unchanged; then fills sourceMask
// with 0 inside the source rectangle and outside the polygon, 255 elsewhere.
// A rectangle from (x0, y0) to (x1, y1) covers columns x0..x1-1, rows y0..y1-1:
// a pixel is inside when its centre is. Both masks are 8-bit bitmaps of the
// image's size and every byte of each is rewritten; a mask of another size
// cannot be locked whole and is left as it was (*sourceRect is still set).
// Results beyond 32 bits (vertices near the int range's ends) are clamped.
void BuildSelectionMasks(const std::vector<QPoint>& polygon, int imageWidth, int imageHeight,
                         int margin, const SourceRectangle* explicitSource,
                         CBitmap& selectionMask, CBitmap& sourceMask, SourceRectangle* sourceRect);

// The smallest rectangle holding every vertex (right and bottom edges on the
// extreme vertices), its corners held within +-2^30; empty for no vertex.
QRect PolygonBounds(const std::vector<QPoint>& polygon);

// Sets every pixel of the polygon (even-odd rule, the same pixels as the
// selection mask above) to value in the plane, which holds the image pixels
// at its origin; pixels outside the plane are skipped. Returns the image
// pixels it wrote.
QRect ApplyPolygon(const std::vector<QPoint>& polygon, const MaskPlane& plane, uint8_t value);
