// ReadUncompressedBmp: the common BMP (24-bit rows, no compression) read
// straight from the file into the image's rows, on a few threads. Every
// other BMP is left to Qt's reader.
#pragma once

#include <QImage>

enum class BmpReadResult
{
    Ok,
    NotHandled,    // not this kind of BMP: Qt's reader decides
    Truncated,     // the file ends before the last row
    TooLarge,      // more than the caller's limit of 4 bytes a pixel
};

// Reads the BMP in the open file `fd` of `fileSize` bytes into *image, as
// Format_BGR888 (the file's rows as they are) or Format_RGB32 (the pixels
// Qt's reader gives, as it gives them), with the header's resolution. The
// picture is refused as TooLarge when width * height * 4 exceeds maxBytes,
// the bound the caller applies to any decoder's claimed size. A file short
// of its rows is refused: Qt's reader would leave the missing rows holding
// whatever the memory held.
BmpReadResult ReadUncompressedBmp(int fd, qint64 fileSize, QImage::Format format, qint64 maxBytes, QImage* image);
