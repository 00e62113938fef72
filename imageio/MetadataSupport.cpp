// Container walking and block forms for the metadata reader and writer.
#include "MetadataSupport.h"

#include <algorithm>
#include <mutex>

#include <exiv2/exiv2.hpp>
#include <zlib.h>

namespace MetadataSupport {

// Only the leading bytes are compared, so a match says nothing about the rest of the file; input
// shorter than a signature falls through to Other.
Container DetectContainer(const QByteArray& bytes)
{
    if (bytes.startsWith("\xFF\xD8\xFF"))
        return Container::Jpeg;
    if (bytes.startsWith("\x89PNG\r\n\x1A\n"))
        return Container::Png;
    // The big-endian signature needs an explicit length of 4, because as a plain literal it would
    // end at its NUL and match just "MM".
    if (bytes.startsWith("II*\0") || bytes.startsWith(QByteArray("MM\0*", 4)))
        return Container::Tiff;
    return Container::Other;
}

quint32 ReadBigEndian32(const QByteArray& bytes, qint64 at)
{
    // The result 0 can also be a stored zero, so callers that must tell the two apart check the
    // bounds themselves.
    if (at < 0 || at + 4 > bytes.size())
        return 0;
    const auto* p = reinterpret_cast<const quint8*>(bytes.constData() + at);
    // Each byte is widened before its shift; a byte of 0x80 or more shifted by 24 as a signed int
    // would reach the sign bit.
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
}

quint32 ReadLittleEndian32(const QByteArray& bytes, qint64 at)
{
    if (at < 0 || at + 4 > bytes.size())
        return 0;
    const auto* p = reinterpret_cast<const quint8*>(bytes.constData() + at);
    return quint32(p[3]) << 24 | quint32(p[2]) << 16 | quint32(p[1]) << 8 | p[0];
}

void AppendBigEndian32(QByteArray& out, quint32 value)
{
    const char b[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(b, 4);
}

// The first two bytes are skipped without being checked, so the caller must know that this is a
// JPEG. Damage ends the walk and keeps the segments found up to there.
std::vector<JpegSegment> JpegSegments(const QByteArray& bytes)
{
    std::vector<JpegSegment> segments;
    const auto* p = reinterpret_cast<const quint8*>(bytes.constData());
    const int size = int(bytes.size());
    int at = 2; // after SOI
    while (at + 1 < size) {
        if (p[at] != 0xFF)
            break;
        int marker = p[at + 1];
        // Stepping one byte lets the last 0xFF of a run serve as the marker's prefix, so a
        // segment's offset never points at the fill.
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        // SOI, TEM and RST0 to RST7 stand alone; reading a length after them would misplace the
        // rest of the walk.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA || at + 4 > size)
            break;
        // The length counts its own two bytes but not the marker, hence the minimum of 2. With at
        // = 2 and a length of 8, the payload starts at 6, holds 6 bytes, and the next marker is at
        // 12.
        const int length = p[at + 2] << 8 | p[at + 3];
        if (length < 2 || at + 2 + length > size)
            break;
        segments.push_back({marker, at, at + 4, length - 2});
        at += 2 + length;
    }
    return segments;
}

std::vector<PngChunkPlace> PngChunkPlaces(const QByteArray& bytes)
{
    std::vector<PngChunkPlace> places;
    if (DetectContainer(bytes) != Container::Png)
        return places;
    qint64 at = 8;
    // An empty chunk takes 12 bytes: length, type and CRC, 4 each.
    while (at + 12 <= bytes.size()) {
        const quint32 length = ReadBigEndian32(bytes, at);
        // PNG limits a length to 31 bits, and the 64-bit sum cannot wrap for such a value.
        if (length > 0x7FFFFFFFu || at + 12 + qint64(length) > bytes.size())
            break;
        const QByteArray type = bytes.mid(int(at + 4), 4);
        const auto* typeAndData = reinterpret_cast<const Bytef*>(bytes.constData() + at + 4);
        // The CRC covers type and data but not the length field, hence length + 4.
        const quint32 crc = quint32(crc32(0, typeAndData, uInt(length + 4)));
        if (crc != ReadBigEndian32(bytes, at + 8 + length))
            break;
        places.push_back({type, int(at + 8), int(length)});
        // IEND is listed before the walk stops; bytes after it are ignored.
        if (type == "IEND")
            break;
        at += 12 + qint64(length);
    }
    return places;
}

// The text of a tEXt, zTXt or iTXt chunk, with its keyword; false when the
// chunk cannot be read.
bool PngChunkText(const PngChunk& chunk, QByteArray* keyword, QByteArray* text)
{
    // Rejects both a missing separator (-1) and an empty keyword (0). Later failures return false
    // with *keyword already set.
    const int nul = chunk.Data.indexOf('\0');
    if (nul <= 0)
        return false;
    *keyword = chunk.Data.left(nul);
    if (chunk.Type == "tEXt") {
        *text = chunk.Data.mid(nul + 1);
        return true;
    }
    if (chunk.Type == "zTXt") {
        // The byte after the keyword's NUL is the compression method, where 0 is deflate; the size
        // test has to come first to keep the index in range.
        return nul + 2 <= chunk.Data.size() && chunk.Data[nul + 1] == '\0'
            && Inflate(chunk.Data.mid(nul + 2), text);
    }
    // iTXt: compression flag and method, language tag, translated keyword.
    if (nul + 3 > chunk.Data.size())
        return false;
    const bool compressed = chunk.Data[nul + 1] != '\0';
    // The search starts behind the flag and method bytes. Both strings may be empty, but each
    // needs its NUL.
    const int languageEnd = chunk.Data.indexOf('\0', nul + 3);
    const int translatedEnd = languageEnd < 0 ? -1 : chunk.Data.indexOf('\0', languageEnd + 1);
    if (translatedEnd < 0)
        return false;
    const QByteArray body = chunk.Data.mid(translatedEnd + 1);
    if (!compressed) {
        *text = body;
        return true;
    }
    return Inflate(body, text);
}

std::vector<PngChunk> PngChunks(const QByteArray& bytes)
{
    std::vector<PngChunk> chunks;
    for (const PngChunkPlace& place : PngChunkPlaces(bytes)) {
        if (place.type != "IDAT")
            chunks.push_back({place.type, bytes.mid(place.dataOffset, place.size)});
    }
    return chunks;
}

void AppendPngChunk(QByteArray& out, const QByteArray& type, const QByteArray& data)
{
    AppendBigEndian32(out, quint32(data.size()));
    // Kept as an offset, since the appends below may reallocate the buffer and leave an earlier
    // pointer dangling.
    const int start = int(out.size());
    out += type;
    out += data;
    const auto* typeAndData = reinterpret_cast<const Bytef*>(out.constData() + start);
    AppendBigEndian32(out, quint32(crc32(0, typeAndData, uInt(data.size() + 4))));
}

// Succeeds only when zlib reaches the stream's end, which includes its checksum test; *out is
// untouched on failure.
bool Inflate(const QByteArray& compressed, QByteArray* out, qint64 limit)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    QByteArray result;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    char buffer[16384];
    int code = Z_OK;
    while (code == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        code = inflate(&stream, Z_NO_FLUSH);
        result.append(buffer, int(sizeof buffer - stream.avail_out));
        // Tested after each block of up to 16 KiB, so output is bounded while it grows. The error
        // code replaces even Z_STREAM_END, so a result over the limit is refused.
        if (result.size() > limit)
            code = Z_MEM_ERROR;
        if (code == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    inflateEnd(&stream);
    if (code != Z_STREAM_END)
        return false;
    *out = result;
    return true;
}

QByteArray Deflate(const QByteArray& data)
{
    // size goes in as the worst-case capacity and comes back from compress2 as the bytes written,
    // which the resize then trims to.
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(int(size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.constData()),
                  uLong(data.size()), Z_DEFAULT_COMPRESSION)
        != Z_OK)
        return {};
    out.resize(int(size));
    return out;
}

QByteArray DecodeRawProfile(const QByteArray& text)
{
    // Name line, then the decimal length, then hex digits in lines.
    int at = 0;
    while (at < text.size() && text[at] == '\n')
        ++at;
    // Skips the name line; the profile's name is not checked here.
    at = text.indexOf('\n', at);
    if (at < 0)
        return {};
    ++at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n'))
        ++at;
    qint64 length = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && length < (1 << 28))
        length = length * 10 + (text[at++] - '0');
    QByteArray block;
    block.reserve(int(length));
    int high = -1;
    // Characters that are not hex digits are skipped, so lines may have any width. high holds the
    // first digit of a pair, or -1 when none is pending: '4' then '9' gives 0x49.
    for (; at < text.size() && block.size() < length; ++at) {
        const char c = text[at];
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = value;
        } else {
            block.append(char(high << 4 | value));
            high = -1;
        }
    }
    // Too few digits give an empty array, as does a missing or zero length; digits beyond the
    // stated length are not read.
    return block.size() == length ? block : QByteArray();
}

QByteArray EncodeRawProfile(const QByteArray& name, const QByteArray& block)
{
    // The number counts bytes, not hex digits, and is padded to 8 columns.
    QByteArray text = "\n" + name + "\n" + QByteArray::number(block.size()).rightJustified(8, ' ');
    const QByteArray hex = block.toHex();
    // 72 digits are 36 bytes a line; a 100-byte block gives lines of 72, 72 and 56 digits.
    for (int i = 0; i < hex.size(); i += 72)
        text += "\n" + hex.mid(i, 72);
    text += "\n";
    return text;
}

std::vector<PhotoshopResource> PhotoshopResources(const QByteArray& resources, bool* cut)
{
    std::vector<PhotoshopResource> list;
    if (cut != nullptr)
        *cut = false;
    qint64 at = 0;
    // 12 bytes is the smallest resource: signature 4, id 2, empty padded name 2, size 4. Ending
    // here, on a short rest or another signature, leaves *cut false.
    while (at + 12 <= resources.size() && resources.mid(int(at), 4) == "8BIM") {
        PhotoshopResource resource;
        resource.offset = at;
        resource.id = quint8(resources[int(at + 4)]) << 8 | quint8(resources[int(at + 5)]);
        // Counts the length byte along with the name, then rounds up to even: an empty name takes
        // 2 bytes, one of 4 characters takes 6.
        int nameLength = quint8(resources[int(at + 6)]) + 1;
        nameLength += nameLength & 1;
        const qint64 sizeAt = at + 6 + nameLength;
        resource.size = ReadBigEndian32(resources, sizeAt);
        resource.dataOffset = sizeAt + 4;
        // Also catches a name that runs past the block: the size then reads as 0, but dataOffset
        // already lies beyond the end.
        if (resource.dataOffset + resource.size > resources.size()) {
            if (cut != nullptr)
                *cut = true;
            break;
        }
        // An odd size has a pad byte: for a resource at 0 with an empty name and size 5, data
        // starts at 12 and the next resource at 18.
        resource.end = resource.dataOffset + resource.size + (resource.size & 1);
        list.push_back(resource);
        at = resource.end;
    }
    return list;
}

QByteArray IptcFromPhotoshop(const QByteArray& resources)
{
    // The first resource with this id wins; an empty result means there is none or it holds no
    // data.
    for (const PhotoshopResource& resource : PhotoshopResources(resources))
        if (resource.id == 0x0404)
            return resources.mid(int(resource.dataOffset), int(resource.size));
    return {};
}

void EnsureExiv2Ready()
{
    static std::once_flag once;
    // Concurrent first callers wait here until the set-up is complete. The log level applies to
    // exiv2 throughout the process.
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        // Extended XMP's pointer lives in this namespace, which exiv2 lacks.
        Exiv2::XmpProperties::registerNs("http://ns.adobe.com/xmp/note/", "xmpNote");
    });
}

namespace {

// Removes IFD0's entries with these tag numbers.
void eraseImageTags(Exiv2::ExifData& exif, std::initializer_list<uint16_t> tags)
{
    // erase returns the following entry, so the iterator advances only when nothing was removed.
    // Repeated tags all go, and the same numbers in other groups stay.
    for (auto it = exif.begin(); it != exif.end();) {
        if (it->groupName() == "Image" && std::find(tags.begin(), tags.end(), it->tag()) != tags.end())
            it = exif.erase(it);
        else
            ++it;
    }
}

} // namespace

void RemoveCarrierTags(Exiv2::ExifData& exif)
{
    // InterColorProfile, XMLPacket, IPTCNAA, ImageResources.
    eraseImageTags(exif, {0x8773, 0x02BC, 0x83BB, 0x8649});
}

// Orientation (0x0112) and the resolution tags (0x011A, 0x011B, 0x0128) are not in the list and so
// survive.
void RemoveImageStructureTags(Exiv2::ExifData& exif)
{
    // NewSubfileType, SubfileType, ImageWidth, ImageLength, BitsPerSample,
    // Compression, PhotometricInterpretation, Thresholding, FillOrder,
    // StripOffsets, SamplesPerPixel, RowsPerStrip, StripByteCounts,
    // MinSampleValue, MaxSampleValue, PlanarConfiguration, PageNumber,
    // TransferFunction, Predictor, ColorMap, TileWidth, TileLength,
    // TileOffsets, TileByteCounts, SubIFDs, InkSet, ExtraSamples, SampleFormat,
    // SMinSampleValue, SMaxSampleValue, JPEGTables, JPEGProc,
    // JPEGInterchangeFormat(Length), YCbCrCoefficients, YCbCrSubSampling,
    // YCbCrPositioning, ReferenceBlackWhite.
    eraseImageTags(exif, {0x00FE, 0x00FF, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x010A, 0x0111, 0x0115,
                          0x0116, 0x0117, 0x0118, 0x0119, 0x011C, 0x0129, 0x012D, 0x013D, 0x0140, 0x0142, 0x0143,
                          0x0144, 0x0145, 0x014A, 0x014C, 0x0152, 0x0153, 0x0154, 0x0155, 0x015B, 0x0200, 0x0201,
                          0x0202, 0x0211, 0x0212, 0x0213, 0x0214});
}

} // namespace MetadataSupport
