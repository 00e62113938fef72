// Brush strokes row by row, the exact Euclidean distance transform behind
// growing and shrinking, and the source mask of a selection.
//
// Brush geometry is done in doubled coordinates, where every brush centre
// and every pixel centre has integer coordinates, so whether a pixel is
// covered is decided exactly. A row of a stroke is one run of pixels (the
// stroke is convex): its ends are estimated in floating point and then
// settled with the exact test.
#include "SelectionEdit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "SelectionMasks.h"

namespace
{
long long floorDiv(long long a, long long b)
{
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

long long ceilDiv(long long a, long long b)
{
    return -floorDiv(-a, b);
}

// The brush centre of pixel p in doubled coordinates.
struct Point2
{
    long long x;
    long long y;
};

Point2 centre2(QPoint p, int diameter)
{
    const long long odd = diameter % 2;
    return Point2{2LL * p.x() + odd, 2LL * p.y() + odd};
}

// Exact: is the doubled point q within `diameter` (the doubled radius) of
// the segment a-b?
bool withinSegment(Point2 a, Point2 b, Point2 q, long long diameter)
{
    const long long vx = b.x - a.x, vy = b.y - a.y;
    const long long wx = q.x - a.x, wy = q.y - a.y;
    const __int128 limit = __int128(diameter) * diameter;
    const __int128 vv = __int128(vx) * vx + __int128(vy) * vy;
    const __int128 dot = __int128(wx) * vx + __int128(wy) * vy;
    if (vv == 0 || dot <= 0)
        return __int128(wx) * wx + __int128(wy) * wy <= limit;
    if (dot >= vv) {
        const long long ux = q.x - b.x, uy = q.y - b.y;
        return __int128(ux) * ux + __int128(uy) * uy <= limit;
    }
    // Distance to the line: |w x v|^2 / |v|^2.
    const __int128 cross = __int128(wx) * vy - __int128(wy) * vx;
    return cross * cross <= limit * vv;
}

struct Span
{
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void add(double a, double b)
    {
        lo = std::min(lo, std::min(a, b));
        hi = std::max(hi, std::max(a, b));
    }
    bool empty() const { return lo > hi; }
};

// Where the stroke meets the horizontal line at height y (real coordinates),
// as an x interval, estimated in floating point.
Span rowEstimate(double ax, double ay, double bx, double by, double r, double y)
{
    Span span;
    // The discs at both ends.
    auto disc = [&](double cx, double cy) {
        const double dy = y - cy;
        if (std::abs(dy) <= r) {
            const double half = std::sqrt(std::max(0.0, r * r - dy * dy));
            span.add(cx - half, cx + half);
        }
    };
    disc(ax, ay);
    disc(bx, by);
    const double dx = bx - ax, dyS = by - ay;
    const double length = std::hypot(dx, dyS);
    if (length > 0.0) {
        const double ux = dx / length, uy = dyS / length;
        const double ry = y - ay;
        // Along the segment: 0 <= (x - ax) ux + ry uy <= length.
        double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
        auto slab = [&](double coefficient, double offset, double from, double to) {
            // from <= (x - ax) * coefficient + offset <= to
            if (std::abs(coefficient) < 1e-12) {
                if (offset < from || offset > to)
                    hi = -std::numeric_limits<double>::infinity();
                return;
            }
            double a = ax + (from - offset) / coefficient;
            double b = ax + (to - offset) / coefficient;
            if (a > b)
                std::swap(a, b);
            lo = std::max(lo, a);
            hi = std::min(hi, b);
        };
        slab(ux, ry * uy, 0.0, length);
        slab(uy, -ry * ux, -r, r);
        if (lo <= hi)
            span.add(lo, hi);
    }
    return span;
}
} // namespace

namespace BrushStroke
{
QRect Bounds(QPoint from, QPoint to, int diameter, QSize imageSize)
{
    if (diameter < 1 || imageSize.isEmpty())
        return QRect();
    const Point2 a = centre2(from, diameter), b = centre2(to, diameter);
    // Pixel x is in reach when its doubled centre 2x + 1 lies within
    // [min - d, max + d].
    const long long x0 = ceilDiv(std::min(a.x, b.x) - diameter - 1, 2);
    const long long x1 = floorDiv(std::max(a.x, b.x) + diameter - 1, 2);
    const long long y0 = ceilDiv(std::min(a.y, b.y) - diameter - 1, 2);
    const long long y1 = floorDiv(std::max(a.y, b.y) + diameter - 1, 2);
    const long long cx0 = std::max<long long>(x0, 0), cy0 = std::max<long long>(y0, 0);
    const long long cx1 = std::min<long long>(x1, imageSize.width() - 1);
    const long long cy1 = std::min<long long>(y1, imageSize.height() - 1);
    if (cx0 > cx1 || cy0 > cy1)
        return QRect();
    return QRect(QPoint(int(cx0), int(cy0)), QPoint(int(cx1), int(cy1)));
}

bool Covers(QPoint from, QPoint to, int diameter, int x, int y)
{
    if (diameter < 1)
        return false;
    return withinSegment(centre2(from, diameter), centre2(to, diameter), Point2{2LL * x + 1, 2LL * y + 1},
                         diameter);
}

QRect Paint(const MaskPlane& plane, QPoint from, QPoint to, int diameter, uint8_t value)
{
    if (diameter < 1 || plane.bits == nullptr)
        return QRect();
    const QRect planeRect(plane.origin, QSize(plane.width, plane.height));
    const QRect reach = Bounds(from, to, diameter, QSize(planeRect.right() + 1, planeRect.bottom() + 1)) & planeRect;
    if (reach.isEmpty())
        return QRect();
    const Point2 a = centre2(from, diameter), b = centre2(to, diameter);
    const double ax = a.x / 2.0, ay = a.y / 2.0, bx = b.x / 2.0, by = b.y / 2.0, r = diameter / 2.0;
    auto covered = [&](long long x, long long y) { return withinSegment(a, b, Point2{2 * x + 1, 2 * y + 1}, diameter); };

    QRect written;
    for (int y = reach.top(); y <= reach.bottom(); ++y) {
        const Span span = rowEstimate(ax, ay, bx, by, r, y + 0.5);
        if (span.empty())
            continue;
        // Pixel x is inside when its centre x + 0.5 is; the estimate is
        // widened a little and then settled exactly at both ends.
        long long x0 = std::max<long long>(reach.left(), (long long)std::ceil(span.lo - 0.5 - 1e-6));
        long long x1 = std::min<long long>(reach.right(), (long long)std::floor(span.hi - 0.5 + 1e-6));
        while (x0 <= x1 && !covered(x0, y))
            ++x0;
        while (x1 >= x0 && !covered(x1, y))
            --x1;
        if (x0 > x1)
            continue;
        while (x0 > reach.left() && covered(x0 - 1, y))
            --x0;
        while (x1 < reach.right() && covered(x1 + 1, y))
            ++x1;
        uint8_t* row = plane.row(y - plane.origin.y());
        std::memset(row + (x0 - plane.origin.x()), value, size_t(x1 - x0 + 1));
        written |= QRect(QPoint(int(x0), y), QPoint(int(x1), y));
    }
    return written;
}
} // namespace BrushStroke

namespace
{
// The first and last nonzero byte of a row, -1 for none; eight bytes at a
// time over the zeros, which are most of a mask.
int firstSet(const uint8_t* row, int width)
{
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        uint64_t word;
        std::memcpy(&word, row + x, 8);
        if (word != 0)
            break;
    }
    for (; x < width; ++x)
        if (row[x] != 0)
            return x;
    return -1;
}

int lastSet(const uint8_t* row, int width, int stopAt)
{
    int x = width;
    for (; x - 8 >= stopAt; x -= 8) {
        uint64_t word;
        std::memcpy(&word, row + x - 8, 8);
        if (word != 0)
            break;
    }
    for (--x; x >= stopAt; --x)
        if (row[x] != 0)
            return x;
    return -1;
}
} // namespace

QRect SelectedBounds(const MaskPlane& plane)
{
    int left = plane.width, right = -1, top = -1, bottom = -1;
    for (int y = 0; y < plane.height; ++y) {
        const uint8_t* row = plane.row(y);
        const int first = firstSet(row, plane.width);
        if (first < 0)
            continue;
        // Only what lies right of the columns already known needs a look.
        const int last = std::max(first, lastSet(row, plane.width, std::max(first, right + 1)));
        if (top < 0)
            top = y;
        bottom = y;
        left = std::min(left, first);
        right = std::max(right, last);
    }
    if (top < 0)
        return QRect();
    return QRect(QPoint(left, top) + plane.origin, QPoint(right, bottom) + plane.origin);
}

namespace
{
// Squared Euclidean distance from every pixel of `region` to the nearest
// pixel of the region for which seed(x, y) holds (image coordinates);
// `infinite` where the region has no seed at all. Separable: the nearest
// seed in each column first, then the lower envelope of parabolas along
// each row (Felzenszwalb and Huttenlocher).
template <typename Seed>
std::vector<long long> squaredDistances(const QRect& region, Seed seed, long long infinite)
{
    const int w = region.width(), h = region.height();
    std::vector<long long> column(size_t(w) * size_t(h));
    const long long far = std::numeric_limits<int>::max() / 4;
    for (int x = 0; x < w; ++x) {
        long long last = -far;
        for (int y = 0; y < h; ++y) {
            if (seed(region.left() + x, region.top() + y))
                last = y;
            column[size_t(y) * size_t(w) + size_t(x)] = y - last;
        }
        last = far + h;
        for (int y = h - 1; y >= 0; --y) {
            if (seed(region.left() + x, region.top() + y))
                last = y;
            long long& d = column[size_t(y) * size_t(w) + size_t(x)];
            d = std::min(d, last - y);
        }
    }

    std::vector<long long> out(size_t(w) * size_t(h));
    std::vector<int> parabola(static_cast<size_t>(w));
    std::vector<double> boundary(static_cast<size_t>(w) + 1);
    for (int y = 0; y < h; ++y) {
        const long long* g = &column[size_t(y) * size_t(w)];
        long long* row = &out[size_t(y) * size_t(w)];
        auto f = [&](int q) { return g[q] * g[q]; };
        int k = -1;
        for (int q = 0; q < w; ++q) {
            if (g[q] >= far)
                continue;   // no seed in this column
            if (k < 0) {
                parabola[0] = q;
                boundary[0] = -std::numeric_limits<double>::infinity();
                boundary[1] = std::numeric_limits<double>::infinity();
                k = 0;
                continue;
            }
            double s;
            while (true) {
                const int v = parabola[size_t(k)];
                s = (double(f(q) + 1LL * q * q) - double(f(v) + 1LL * v * v)) / (2.0 * (q - v));
                if (s <= boundary[size_t(k)])
                    --k;
                else
                    break;
            }
            // The first boundary is minus infinity, so k never drops below 0.
            ++k;
            parabola[size_t(k)] = q;
            boundary[size_t(k)] = s;
            boundary[size_t(k) + 1] = std::numeric_limits<double>::infinity();
        }
        if (k < 0) {
            std::fill(row, row + w, infinite);
            continue;
        }
        int j = 0;
        for (int x = 0; x < w; ++x) {
            while (boundary[size_t(j) + 1] < x)
                ++j;
            const int v = parabola[size_t(j)];
            row[x] = 1LL * (x - v) * (x - v) + f(v);
        }
    }
    return out;
}
} // namespace

QRect GrowSelection(const MaskPlane& image, int distance)
{
    const QRect bounds = SelectedBounds(image);
    if (bounds.isEmpty() || distance <= 0)
        return QRect();
    const QRect region = bounds.adjusted(-distance, -distance, distance, distance)
        & QRect(image.origin, QSize(image.width, image.height));
    const QPoint o = image.origin;
    const auto selected = [&](int x, int y) { return image.row(y - o.y())[x - o.x()] != 0; };
    const long long limit = 1LL * distance * distance;
    const std::vector<long long> d = squaredDistances(region, selected, limit + 1);
    for (int y = 0; y < region.height(); ++y) {
        uint8_t* row = image.row(region.top() + y - o.y()) + (region.left() - o.x());
        const long long* dist = &d[size_t(y) * size_t(region.width())];
        for (int x = 0; x < region.width(); ++x)
            if (dist[x] <= limit)
                row[x] = 255;
    }
    return region;
}

QRect ShrinkSelection(const MaskPlane& image, int distance)
{
    const QRect bounds = SelectedBounds(image);
    if (bounds.isEmpty() || distance <= 0)
        return QRect();
    // The ring around the bounds holds the nearest unselected pixels for
    // anything outside it: a pixel further out is never nearer.
    const QRect imageRect(image.origin, QSize(image.width, image.height));
    const QRect region = bounds.adjusted(-1, -1, 1, 1) & imageRect;
    const QPoint o = image.origin;
    const auto unselected = [&](int x, int y) { return image.row(y - o.y())[x - o.x()] == 0; };
    const long long limit = 1LL * distance * distance;
    const std::vector<long long> d = squaredDistances(region, unselected, std::numeric_limits<long long>::max());
    for (int y = 0; y < region.height(); ++y) {
        uint8_t* row = image.row(region.top() + y - o.y()) + (region.left() - o.x());
        const long long* dist = &d[size_t(y) * size_t(region.width())];
        for (int x = 0; x < region.width(); ++x)
            if (row[x] != 0 && dist[x] <= limit)
                row[x] = 0;
    }
    return bounds;
}

QRect FloodSelect(const QImage& picture, QPoint seed, int tolerance, const MaskPlane& out)
{
    if (!picture.rect().contains(seed) || out.width < picture.width() || out.height < picture.height())
        return QRect();
    // Photographs open as 32-bit pixels; anything else is widened once.
    const bool direct = picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32;
    const QImage pixels = direct ? picture : picture.convertToFormat(QImage::Format_RGB32);
    const int w = pixels.width(), h = pixels.height();
    const QRgb start = pixels.pixel(seed);
    const int r0 = qRed(start), g0 = qGreen(start), b0 = qBlue(start);
    const int t = std::clamp(tolerance, 0, 255);
    auto row = [&](int y) { return reinterpret_cast<const QRgb*>(pixels.constScanLine(y)); };
    auto near = [&](QRgb c) {
        return std::abs(qRed(c) - r0) <= t && std::abs(qGreen(c) - g0) <= t && std::abs(qBlue(c) - b0) <= t;
    };

    // Runs of the area a row at a time: each taken run queues the runs it
    // touches in the rows above and below.
    int left = w, right = -1, top = h, bottom = -1;
    std::vector<QPoint> pending{seed};
    while (!pending.empty()) {
        const QPoint p = pending.back();
        pending.pop_back();
        uint8_t* taken = out.row(p.y());
        const QRgb* colours = row(p.y());
        if (taken[p.x()] != 0 || !near(colours[p.x()]))
            continue;
        int x0 = p.x(), x1 = p.x();
        while (x0 > 0 && taken[x0 - 1] == 0 && near(colours[x0 - 1]))
            --x0;
        while (x1 + 1 < w && taken[x1 + 1] == 0 && near(colours[x1 + 1]))
            ++x1;
        std::memset(taken + x0, 255, size_t(x1 - x0 + 1));
        left = std::min(left, x0);
        right = std::max(right, x1);
        top = std::min(top, p.y());
        bottom = std::max(bottom, p.y());
        for (const int y : {p.y() - 1, p.y() + 1}) {
            if (y < 0 || y >= h)
                continue;
            const uint8_t* seen = out.row(y);
            const QRgb* next = row(y);
            bool inRun = false;
            for (int x = x0; x <= x1; ++x) {
                const bool open = seen[x] == 0 && near(next[x]);
                if (open && !inRun)
                    pending.emplace_back(x, y);
                inRun = open;
            }
        }
    }
    if (right < 0)
        return QRect();
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

void BuildSourceMask(const MaskPlane& selection, const SourceRectangle& r, const MaskPlane& source)
{
    const int w = std::min(selection.width, source.width);
    const int h = std::min(selection.height, source.height);
    const long long x0 = std::max<long long>(r.X, 0), y0 = std::max<long long>(r.Y, 0);
    const long long x1 = r.Width > 0 ? std::min<long long>((long long)r.X + r.Width, w) : x0;
    const long long y1 = r.Height > 0 ? std::min<long long>((long long)r.Y + r.Height, h) : y0;
    for (int y = 0; y < h; ++y) {
        uint8_t* out = source.row(y);
        std::memset(out, 255, size_t(source.width));
        if (y < y0 || y >= y1 || x1 <= x0)
            continue;
        const uint8_t* in = selection.row(y);
        for (long long x = x0; x < x1; ++x)
            out[x] = in[x] != 0 ? 255 : 0;
    }
}
