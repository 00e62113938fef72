// EncodeBmpWithAlpha: the file and V4 headers, then the rows bottom-up.
// WriteBmp24: the file and info headers, then the rows in bands.
#include "BmpWriter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <QIODevice>
#include <QtEndian>

namespace {

void put16(QByteArray& out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void put32(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

// The file header and the fields an info header of any version starts with;
// the rows run bottom-up (a positive height).
void putHeaders(QByteArray& out, quint32 infoBytes, const QImage& image, quint16 bits, quint32 compression,
                qint64 pixelBytes, qint32 dotsPerMeterX, qint32 dotsPerMeterY)
{
    const quint32 headerBytes = 14 + infoBytes;
    out.append("BM", 2);
    put32(out, quint32(headerBytes + pixelBytes));
    put32(out, 0);
    put32(out, headerBytes);

    put32(out, infoBytes);
    put32(out, quint32(image.width()));
    put32(out, quint32(image.height()));
    put16(out, 1); // planes
    put16(out, bits);
    put32(out, compression);
    put32(out, quint32(pixelBytes));
    put32(out, quint32(dotsPerMeterX));
    put32(out, quint32(dotsPerMeterY));
    put32(out, 0); // colours used
    put32(out, 0); // important colours
}

constexpr qint64 kBmp24HeaderBytes = 14 + 40;
// Rows go out in bands of about this many bytes.
constexpr qint64 kBandBytes = qint64(1) << 20;

qint64 bmp24RowBytes(const QImage& image) { return (qint64(image.width()) * 3 + 3) & ~qint64(3); }

// Where the row y of the picture starts in the file.
qint64 bmp24RowOffset(const QImage& image, int y)
{
    return kBmp24HeaderBytes + qint64(image.height() - 1 - y) * bmp24RowBytes(image);
}

} // namespace

bool HasTranslucentPixels(const QImage& image)
{
    if (!image.hasAlphaChannel())
        return false;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(row[x]) != 255)
                return true;
    }
    return false;
}

bool EncodeBmpWithAlpha(const QImage& image, QByteArray* out)
{
    if (image.isNull() || !out)
        return false;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    if (argb.isNull())
        return false;
    const qint64 rowBytes = qint64(argb.width()) * 4;
    const qint64 pixelBytes = rowBytes * argb.height();
    constexpr quint32 kFileHeader = 14, kInfoHeader = 108;
    if (pixelBytes + kFileHeader + kInfoHeader > 0x7fffffff)
        return false;

    QByteArray bytes;
    bytes.reserve(int(kFileHeader + kInfoHeader + pixelBytes));
    putHeaders(bytes, kInfoHeader, argb, 32, 3 /* BI_BITFIELDS */, pixelBytes, qMax(0, argb.dotsPerMeterX()),
               qMax(0, argb.dotsPerMeterY()));
    put32(bytes, 0x00ff0000u); // red mask
    put32(bytes, 0x0000ff00u); // green mask
    put32(bytes, 0x000000ffu); // blue mask
    put32(bytes, 0xff000000u); // alpha mask
    put32(bytes, 0x73524742u); // LCS_sRGB
    bytes.append(QByteArray(36 + 12, '\0')); // endpoints and gamma, unused with sRGB

    for (int y = argb.height() - 1; y >= 0; --y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            put32(bytes, row[x]);
    }
    *out = std::move(bytes);
    return true;
}

bool CanWriteBmp24(const QImage& image)
{
    if (image.isNull() || (image.format() != QImage::Format_BGR888 && image.format() != QImage::Format_RGB32))
        return false;
    return kBmp24HeaderBytes + bmp24RowBytes(image) * image.height() <= 0x7fffffff;
}

bool WriteBmp24Header(const QImage& image, QIODevice& device)
{
    if (!CanWriteBmp24(image))
        return false;
    const qint64 pixelBytes = bmp24RowBytes(image) * image.height();
    QByteArray bytes;
    bytes.reserve(int(kBmp24HeaderBytes));
    putHeaders(bytes, 40, image, 24, 0 /* BI_RGB */, pixelBytes, image.dotsPerMeterX(), image.dotsPerMeterY());
    return device.seek(0) && device.write(bytes) == bytes.size();
}

bool WriteBmp24Rows(const QImage& image, int top, int bottom, QIODevice& device)
{
    if (!CanWriteBmp24(image) || top < 0 || bottom > image.height() || top > bottom)
        return false;
    if (top == bottom)
        return true;
    const qint64 rowBytes = bmp24RowBytes(image);
    const int bandRows = int(std::clamp<qint64>(kBandBytes / rowBytes, 1, bottom - top));
    // Zeros: the rows' padding, which nothing below writes.
    std::vector<char> band(size_t(rowBytes) * size_t(bandRows), '\0');
    const bool narrow = image.format() == QImage::Format_RGB32;
    const int width = image.width();
    // The file holds the lowest of these rows first.
    if (!device.seek(bmp24RowOffset(image, bottom - 1)))
        return false;
    for (int y = bottom - 1; y >= top;) {
        const int rows = std::min(bandRows, y - top + 1);
        for (int i = 0; i < rows; ++i, --y) {
            char* out = band.data() + qint64(i) * rowBytes;
            if (narrow) {
                const QRgb* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
                for (int x = 0; x < width; ++x, out += 3) {
                    out[0] = char(qBlue(in[x]));
                    out[1] = char(qGreen(in[x]));
                    out[2] = char(qRed(in[x]));
                }
            } else {
                // Not the image's own padding, which may hold anything.
                std::memcpy(out, image.constScanLine(y), size_t(width) * 3);
            }
        }
        const qint64 bytes = qint64(rows) * rowBytes;
        if (device.write(band.data(), bytes) != bytes)
            return false;
    }
    return true;
}

bool WriteBmp24(const QImage& image, QIODevice& device)
{
    return WriteBmp24Header(image, device) && WriteBmp24Rows(image, 0, image.height(), device);
}
