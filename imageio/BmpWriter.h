// BMP files written here: 32-bit with an alpha channel (Qt's BMP writer
// stores 24 bits and drops alpha, so images with transparent pixels come
// here), and the 24-bit file Qt's writer makes of an opaque picture, written
// from the picture's own rows without a copy of the whole file.
#pragma once

#include <QByteArray>
#include <QImage>

class QIODevice;

// True when some pixel of the image is not fully opaque.
bool HasTranslucentPixels(const QImage& image);

// Encodes the image as a bottom-up 32-bit BMP with a BITMAPV4HEADER and
// bit-field masks for blue, green, red and alpha (straight, not premultiplied).
bool EncodeBmpWithAlpha(const QImage& image, QByteArray* out);

// Whether the 24-bit writer below takes the image: Format_BGR888 (rows
// written as they are) and Format_RGB32 (narrowed a band at a time).
bool CanWriteBmp24(const QImage& image);

// The file header and BITMAPINFOHEADER, at the device's start: the same
// bytes Qt's writer puts there (24 bits, no compression, the image's
// resolution).
bool WriteBmp24Header(const QImage& image, QIODevice& device);

// Rows top .. bottom - 1 of the picture, each at its place in the file
// (rows run bottom-up, padded with zeros to 4 bytes). The rows may be
// written in any order and at any time after the device is open.
bool WriteBmp24Rows(const QImage& image, int top, int bottom, QIODevice& device);

// The whole file: header and every row.
bool WriteBmp24(const QImage& image, QIODevice& device);
