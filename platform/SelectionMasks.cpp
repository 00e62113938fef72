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
#include <cstring>

#include <QRect>

#include "CBitmap.h"
#include "MaskPlane.h"

namespace {

// Sets the bytes of one mask row between pairs of crossings (even-odd rule)
// to `inside`, clipped to the row. Each crossing is given as the first pixel
// whose centre lies at or right of it.
void fillSpans(uchar* row, int width, const std::vector<long long>& firstPixels, uchar inside)
{
    for (size_t i = 0; i + 1 < firstPixels.size(); i += 2) {
        const long long from = std::max<long long>(0, firstPixels[i]);
        const long long to = std::min<long long>(width, firstPixels[i + 1]);
        if (to > from)
            std::memset(row + from, inside, size_t(to - from));
    }
}

// A non-horizontal edge, from its upper to its lower end.
struct Edge
{
    long long x0, y0; // upper end
    long long dx, dy; // to the lower end; dy > 0
};

__int128 floorDivide(__int128 numerator, __int128 denominator)
{
    __int128 quotient = numerator / denominator;
    if ((numerator % denominator != 0) && ((numerator < 0) != (denominator < 0)))
        --quotient;
    return quotient;
}

// Edges sorted by their upper end, handed to the scanline as it reaches them.
// Crossings are computed exactly in integers: a crossing that falls exactly
// on a pixel centre must land on the same side every time, whatever the
// edge's slope, or the masks would disagree with the bounds' convention.
class EdgeTable
{
public:
    explicit EdgeTable(const std::vector<QPoint>& polygon)
    {
        const size_t n = polygon.size();
        for (size_t i = 0; i < n; ++i) {
            QPoint a = polygon[i];
            QPoint b = polygon[(i + 1) % n];
            if (a.y() == b.y())
                continue;
            if (a.y() > b.y())
                std::swap(a, b);
            m_edges.push_back(Edge{a.x(), a.y(), (long long)b.x() - a.x(), (long long)b.y() - a.y()});
        }
        std::sort(m_edges.begin(), m_edges.end(), [](const Edge& l, const Edge& r) { return l.y0 < r.y0; });
    }

    // For row y, the first pixel right of each crossing of the row's centre
    // line (y + 0.5) with the polygon, sorted. Rows must come in increasing
    // order. An edge covers the centres in [y0, y0 + dy), half-open, so a
    // vertex shared by two edges counts once.
    void crossings(int y, std::vector<long long>& out)
    {
        while (m_next < m_edges.size() && m_edges[m_next].y0 <= y)
            m_active.push_back(&m_edges[m_next++]);
        out.clear();
        size_t kept = 0;
        for (const Edge* edge : m_active) {
            if (edge->y0 + edge->dy <= y)
                continue;
            m_active[kept++] = edge;
            // Crossing c = x0 + (y + 0.5 - y0) * dx / dy; the first pixel at or
            // right of it is ceil(c - 0.5) = ceil((2 x0 dy + (2 (y - y0) + 1) dx - dy) / (2 dy)).
            const __int128 twiceDy = __int128(2) * edge->dy;
            const __int128 numerator = twiceDy * edge->x0 + (__int128(2) * (y - edge->y0) + 1) * edge->dx - edge->dy;
            out.push_back((long long)-floorDivide(-numerator, twiceDy));
        }
        m_active.resize(kept);
        std::sort(out.begin(), out.end());
    }

private:
    std::vector<Edge> m_edges;
    std::vector<const Edge*> m_active;
    size_t m_next = 0;
};

// Locks the whole mask for writing as raw bytes; false when it cannot.
bool lockMask(CBitmap& mask, int width, int height, BitmapData& data)
{
    if (mask.GetWidth() != width || mask.GetHeight() != height)
        return false;
    return mask.LockBits(QRect(0, 0, width, height), ImageLockModeWrite, PixelFormat8bppIndexed, &data) == Status::Ok;
}

// A rectangle in 64 bits, so that growing far-off bounds cannot overflow.
struct WideRect
{
    long long x, y, w, h;
};

WideRect grow(WideRect r, long long margin, int imageWidth, int imageHeight)
{
    r = WideRect{r.x - margin, r.y - margin, r.w + 2 * margin, r.h + 2 * margin};
    if (r.x + r.w > imageWidth)
        r.w = imageWidth - r.x;
    if (r.y + r.h > imageHeight)
        r.h = imageHeight - r.y;
    return r;
}

struct VertexBounds
{
    long long minX, maxX, minY, maxY;
};

// The extreme vertices of a polygon that has at least one.
VertexBounds vertexBounds(const std::vector<QPoint>& polygon)
{
    VertexBounds b{polygon[0].x(), polygon[0].x(), polygon[0].y(), polygon[0].y()};
    for (const QPoint& p : polygon) {
        b.minX = std::min<long long>(b.minX, p.x());
        b.maxX = std::max<long long>(b.maxX, p.x());
        b.minY = std::min<long long>(b.minY, p.y());
        b.maxY = std::max<long long>(b.maxY, p.y());
    }
    return b;
}

SourceRectangle narrow(const WideRect& r)
{
    auto clamp32 = [](long long v) { return int32_t(std::clamp<long long>(v, INT32_MIN, INT32_MAX)); };
    return SourceRectangle{clamp32(r.x), clamp32(r.y), clamp32(r.w), clamp32(r.h)};
}

} // namespace

SourceRectangle GrowSourceRect(int x, int y, int width, int height, int margin, int imageWidth, int imageHeight)
{
    return narrow(grow(WideRect{x, y, width, height}, margin, imageWidth, imageHeight));
}

void BuildSelectionMasks(const std::vector<QPoint>& polygon, int imageWidth, int imageHeight,
                         int margin, const SourceRectangle* explicitSource,
                         CBitmap& selectionMask, CBitmap& sourceMask, SourceRectangle* sourceRect)
{
    if (polygon.empty() || imageWidth <= 0 || imageHeight <= 0)
        return;

    // Bounds of the vertices, in 64 bits so far-off vertices cannot overflow.
    const VertexBounds v = vertexBounds(polygon);
    const long long minX = v.minX, maxX = v.maxX, minY = v.minY, maxY = v.maxY;

    const WideRect wide = explicitSource
        ? WideRect{explicitSource->X, explicitSource->Y, explicitSource->Width, explicitSource->Height}
        : grow(WideRect{minX, minY, maxX - minX, maxY - minY}, margin, imageWidth, imageHeight);
    const long long rx = wide.x, ry = wide.y, rw = wide.w, rh = wide.h;
    if (sourceRect)
        *sourceRect = narrow(wide);

    // The source rectangle's pixels within the image (empty when it has no area).
    const long long sx0 = std::max<long long>(rx, 0);
    const long long sy0 = std::max<long long>(ry, 0);
    const long long sx1 = rw > 0 ? std::min<long long>(rx + rw, imageWidth) : sx0;
    const long long sy1 = rh > 0 ? std::min<long long>(ry + rh, imageHeight) : sy0;

    BitmapData selection, source;
    const bool haveSelection = lockMask(selectionMask, imageWidth, imageHeight, selection);
    const bool haveSource = lockMask(sourceMask, imageWidth, imageHeight, source);

    EdgeTable edges(polygon);
    std::vector<long long> crossings;
    crossings.reserve(polygon.size());
    for (int y = 0; y < imageHeight; ++y) {
        edges.crossings(y, crossings);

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

QRect ApplyPolygon(const std::vector<QPoint>& polygon, const MaskPlane& plane, uint8_t value)
{
    if (polygon.size() < 3 || plane.bits == nullptr || plane.width <= 0 || plane.height <= 0)
        return QRect();
    const VertexBounds v = vertexBounds(polygon);
    const long long minY = v.minY, maxY = v.maxY;
    const int top = int(std::max<long long>(minY, plane.origin.y()));
    const int bottom = int(std::min<long long>(maxY, (long long)plane.origin.y() + plane.height));
    EdgeTable edges(polygon);
    std::vector<long long> crossings;
    crossings.reserve(polygon.size());
    // Each crossing relative to the plane's first column.
    QRect written;
    for (int y = top; y < bottom; ++y) {
        edges.crossings(y, crossings);
        if (crossings.size() < 2)
            continue;
        for (long long& c : crossings)
            c -= plane.origin.x();
        fillSpans(plane.row(y - plane.origin.y()), plane.width, crossings, value);
        for (size_t i = 0; i + 1 < crossings.size(); i += 2) {
            const long long from = std::max<long long>(0, crossings[i]);
            const long long to = std::min<long long>(plane.width, crossings[i + 1]);
            if (to > from)
                written |= QRect(int(from) + plane.origin.x(), y, int(to - from), 1);
        }
    }
    return written;
}

QRect PolygonBounds(const std::vector<QPoint>& polygon)
{
    if (polygon.empty())
        return QRect();
    const VertexBounds v = vertexBounds(polygon);
    const auto clamp = [](long long value) { return int(std::clamp<long long>(value, -(1LL << 30), 1LL << 30)); };
    return QRect(QPoint(clamp(v.minX), clamp(v.minY)), QPoint(clamp(v.maxX), clamp(v.maxY)));
}
