// What a picture file says about its picture besides the pixels: EXIF, XMP,
// IPTC, the ICC profile, comments, PNG text chunks and resolution, and the
// EXIF orientation.
//
// ReadImageMetadata() takes the file's bytes as they were read when the
// picture was opened, so a file that changes on disk afterwards changes
// nothing here. It never fails and never warns: a block it cannot make sense
// of (a corrupt EXIF block, say) is left out and everything else is kept.
//
// The blocks are kept as the file stored them, in the form each has outside
// any container, so a writer for another format can wrap them its own way:
//   Exif    the TIFF-structured EXIF data ("II*\0" or "MM\0*" onwards), as in
//           a JPEG APP1 after "Exif\0\0", a PNG eXIf chunk or a TIFF's IFD0
//           (a TIFF's own image-structure tags are not part of it);
//   Xmp     one XMP packet (UTF-8 XML); a JPEG's extended XMP (the parts
//           beyond one marker segment, chained by GUID) is merged into it;
//   Iptc    IPTC-IIM datasets (0x1C records), without a Photoshop wrapper;
//   Icc     the ICC profile, whole (a JPEG's APP2 chunks joined);
//   Comment a JPEG COM segment's bytes, a PNG's "Comment" (else
//           "Description") text in UTF-8, which stays among PngText too, or
//           a comment exiv2 reports;
//   PngText every tEXt, zTXt and iTXt chunk of a PNG as stored, except the
//           ones that only carry the blocks above (XML:com.adobe.xmp,
//           "Raw profile type ..."); those are read into the blocks;
//   Resolution a PNG's pHYs chunk;
//   Print   the print resolution the file states, whichever block states it;
//   Tiff    how a TIFF stores its pixels (compression, bit order, ...).
#pragma once

#include <utility>
#include <vector>

#include <QByteArray>

#include "TiffStorage.h"

struct PngChunk
{
    QByteArray Type; // four letters, e.g. "tEXt"
    QByteArray Data; // the chunk's data, without length and CRC
};

struct PngResolution
{
    bool Valid = false;
    quint32 PixelsPerUnitX = 0;
    quint32 PixelsPerUnitY = 0;
    quint8 Unit = 0; // 0: only the aspect ratio is known; 1: the metre
};

// A resolution in TIFF's terms, along the stored pixels' axes.
struct PrintResolution
{
    enum Unit { None = 1, Inch = 2, Centimetre = 3 }; // None: only the aspect ratio is known
    bool Valid = false;
    double X = 0;
    double Y = 0;
    int Unit = Inch;

    PrintResolution Transposed() const
    {
        PrintResolution t = *this;
        std::swap(t.X, t.Y);
        return t;
    }
};

struct ImageMetadata
{
    QByteArray Exif;
    QByteArray Xmp;
    QByteArray Iptc;
    QByteArray Icc;
    QByteArray Comment;
    std::vector<PngChunk> PngText;
    PngResolution Resolution;
    // A PNG's gAMA, cHRM, sRGB, sBIT and tIME chunks as stored.
    std::vector<PngChunk> PngColour;
    // A JPEG's JFIF density when it is absolute, else its EXIF resolution,
    // else its JFIF aspect; a PNG's pHYs, else its EXIF; a TIFF's own tags.
    PrintResolution Print;
    // A TIFF's compression and the like, which a TIFF saved from it keeps.
    TiffStorage Tiff;

    // The EXIF orientation, 1-8 (1: stored upright). 1 when the file has
    // none or a value outside 1-8. Read from the EXIF block of a JPEG, a
    // TIFF's IFD0 or a PNG's eXIf chunk, even when the rest of that block is
    // too damaged to keep.
    int Orientation = 1;

    bool IsEmpty() const;
};

// The metadata of a JPEG, PNG or TIFF file (other formats: whatever exiv2
// finds in them; nothing for formats it does not know).
ImageMetadata ReadImageMetadata(const QByteArray& fileBytes);

// The resolution an EXIF block's IFD0 states (XResolution, YResolution,
// ResolutionUnit, inch when the unit is absent); invalid when it states none.
PrintResolution ExifResolution(const QByteArray& exif);

// The orientation tag (274) of a TIFF-structured EXIF block, or 0 when the
// block has none or cannot be read that far.
int ExifOrientation(const QByteArray& exif);
