// Turning and mirroring by the EXIF orientation, in blocks of pixels so that
// a transposing turn of a large photo stays within the cache.
#include "ImageOrientation.h"

#include <algorithm>
#include <cstring>

#include <QColorSpace>

namespace {

// Stored position of upright (x, y) for a stored image of w x h pixels, as
// coefficients of x, y and the two sizes; index = orientation - 1.
struct MapRow
{
    int ax, bx, axw, axh;   // sx = ax*x + bx*y + axw*(w-1) + axh*(h-1)
    int ay, by, ayw, ayh;   // sy = ay*x + by*y + ayw*(w-1) + ayh*(h-1)
};
constexpr MapRow kMaps[8] = {
    {1, 0, 0, 0, 0, 1, 0, 0},     // 1: as stored
    {-1, 0, 1, 0, 0, 1, 0, 0},    // 2: mirrored left to right
    {-1, 0, 1, 0, 0, -1, 0, 1},   // 3: turned 180 degrees
    {1, 0, 0, 0, 0, -1, 0, 1},    // 4: mirrored top to bottom
    {0, 1, 0, 0, 1, 0, 0, 0},     // 5: mirrored along the main diagonal
    {0, 1, 0, 0, -1, 0, 0, 1},    // 6: turned 90 degrees clockwise
    {0, -1, 1, 0, -1, 0, 0, 1},   // 7: mirrored along the other diagonal
    {0, -1, 1, 0, 1, 0, 0, 0},    // 8: turned 90 degrees anticlockwise
};

constexpr int kBlock = 64;

template <typename Pixel>
void copyOriented(const QImage& stored, QImage& upright, const OrientationMap& map)
{
    const int width = upright.width();
    const int height = upright.height();
    const qsizetype storedStride = stored.bytesPerLine();
    const uchar* storedBits = stored.constBits();
    for (int y0 = 0; y0 < height; y0 += kBlock) {
        for (int x0 = 0; x0 < width; x0 += kBlock) {
            const int y1 = std::min(height, y0 + kBlock);
            const int x1 = std::min(width, x0 + kBlock);
            for (int y = y0; y < y1; ++y) {
                Pixel* out = reinterpret_cast<Pixel*>(upright.scanLine(y));
                for (int x = x0; x < x1; ++x) {
                    const QPoint s = map.StoredPosition(x, y);
                    out[x] = reinterpret_cast<const Pixel*>(storedBits + s.y() * storedStride)[s.x()];
                }
            }
        }
    }
}

struct Pixel24 { uchar b[3]; };
struct Pixel64 { uchar b[8]; };

// Fills upright (already of the upright size) from stored, or the other way
// round when toStored is set.
bool transform(const QImage& from, QImage& to, int orientation, bool toStored)
{
    if (to.isNull() || !to.bits())
        return false;
    const QImage& stored = toStored ? to : from;
    const OrientationMap map = MapForOrientation(orientation, stored.size());
    if (toStored) {
        // Every upright pixel goes to its stored position.
        const int bytes = from.depth() / 8;
        for (int y = 0; y < from.height(); ++y) {
            const uchar* in = from.constScanLine(y);
            for (int x = 0; x < from.width(); ++x) {
                const QPoint s = map.StoredPosition(x, y);
                std::memcpy(to.scanLine(s.y()) + qsizetype(s.x()) * bytes, in + qsizetype(x) * bytes, size_t(bytes));
            }
        }
        return true;
    }
    switch (from.depth()) {
    case 8: copyOriented<uchar>(from, to, map); return true;
    case 16: copyOriented<quint16>(from, to, map); return true;
    case 24: copyOriented<Pixel24>(from, to, map); return true;
    case 32: copyOriented<quint32>(from, to, map); return true;
    case 64: copyOriented<Pixel64>(from, to, map); return true;
    default: return false;
    }
}

QImage oriented(const QImage& from, int orientation, bool toStored)
{
    orientation = NormalisedOrientation(orientation);
    if (orientation == 1 || from.isNull())
        return from;
    const QSize size = OrientationTransposes(orientation) ? from.size().transposed() : from.size();
    QImage to(size, from.format());
    if (to.isNull() || from.depth() % 8 != 0)
        return {};
    if (from.format() == QImage::Format_Indexed8)
        to.setColorTable(from.colorTable());
    to.setColorSpace(from.colorSpace());
    // Resolution follows the axes.
    const bool swap = OrientationTransposes(orientation);
    to.setDotsPerMeterX(swap ? from.dotsPerMeterY() : from.dotsPerMeterX());
    to.setDotsPerMeterY(swap ? from.dotsPerMeterX() : from.dotsPerMeterY());
    for (const QString& key : from.textKeys())
        to.setText(key, from.text(key));
    if (!transform(from, to, orientation, toStored))
        return {};
    return to;
}

} // namespace

QImageIOHandler::Transformations QtTransformation(int orientation)
{
    static const QImageIOHandler::Transformations table[8] = {
        QImageIOHandler::TransformationNone,        QImageIOHandler::TransformationMirror,
        QImageIOHandler::TransformationRotate180,   QImageIOHandler::TransformationFlip,
        QImageIOHandler::TransformationFlipAndRotate90, QImageIOHandler::TransformationRotate90,
        QImageIOHandler::TransformationMirrorAndRotate90, QImageIOHandler::TransformationRotate270,
    };
    return table[NormalisedOrientation(orientation) - 1];
}

int NormalisedOrientation(int orientation)
{
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

bool OrientationTransposes(int orientation)
{
    return NormalisedOrientation(orientation) >= 5;
}

QSize UprightSize(const QSize& stored, int orientation)
{
    return OrientationTransposes(orientation) ? stored.transposed() : stored;
}

QSize StoredSize(const QSize& upright, int orientation)
{
    return OrientationTransposes(orientation) ? upright.transposed() : upright;
}

OrientationMap MapForOrientation(int orientation, const QSize& stored)
{
    const MapRow& m = kMaps[NormalisedOrientation(orientation) - 1];
    const int w1 = stored.width() - 1;
    const int h1 = stored.height() - 1;
    OrientationMap map;
    map.ax = m.ax;
    map.bx = m.bx;
    map.cx = m.axw * w1 + m.axh * h1;
    map.ay = m.ay;
    map.by = m.by;
    map.cy = m.ayw * w1 + m.ayh * h1;
    return map;
}

QImage ToUpright(const QImage& stored, int orientation)
{
    return oriented(stored, orientation, false);
}

QImage ToStored(const QImage& upright, int orientation)
{
    return oriented(upright, orientation, true);
}
