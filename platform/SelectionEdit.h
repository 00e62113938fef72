// The edits the selection tools make to a selection mask (one byte a pixel,
// 255 selected, 0 not): round brush strokes, growing and shrinking by an
// exact Euclidean distance, the bounds of what is selected, and the source
// mask that follows from a selection and its source rectangle.
//
// Everything works on plain rows of bytes, so the document can hand in a
// locked part of a bitmap and the tests can hand in a vector.
#pragma once

#include <cstdint>

#include <QImage>
#include <QPoint>
#include <QRect>

#include "MaskPlane.h"

struct SourceRectangle;


// A round brush of `diameter` pixels (at least 1) whose centre moves from
// the pixel `from` to the pixel `to`: it covers every pixel whose centre lies
// within diameter / 2 of the segment between the two brush centres, so a
// stroke is one continuous band however far apart its ends are. A brush of
// odd diameter is centred on its pixel's centre, one of even diameter on the
// pixel's top-left corner, so that a brush of d pixels covers d pixels across.
namespace BrushStroke
{
// The image pixels the stroke may touch, clipped to imageSize; empty when
// none lies inside the image.
QRect Bounds(QPoint from, QPoint to, int diameter, QSize imageSize);
// Whether the stroke covers image pixel (x, y); exact, in integers.
bool Covers(QPoint from, QPoint to, int diameter, int x, int y);
// Sets every covered pixel of the plane to value; returns the image pixels
// it wrote (within the plane).
QRect Paint(const MaskPlane& plane, QPoint from, QPoint to, int diameter, uint8_t value);
} // namespace BrushStroke

// The smallest rectangle (image pixels) holding every nonzero byte of the
// plane, offset by its origin; empty when no byte is set.
QRect SelectedBounds(const MaskPlane& plane);

// Grows the selection by `distance` pixels: every pixel whose centre lies
// within that Euclidean distance of a selected pixel's centre becomes
// selected (255). The plane must hold every selected pixel; nothing grows
// past its edges, so a plane of the selection's bounds grown by the
// distance, cut to the image, grows exactly as the whole image would.
// Returns the rectangle that may have changed.
QRect GrowSelection(const MaskPlane& plane, int distance);
// Shrinks the selection by `distance` pixels: a selected pixel stays
// selected only when no unselected pixel of the plane lies within that
// distance; the others become 0. What lies beyond the plane does not count
// as unselected, so a selection that runs off the picture keeps its border
// there; a plane of the selection's bounds grown by one pixel, cut to the
// image, shrinks exactly as the whole image would. Returns the rectangle
// that may have changed.
QRect ShrinkSelection(const MaskPlane& plane, int distance);

// The magic wand: sets to 255, in `out` (a plane of the picture's size), the
// area joined to `seed` through side-by-side neighbours whose colour differs
// from the seed's by at most `tolerance` (0 to 255) in each of red, green and
// blue. Returns its bounds; empty when the seed lies outside the picture.
QRect FloodSelect(const QImage& picture, QPoint seed, int tolerance, const MaskPlane& out);

// Writes the source mask that a selection and its source rectangle give: 0
// inside the rectangle where the selection is 0, 255 everywhere else. Both
// planes are the whole image.
void BuildSourceMask(const MaskPlane& selection, const SourceRectangle& sourceRect, const MaskPlane& source);
