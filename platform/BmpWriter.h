// 32-bit BMP with an alpha channel. Qt's BMP writer stores 24 bits and drops
// alpha, so images with transparent pixels are written here instead.
#pragma once

#include <QByteArray>
#include <QImage>

// True when some pixel of the image is not fully opaque.
bool HasTranslucentPixels(const QImage& image);

// Encodes the image as a bottom-up 32-bit BMP with a BITMAPV4HEADER and
// bit-field masks for blue, green, red and alpha (straight, not premultiplied).
bool EncodeBmpWithAlpha(const QImage& image, QByteArray* out);
