// Slow computations of what a selection holds, written apart from the code
// under test: polygons by ray casting, brush strokes by the distance to the
// segment, the magic wand's area breadth first. The selection tests of several areas hold the real thing
// against these.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <QImage>
#include <QPoint>
#include <QPointF>

namespace selectionref
{
// Pixel-centre ray casting: a pixel is inside when an odd number of edges
// cross the ray from its centre to the right. Slow, but written independently
// of the scanline filler, and exact (in integers) so a crossing right on a
// pixel centre is judged the same way every time.
inline bool insideByRayCasting(const std::vector<QPoint>& polygon, int x, int y)
{
    bool inside = false;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const QPoint a = polygon[i], b = polygon[(i + 1) % polygon.size()];
        // Edge spans the centre line y + 0.5, half-open at the lower end.
        if ((a.y() <= y) == (b.y() <= y))
            continue;
        // Crossing x: a.x + (y + 0.5 - a.y) * (b.x - a.x) / (b.y - a.y); is it > x + 0.5?
        // Times 2 (b.y - a.y), flipping the comparison when that is negative.
        const __int128 dy = __int128(b.y()) - a.y();
        const __int128 lhs = 2 * dy * a.x() + (2 * (__int128(y) - a.y()) + 1) * (__int128(b.x()) - a.x());
        const __int128 rhs = dy * (2 * __int128(x) + 1);
        if (dy > 0 ? lhs > rhs : lhs < rhs)
            inside = !inside;
    }
    return inside;
}

// The brush's centre in real coordinates: a pixel's centre for an odd
// diameter, its top-left corner for an even one.
inline QPointF brushCentre(QPoint pixel, int diameter)
{
    const double offset = diameter % 2 ? 0.5 : 0.0;
    return QPointF(pixel.x() + offset, pixel.y() + offset);
}

// Distance from the pixel centre to the closest point of the segment,
// found by clamping the projection, in long double.
inline bool coveredByStroke(QPoint from, QPoint to, int diameter, int x, int y)
{
    const QPointF a = brushCentre(from, diameter), b = brushCentre(to, diameter);
    const long double px = x + 0.5L, py = y + 0.5L;
    const long double vx = b.x() - a.x(), vy = b.y() - a.y();
    const long double length2 = vx * vx + vy * vy;
    long double t = length2 > 0 ? ((px - a.x()) * vx + (py - a.y()) * vy) / length2 : 0;
    t = std::clamp<long double>(t, 0, 1);
    const long double dx = px - (a.x() + t * vx), dy = py - (a.y() + t * vy);
    const long double r = diameter / 2.0L;
    return dx * dx + dy * dy <= r * r + 1e-9L;
}

// Breadth first over the four neighbours, each channel within tolerance.
inline std::vector<uint8_t> floodByQueue(const QImage& picture, QPoint seed, int tolerance)
{
    const int w = picture.width(), h = picture.height();
    std::vector<uint8_t> out(size_t(w) * size_t(h), 0);
    const QRgb s = picture.pixel(seed);
    auto near = [&](int x, int y) {
        const QRgb c = picture.pixel(x, y);
        return std::abs(qRed(c) - qRed(s)) <= tolerance && std::abs(qGreen(c) - qGreen(s)) <= tolerance
            && std::abs(qBlue(c) - qBlue(s)) <= tolerance;
    };
    std::vector<QPoint> queue{seed};
    out[size_t(seed.y()) * size_t(w) + size_t(seed.x())] = 255;
    for (size_t i = 0; i < queue.size(); ++i) {
        const QPoint p = queue[i];
        for (const QPoint d : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
            const QPoint q = p + d;
            if (q.x() < 0 || q.y() < 0 || q.x() >= w || q.y() >= h)
                continue;
            uint8_t& seen = out[size_t(q.y()) * size_t(w) + size_t(q.x())];
            if (seen || !near(q.x(), q.y()))
                continue;
            seen = 255;
            queue.push_back(q);
        }
    }
    return out;
}

} // namespace selectionref
