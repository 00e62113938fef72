// PNG writing on every core, and a decoder for the common PNGs that is
// quicker than Qt's.
//
// EncodePng writes the file Qt's PNG writer would write for the image, chunk
// for chunk (the same colour type, bit depth, palette, transparency, colour
// profile, resolution and text), except that the pixel data are filtered and
// deflated in horizontal strips on all cores. Each strip continues the
// previous strip's window (its last 32 KiB are the preset dictionary) and
// ends on a byte boundary (a sync flush), so the strips join into one zlib
// stream, whose Adler-32 is combined from the strips' sums. Filters, level
// and strategy are libpng's, so the file is about the size Qt's is; one
// pixel-data chunk per strip instead of one per 8 KiB makes up for the seams.
// (libdeflate, quicker, gives photos files up to 2 % larger at level 7:
// it has nothing like zlib's Z_FILTERED.)
//
// DecodePng gives the QImage Qt's reader gives, pixel for pixel and with the
// same format, colour table, colour space, text and resolution, for 8- and
// 16-bit non-interlaced grey, truecolour and palette PNGs; it returns false for
// anything else (the caller then decodes with Qt). The pixel data are
// inflated in one pass with libdeflate into the image's own memory.
#pragma once

#include <vector>

#include <QByteArray>
#include <QImage>

#include "ImageMetadata.h"

class QIODevice;

struct PngExtras
{
    // Chunks written before the pixel data in this order, in place of the
    // image's own text (which is then not written).
    std::vector<PngChunk> Chunks;
    bool ReplaceText = false;
    // Written as the file's pHYs when valid (Qt writes one from the image's
    // dots per metre otherwise).
    PngResolution Resolution;
    // No pHYs at all when no resolution is given (Qt's would be made up).
    bool OmitResolution = false;
    // Written right after the header; when ReplaceColour is set they stand
    // for the colour space, and Qt's iCCP, sRGB, gAMA and cHRM are left out.
    std::vector<PngChunk> HeaderChunks;
    bool ReplaceColour = false;
};

// False when the image is null or the device fails; a partly written device
// is then the caller's to discard.
bool EncodePng(const QImage& image, QIODevice& device, const PngExtras& extras = PngExtras());

bool DecodePng(const QByteArray& fileBytes, QImage* image);
