// A plane of mask bytes: rows of one byte a pixel, possibly only part of
// the picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include <QPoint>

// Rows of one byte a pixel. `origin` is where the plane's first byte lies
// in image pixels, for a plane that holds only part of the image.
struct MaskPlane
{
    uint8_t* bits = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    QPoint origin;

    uint8_t* row(int y) const { return bits + std::ptrdiff_t(y) * stride; }
};
