// EncodeBmpWithAlpha: the file and V4 headers, then the rows bottom-up.
#include "BmpWriter.h"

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

} // namespace

bool HasTranslucentPixels(const QImage& image)
{
    if (!image.hasAlphaChannel())
        return false;
    // One known layout with straight alpha lets palette and premultiplied images be tested by the
    // same loop, which stops at the first pixel below 255.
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
    // Sizes are computed in 64 bits and checked before they are narrowed to int and to the 32-bit
    // header fields: 20000 x 30000 pixels need 2,400,000,000 bytes and are refused.
    if (pixelBytes + kFileHeader + kInfoHeader > 0x7fffffff)
        return false;

    QByteArray bytes;
    bytes.reserve(int(kFileHeader + kInfoHeader + pixelBytes));
    bytes.append("BM", 2);
    put32(bytes, quint32(kFileHeader + kInfoHeader + pixelBytes));
    put32(bytes, 0);
    // The pixels start at byte 122, right after the two headers.
    put32(bytes, kFileHeader + kInfoHeader);

    put32(bytes, kInfoHeader);
    put32(bytes, quint32(argb.width()));
    put32(bytes, quint32(argb.height())); // positive: rows run bottom-up
    put16(bytes, 1);                      // planes
    put16(bytes, 32);                     // bits per pixel
    put32(bytes, 3);                      // BI_BITFIELDS
    put32(bytes, quint32(pixelBytes));
    // A negative resolution would turn into a huge unsigned number, so it is written as 0.
    put32(bytes, quint32(qMax(0, argb.dotsPerMeterX())));
    put32(bytes, quint32(qMax(0, argb.dotsPerMeterY())));
    put32(bytes, 0); // colours used
    put32(bytes, 0); // important colours
    // The masks match QRgb as put32 stores it: 0x80ff0000 becomes the bytes 00 00 ff 80. Rows of
    // 4-byte pixels need no padding.
    put32(bytes, 0x00ff0000u); // red mask
    put32(bytes, 0x0000ff00u); // green mask
    put32(bytes, 0x000000ffu); // blue mask
    put32(bytes, 0xff000000u); // alpha mask
    put32(bytes, 0x73524742u); // LCS_sRGB
    // These 48 bytes bring the 60 written since the header's size field began to the 108 it
    // announces.
    bytes.append(QByteArray(36 + 12, '\0')); // endpoints and gamma, unused with sRGB

    for (int y = argb.height() - 1; y >= 0; --y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            put32(bytes, row[x]);
    }
    *out = std::move(bytes);
    return true;
}
