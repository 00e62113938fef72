// GIF encoding through giflib (Qt's image plug-ins only read GIF).
#pragma once

#include <QByteArray>
#include <QImage>

// Encodes the image as a single-frame GIF. A palette image keeps its palette,
// a grey image gets a grey palette, and an image of 256 colours or fewer keeps
// every colour exactly; only an image with more colours is quantised, since
// GIF holds no more than 256. Pixels with alpha below 128 become transparent.
// Returns false (and leaves *out alone) when encoding fails.
bool EncodeGif(const QImage& image, QByteArray* out);
