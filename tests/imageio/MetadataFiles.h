// Picture files with metadata, made in the tests: pixels from Qt's encoders,
// metadata put in with exiv2 or, for what exiv2 cannot write (extended XMP,
// a damaged EXIF block, a PNG eXIf chunk), as raw segments and chunks.
#pragma once

#include <string>

#include <QByteArray>
#include <QImage>

#include <exiv2/exiv2.hpp>

namespace MetadataFiles {

// The picture encoded by Qt ("JPEG", "PNG", "TIFF").
QByteArray Encode(const QImage& image, const char* format, int quality = -1);

// A camera's EXIF: make, model, date, GPS and the orientation; with a JPEG
// thumbnail of the given picture when it is not null.
Exiv2::ExifData CameraExif(int orientation, const QImage& thumbnail = QImage());

// An XMP packet with dc:title set to the title.
std::string XmpPacket(const std::string& title);

struct Blocks
{
    Exiv2::ExifData exif;
    std::string xmp;
    Exiv2::IptcData iptc;
    std::string comment;
};
// The file with the blocks written by exiv2 (an empty block is left out).
QByteArray WithMetadata(const QByteArray& file, const Blocks& blocks);

// What exiv2 reads back from a file.
struct ReadBack
{
    bool opened = false;
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::IptcData iptc;
    std::string comment;
    QByteArray icc;
    QImage thumbnail; // the EXIF thumbnail, null when there is none
    int previewCount = 0;
};
ReadBack Read(const QByteArray& file);

// The value of an EXIF, XMP or IPTC key, or "" when absent.
std::string Value(const ReadBack& back, const std::string& key);

// A segment right after SOI; a chunk right after IHDR.
QByteArray InsertJpegSegment(const QByteArray& jpeg, int marker, const QByteArray& payload);
// One PNG chunk as stored: length, type, data, CRC.
QByteArray PngChunkBytes(const QByteArray& type, const QByteArray& data);
QByteArray InsertPngChunk(const QByteArray& png, const QByteArray& type, const QByteArray& data);

// The TIFF-structured EXIF block of the data, little-endian unless asked.
QByteArray ExifBlock(const Exiv2::ExifData& exif, Exiv2::ByteOrder order = Exiv2::littleEndian);

} // namespace MetadataFiles
