// Small pieces shared by the metadata reader and writer: walking JPEG
// segments and PNG chunks, zlib inflate, the "Raw profile" text form, the
// Photoshop wrapper of IPTC, and exiv2's set-up.
#pragma once

#include <vector>

#include <QByteArray>

#include "ImageMetadata.h"

namespace Exiv2 {
class ExifData;
}

namespace MetadataSupport {

enum class Container { Jpeg, Png, Tiff, Other };
Container DetectContainer(const QByteArray& bytes);

// Unsigned reads; 0 past the end.
quint32 ReadBigEndian32(const QByteArray& bytes, qint64 at);
quint32 ReadLittleEndian32(const QByteArray& bytes, qint64 at);
void AppendBigEndian32(QByteArray& out, quint32 value);

// One marker segment of a JPEG before its first scan (SOS itself ends the
// walk and is not listed).
struct JpegSegment
{
    int marker = 0;        // 0xE1 for APP1, ...
    int offset = 0;        // of its 0xFF
    int payloadOffset = 0; // after the two length bytes
    int payloadSize = 0;
};
std::vector<JpegSegment> JpegSegments(const QByteArray& bytes);

// The chunks of a PNG up to IEND, in file order. A chunk whose CRC does not
// match or that runs past the end is left out (and ends the walk).
struct PngChunkPlace
{
    QByteArray type;
    int dataOffset = 0;
    int size = 0;
};
std::vector<PngChunkPlace> PngChunkPlaces(const QByteArray& bytes);
// The same with every chunk's data but IDAT's.
std::vector<PngChunk> PngChunks(const QByteArray& bytes);
// The keyword and text (as stored: Latin-1 for tEXt and zTXt, UTF-8 for
// iTXt) of a text chunk; false when the chunk cannot be read.
bool PngChunkText(const PngChunk& chunk, QByteArray* keyword, QByteArray* text);
// One chunk as stored: length, type, data, CRC.
void AppendPngChunk(QByteArray& out, const QByteArray& type, const QByteArray& data);

// A zlib stream's data; false when it is damaged or would exceed limit bytes.
bool Inflate(const QByteArray& compressed, QByteArray* out, qint64 limit = 256 << 20);
QByteArray Deflate(const QByteArray& data);

// "\n<name>\n <length>\n<hex digits>" (the form ImageMagick and exiv2 put
// metadata in PNG text chunks).
QByteArray DecodeRawProfile(const QByteArray& text);
QByteArray EncodeRawProfile(const QByteArray& name, const QByteArray& block);

// One resource of a Photoshop image-resource block: "8BIM", its id, an
// even-padded Pascal name, a 32-bit size and the data, padded to even.
struct PhotoshopResource
{
    int id = 0;
    qint64 offset = 0;     // of its "8BIM"
    qint64 dataOffset = 0;
    qint64 size = 0;
    qint64 end = 0;        // past the padding: one byte past the block when its last pad byte is missing
};
// The resources in file order, up to the first that is not "8BIM" or whose
// data runs past the block; *cut says whether the walk ended at such a one.
std::vector<PhotoshopResource> PhotoshopResources(const QByteArray& resources, bool* cut = nullptr);

// The IPTC-IIM datasets of a Photoshop image-resource block (resource 0x0404).
QByteArray IptcFromPhotoshop(const QByteArray& resources);

// Silences exiv2's warnings and initialises its XMP toolkit, once.
void EnsureExiv2Ready();

// Removes the tags that hold an ICC profile, XMP or IPTC (kept as blocks of
// their own) and the tags that describe a TIFF's own pixels.
void RemoveCarrierTags(Exiv2::ExifData& exif);
void RemoveImageStructureTags(Exiv2::ExifData& exif);

} // namespace MetadataSupport
