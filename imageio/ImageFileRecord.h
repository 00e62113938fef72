// What a save needs from the file an image was opened from. It travels with
// the image (CBitmap keeps it, copies share it), so every later state of the
// picture, whichever history slot holds it, saves the same way.
#pragma once

#include <QByteArray>
#include <QSize>

#include "ImageMetadata.h"

struct ImageFileRecord
{
    // The decoder's format name: "jpeg", "png", "tiff", "bmp", "gif", ...
    QByteArray format;
    // The EXIF orientation of the stored pixels (1 to 8); the image itself
    // holds the upright picture.
    int orientation = 1;
    // The size of the pixels as the file stores them.
    QSize storedSize;
    // A JPEG's compressed bytes exactly as read at open: a save to JPEG takes
    // every untouched block from them, whatever became of the file since.
    QByteArray jpegBytes;
    // What the file said besides the pixels, read from the same bytes.
    ImageMetadata metadata;
};
