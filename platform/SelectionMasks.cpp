// BuildSelectionMasks: scanline rasterising of the selection polygon.
//
// Each row is sampled at its pixel centres (y + 0.5): the crossings of the
// polygon's edges with that line are sorted, and the pixels whose centres lie
// between the first and second crossing, the third and fourth, and so on, are
// inside (even-odd rule). A rectangle from (x0, y0) to (x1, y1) therefore
// covers columns x0..x1-1 and rows y0..y1-1, the same convention the bounds use.
// The masks are written directly, a row at a time, with no scratch image.
#include "SelectionMasks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <QRect>

#include "CBitmap.h"

namespace {

// Sets the bytes of one mask row that lie inside the polygon (even-odd pairs
// of crossings) to `inside`, clipped to the row.
void fillSpans(uchar* row, int width, const std::vector<double>& crossings, uchar inside)
{
    for (size_t i = 0; i + 1 < crossings.size(); i += 2) {
        // Pixel x is inside when x + 0.5 lies in [left, right).
        const double left = std::ceil(crossings[i] - 0.5);
        const double right = std::ceil(crossings[i + 1] - 0.5);
        const int from = int(std::max(0.0, left));
        const int to = int(std::min(double(width), right));
        if (to > from)
            std::memset(row + from, inside, size_t(to - from));
    }
}

// The crossings of row y's centre line with the closed polygon, sorted.
void rowCrossings(const std::vector<QPoint>& polygon, int y, std::vector<double>& crossings)
{
    crossings.clear();
    const double cy = y + 0.5;
    const size_t n = polygon.size();
    for (size_t i = 0; i < n; ++i) {
        const QPoint a = polygon[i];
        const QPoint b = polygon[(i + 1) % n];
        if (a.y() == b.y())
            continue;
        // Half-open in y so a vertex shared by two edges counts once.
        const bool crosses = (a.y() <= cy && cy < b.y()) || (b.y() <= cy && cy < a.y());
        if (!crosses)
            continue;
        // In double: differences of far-apart int coordinates overflow int.
        const double t = (cy - a.y()) / (double(b.y()) - a.y());
        crossings.push_back(a.x() + t * (double(b.x()) - a.x()));
    }
    std::sort(crossings.begin(), crossings.end());
}

// Locks the whole mask for writing as raw bytes; null Scan0 on failure.
bool lockMask(CBitmap& mask, int width, int height, BitmapData& data)
{
    if (mask.GetWidth() != width || mask.GetHeight() != height)
        return false;
    return mask.LockBits(QRect(0, 0, width, height), ImageLockModeWrite, PixelFormat8bppIndexed, &data) == Status::Ok;
}

} // namespace

void BuildSelectionMasks(const std::vector<QPoint>& polygon, int imageWidth, int imageHeight,
                         int margin, const SourceRectangle* explicitSource,
                         CBitmap& selectionMask, CBitmap& sourceMask, SourceRectangle* sourceRect)
{
    if (polygon.empty() || imageWidth <= 0 || imageHeight <= 0)
        return;

    // Bounds of the vertices, in 64 bits so far-off vertices cannot overflow.
    long long minX = polygon[0].x(), maxX = minX, minY = polygon[0].y(), maxY = minY;
    for (const QPoint& p : polygon) {
        minX = std::min<long long>(minX, p.x());
        maxX = std::max<long long>(maxX, p.x());
        minY = std::min<long long>(minY, p.y());
        maxY = std::max<long long>(maxY, p.y());
    }

    long long rx, ry, rw, rh;
    if (explicitSource) {
        rx = explicitSource->X;
        ry = explicitSource->Y;
        rw = explicitSource->Width;
        rh = explicitSource->Height;
    } else {
        rx = minX - margin;
        ry = minY - margin;
        rw = maxX - minX + 2LL * margin;
        rh = maxY - minY + 2LL * margin;
        if (rx + rw > imageWidth)
            rw = imageWidth - rx;
        if (ry + rh > imageHeight)
            rh = imageHeight - ry;
    }
    auto clamp32 = [](long long v) { return int32_t(std::clamp<long long>(v, INT32_MIN, INT32_MAX)); };
    const SourceRectangle rect{clamp32(rx), clamp32(ry), clamp32(rw), clamp32(rh)};
    if (sourceRect)
        *sourceRect = rect;

    // The source rectangle's pixels within the image (empty when it has no area).
    const long long sx0 = std::max<long long>(rx, 0);
    const long long sy0 = std::max<long long>(ry, 0);
    const long long sx1 = rw > 0 ? std::min<long long>(rx + rw, imageWidth) : sx0;
    const long long sy1 = rh > 0 ? std::min<long long>(ry + rh, imageHeight) : sy0;

    BitmapData selection, source;
    const bool haveSelection = lockMask(selectionMask, imageWidth, imageHeight, selection);
    const bool haveSource = lockMask(sourceMask, imageWidth, imageHeight, source);

    std::vector<double> crossings;
    crossings.reserve(polygon.size());
    for (int y = 0; y < imageHeight; ++y) {
        const bool rowMayHoldPolygon = y >= minY && y < maxY;
        if (rowMayHoldPolygon)
            rowCrossings(polygon, y, crossings);
        else
            crossings.clear();

        if (haveSelection) {
            uchar* row = static_cast<uchar*>(selection.Scan0) + std::ptrdiff_t(y) * selection.Stride;
            std::memset(row, 0, size_t(imageWidth));
            fillSpans(row, imageWidth, crossings, 255);
        }
        if (haveSource) {
            uchar* row = static_cast<uchar*>(source.Scan0) + std::ptrdiff_t(y) * source.Stride;
            std::memset(row, 255, size_t(imageWidth));
            if (y >= sy0 && y < sy1 && sx1 > sx0)
                std::memset(row + sx0, 0, size_t(sx1 - sx0));
            fillSpans(row, imageWidth, crossings, 255);
        }
    }

    if (haveSelection)
        selectionMask.UnlockBits(&selection);
    if (haveSource)
        sourceMask.UnlockBits(&source);
}
