// Reading a file's metadata blocks: JPEG segments and PNG chunks are walked
// here, so every block comes out as stored and a damaged one costs only
// itself; TIFF and other formats go through exiv2. exiv2 also merges a JPEG's
// extended XMP and reads what a TIFF's IFD0 holds.
#include "ImageMetadata.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <QString>

#include <exiv2/exiv2.hpp>
#include <zlib.h>

#include "MetadataSupport.h"

namespace {

using namespace MetadataSupport;

// Sorts a picture's bytes by container, lets one reader fill an ImageMetadata passed by reference,
// then derives the print resolution and orientation from the blocks found. The JPEG reader gathers
// pieces that can span several segments first and joins them after its walk, while the PNG reader
// takes each chunk as it comes. ExifResolution and ExifOrientation work on a bare EXIF block, so
// they must run after the reader has set Exif. In the JPEG and PNG walks an EXIF or XMP block that
// is already filled is not overwritten by a later one.
const QByteArray kExifHeader("Exif\0\0", 6);
// The explicit lengths count the NUL bytes. Built from the literal alone, the array would stop at
// the first NUL, and the payload cut after the header would start too early.
const QByteArray kXmpHeader("http://ns.adobe.com/xap/1.0/\0", 29);
const QByteArray kXmpExtensionHeader("http://ns.adobe.com/xmp/extension/\0", 35);
const QByteArray kIccHeader("ICC_PROFILE\0", 12);
const QByteArray kPhotoshopHeader("Photoshop 3.0\0", 14);

// A JPEG's extended XMP: parts of one serialised packet, each at its offset.
struct ExtendedXmp
{
    quint32 fullLength = 0;
    // Keyed by offset, so iteration runs in packet order whatever order the segments had in the
    // file; a part repeated at the same offset replaces the earlier one.
    std::map<quint32, QByteArray> parts;

    // Each part must start exactly where the bytes joined so far end, so overlaps fail as gaps do.
    // Parts at 0 (65000 bytes) and 65000 (10 bytes) with a full length of 65010 join; without the
    // first, offset 65000 meets size 0 and the result is empty.
    QByteArray joined() const
    {
        QByteArray whole;
        for (const auto& part : parts) {
            if (part.first != quint32(whole.size()))
                return {}; // a gap: the packet cannot be read
            whole += part.second;
        }
        return quint32(whole.size()) == fullLength ? whole : QByteArray();
    }
};

// The XMP of the main packet with the extension's properties added.
QByteArray mergeExtendedXmp(const QByteArray& mainPacket, const QByteArray& extension)
{
    // Every failure below returns the main packet as it came in, so a bad extension cannot cost
    // the properties already read.
    EnsureExiv2Ready();
    try {
        Exiv2::XmpData mainData;
        Exiv2::XmpData extensionData;
        if (Exiv2::XmpParser::decode(mainData, mainPacket.toStdString()) != 0
            || Exiv2::XmpParser::decode(extensionData, extension.toStdString()) != 0)
            return mainPacket;
        for (const Exiv2::Xmpdatum& datum : extensionData)
            mainData.add(datum);
        // The note points at a separate extension by GUID. Its properties are now in this packet,
        // so keeping the note would announce an extension that no longer goes with it.
        const auto note = mainData.findKey(Exiv2::XmpKey("Xmp.xmpNote.HasExtendedXMP"));
        if (note != mainData.end())
            mainData.erase(note);
        std::string merged;
        if (Exiv2::XmpParser::encode(merged, mainData, Exiv2::XmpParser::useCompactFormat) != 0)
            return mainPacket;
        return QByteArray::fromStdString(merged);
    } catch (const std::exception&) {
        return mainPacket;
    }
}

const QByteArray kJfifHeader("JFIF\0", 5);

// A JFIF header's density: units (0 aspect, 1 inch, 2 cm) and two 16-bit values.
PrintResolution jfifResolution(const QByteArray& payload)
{
    PrintResolution r;
    // The last byte read below is at index 11.
    if (payload.size() < 12)
        return r;
    // The five identifier bytes and two version bytes come first. Bytes 01 00 48 00 48 from here
    // mean 72 by 72 per inch. The quint8 casts keep bytes of 0x80 and above from turning negative
    // where char is signed.
    const int units = quint8(payload[7]);
    const int x = quint8(payload[8]) << 8 | quint8(payload[9]);
    const int y = quint8(payload[10]) << 8 | quint8(payload[11]);
    // The result stays invalid, so readJpeg will still try a later JFIF segment.
    if (x == 0 || y == 0 || units > 2)
        return r;
    r.Valid = true;
    r.X = x;
    r.Y = y;
    r.Unit = units == 0 ? PrintResolution::None : units == 1 ? PrintResolution::Inch : PrintResolution::Centimetre;
    return r;
}

// ICC chunks, extended XMP parts and Photoshop data are only collected inside the loop. They are
// put together after it, because a single segment may hold just a piece of them.
void readJpeg(const QByteArray& bytes, ImageMetadata& meta)
{
    PrintResolution jfif;
    std::map<int, QByteArray> iccChunks;
    int iccCount = 0;
    std::map<QByteArray, ExtendedXmp> extensions;
    QByteArray photoshop;
    for (const JpegSegment& segment : JpegSegments(bytes)) {
        const QByteArray payload = bytes.mid(segment.payloadOffset, segment.payloadSize);
        if (segment.marker == 0xE0 && payload.startsWith(kJfifHeader) && !jfif.Valid) {
            jfif = jfifResolution(payload);
        } else if (segment.marker == 0xE1 && payload.startsWith(kExifHeader) && meta.Exif.isEmpty()) {
            // Without the header the block begins at its TIFF header, from which the offsets
            // inside it are counted.
            meta.Exif = payload.mid(kExifHeader.size());
        } else if (segment.marker == 0xE1 && payload.startsWith(kXmpHeader) && meta.Xmp.isEmpty()) {
            meta.Xmp = payload.mid(kXmpHeader.size());
        } else if (segment.marker == 0xE1 && payload.startsWith(kXmpExtensionHeader)) {
            // GUID (32 hex digits), full length and this part's offset.
            const int at = kXmpExtensionHeader.size();
            // 32 bytes of GUID and two 4-byte numbers; a shorter segment is skipped before
            // anything is read from it.
            if (payload.size() < at + 40)
                continue;
            ExtendedXmp& extension = extensions[payload.mid(at, 32)];
            extension.fullLength = ReadBigEndian32(payload, at + 32);
            extension.parts[ReadBigEndian32(payload, at + 36)] = payload.mid(at + 40);
        } else if (segment.marker == 0xE2 && payload.startsWith(kIccHeader) && payload.size() >= 14) {
            // Byte 12 is the chunk's number and byte 13 the total. The map puts chunks in number
            // order even if the file does not.
            iccCount = quint8(payload[13]);
            iccChunks[quint8(payload[12])] = payload.mid(14);
        } else if (segment.marker == 0xED && payload.startsWith(kPhotoshopHeader)) {
            // Appended rather than parsed at once, since a resource may continue in the next APP13
            // segment.
            photoshop += payload.mid(kPhotoshopHeader.size());
        } else if (segment.marker == 0xFE && meta.Comment.isEmpty()) {
            meta.Comment = payload;
            // A comment made only of NULs ends up empty, so the next COM segment gets its chance.
            while (meta.Comment.endsWith('\0'))
                meta.Comment.chop(1);
        }
    }
    // An incomplete profile is dropped whole: chunks 1 and 3 of a stated 3 give a map size of 2,
    // and Icc stays empty.
    if (!iccChunks.empty() && int(iccChunks.size()) == iccCount) {
        for (const auto& chunk : iccChunks)
            meta.Icc += chunk.second;
    }
    if (!meta.Xmp.isEmpty() && !extensions.empty()) {
        // The main packet names the extension it belongs to; take that one
        // (or the only one when it names none readable).
        for (const auto& extension : extensions) {
            if (!meta.Xmp.contains(extension.first) && extensions.size() > 1)
                continue;
            const QByteArray joined = extension.second.joined();
            // A packet with gaps joins to nothing, and the loop goes on to the next candidate.
            if (!joined.isEmpty()) {
                meta.Xmp = mergeExtendedXmp(meta.Xmp, joined);
                break;
            }
        }
    }
    meta.Iptc = IptcFromPhotoshop(photoshop);
    // An absolute JFIF density is what readers take; EXIF's comes next, and
    // a JFIF aspect ratio only when nothing says more.
    const PrintResolution exif = ExifResolution(meta.Exif);
    // JFIF at 72 per inch wins over EXIF at 300; a JFIF 1:1 aspect gives way to EXIF at 300, and
    // stands only when EXIF states nothing valid.
    meta.Print = jfif.Valid && jfif.Unit != PrintResolution::None ? jfif : exif.Valid ? exif : jfif;
}

void readPng(const QByteArray& bytes, ImageMetadata& meta)
{
    QByteArray commentKeyword;
    for (const PngChunk& chunk : PngChunks(bytes)) {
        if (chunk.Type == "eXIf" && meta.Exif.isEmpty()) {
            // Both forms, with and without the JPEG prefix, end up starting at the TIFF header.
            meta.Exif = chunk.Data.startsWith(kExifHeader) ? chunk.Data.mid(kExifHeader.size()) : chunk.Data;
        } else if (chunk.Type == "iCCP" && meta.Icc.isEmpty()) {
            const int nul = chunk.Data.indexOf('\0');
            // After the profile name come a NUL and one compression-method byte, then the zlib
            // data. For the name "ICC profile" the NUL is at 11 and the data start at 13.
            if (nul > 0 && nul + 2 <= chunk.Data.size())
                Inflate(chunk.Data.mid(nul + 2), &meta.Icc);
        } else if (chunk.Type == "gAMA" || chunk.Type == "cHRM" || chunk.Type == "sRGB" || chunk.Type == "sBIT"
                   || chunk.Type == "tIME") {
            meta.PngColour.push_back(chunk);
        } else if (chunk.Type == "pHYs" && chunk.Data.size() == 9 && !meta.Resolution.Valid) {
            meta.Resolution.Valid = true;
            meta.Resolution.PixelsPerUnitX = ReadBigEndian32(chunk.Data, 0);
            meta.Resolution.PixelsPerUnitY = ReadBigEndian32(chunk.Data, 4);
            meta.Resolution.Unit = quint8(chunk.Data[8]);
        } else if (chunk.Type == "tEXt" || chunk.Type == "zTXt" || chunk.Type == "iTXt") {
            QByteArray keyword;
            QByteArray text;
            const bool readable = PngChunkText(chunk, &keyword, &text);
            if (readable && keyword == "XML:com.adobe.xmp") {
                if (meta.Xmp.isEmpty())
                    meta.Xmp = text;
            } else if (readable && keyword.startsWith("Raw profile type ")) {
                // 17 is the length of the prefix including its last space, so "Raw profile type
                // IPTC" gives "iptc".
                const QByteArray kind = keyword.mid(17).toLower();
                const QByteArray block = DecodeRawProfile(text);
                if ((kind == "exif" || kind == "app1") && meta.Exif.isEmpty() && !block.isEmpty()) {
                    meta.Exif = block.startsWith(kExifHeader) ? block.mid(kExifHeader.size()) : block;
                } else if (kind == "iptc" && meta.Iptc.isEmpty()) {
                    meta.Iptc = block.startsWith("8BIM") ? IptcFromPhotoshop(block) : block;
                } else if (kind == "xmp" && meta.Xmp.isEmpty()) {
                    meta.Xmp = block;
                } else if (kind == "icc" || kind == "icm") {
                    // Tested inside the branch, so a second ICC profile is dropped instead of
                    // falling through to PngText.
                    if (meta.Icc.isEmpty())
                        meta.Icc = block;
                } else {
                    meta.PngText.push_back(chunk);
                }
            } else {
                meta.PngText.push_back(chunk);
                // The comment other formats get: a "Comment", else a "Description".
                if (readable && (keyword == "Comment" || (keyword == "Description" && commentKeyword != "Comment"))) {
                    // tEXt and zTXt hold Latin-1 and iTXt holds UTF-8, so byte E9 from a tEXt
                    // chunk becomes C3 A9. A later "Comment" replaces a "Description", but not the
                    // other way round.
                    meta.Comment = chunk.Type == "iTXt" ? text : QString::fromLatin1(text).toUtf8();
                    commentKeyword = keyword;
                }
            }
        }
    }
}

// TIFF and everything else exiv2 knows.
void readWithExiv2(const QByteArray& bytes, ImageMetadata& meta)
{
    // Blocks go into meta one by one in a fixed order, so an exception while reading XMP leaves
    // Exif set but skips IPTC, ICC and the comment.
    EnsureExiv2Ready();
    try {
        Exiv2::Image::AutoPtr image
            = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), long(bytes.size()));
        if (!image.get())
            return;
        image->readMetadata();
        // A copy, so removing tags leaves the image's own data alone.
        Exiv2::ExifData exif = image->exifData();
        // Blocks kept on their own, and the file's own image structure.
        RemoveCarrierTags(exif);
        RemoveImageStructureTags(exif);
        if (!exif.empty()) {
            Exiv2::Blob blob;
            // Keeps the file's byte order; anything other than big-endian, an unknown order
            // included, is written as little-endian.
            Exiv2::ExifParser::encode(blob, image->byteOrder() == Exiv2::bigEndian ? Exiv2::bigEndian : Exiv2::littleEndian,
                                      exif);
            meta.Exif = QByteArray(reinterpret_cast<const char*>(blob.data()), int(blob.size()));
        }
        meta.Xmp = QByteArray::fromStdString(image->xmpPacket());
        if (!image->iptcData().empty()) {
            const Exiv2::DataBuf iptc = Exiv2::IptcParser::encode(image->iptcData());
            meta.Iptc = QByteArray(reinterpret_cast<const char*>(iptc.pData_), int(iptc.size_));
        }
        if (image->iccProfileDefined()) {
            const Exiv2::DataBuf* icc = image->iccProfile();
            meta.Icc = QByteArray(reinterpret_cast<const char*>(icc->pData_), int(icc->size_));
        }
        meta.Comment = QByteArray::fromStdString(image->comment());
    } catch (const std::exception&) {
        // Whatever was read before the damage stays.
    }
}

} // namespace

bool ImageMetadata::IsEmpty() const
{
    // The TIFF storage details are not consulted, so a TIFF with nothing else to say still counts
    // as empty.
    return Exif.isEmpty() && Xmp.isEmpty() && Iptc.isEmpty() && Icc.isEmpty() && Comment.isEmpty() && PngText.empty()
        && !Resolution.Valid && !Print.Valid && PngColour.empty() && Orientation == 1;
}

ImageMetadata ReadImageMetadata(const QByteArray& fileBytes)
{
    ImageMetadata meta;
    switch (DetectContainer(fileBytes)) {
    case Container::Jpeg:
        readJpeg(fileBytes, meta);
        break;
    case Container::Png:
        readPng(fileBytes, meta);
        // A zero on either axis makes pHYs useless as a print resolution, and EXIF is asked
        // instead.
        if (meta.Resolution.Valid && meta.Resolution.PixelsPerUnitX > 0 && meta.Resolution.PixelsPerUnitY > 0) {
            meta.Print.Valid = true;
            const bool metre = meta.Resolution.Unit == 1;
            meta.Print.Unit = metre ? PrintResolution::Centimetre : PrintResolution::None;
            // Pixels per metre become pixels per centimetre: 11811 gives 118.11, which is about
            // 300 per inch.
            meta.Print.X = metre ? meta.Resolution.PixelsPerUnitX / 100.0 : meta.Resolution.PixelsPerUnitX;
            meta.Print.Y = metre ? meta.Resolution.PixelsPerUnitY / 100.0 : meta.Resolution.PixelsPerUnitY;
        } else {
            meta.Print = ExifResolution(meta.Exif);
        }
        break;
    case Container::Tiff: {
        readWithExiv2(fileBytes, meta);
        meta.Print = ExifResolution(meta.Exif);
        meta.Tiff = ReadTiffStorage(fileBytes);
        // The file's own IFD0 holds the orientation, whatever exiv2 made of the rest.
        const int orientation = ExifOrientation(fileBytes);
        if (orientation >= 1 && orientation <= 8)
            meta.Orientation = orientation;
        // Returns early so that the orientation taken from meta.Exif below cannot replace the one
        // from the file's own IFD0.
        return meta;
    }
    case Container::Other:
        readWithExiv2(fileBytes, meta);
        break;
    }
    // A result of 0 or above 8 leaves the default of 1, meaning upright.
    const int orientation = ExifOrientation(meta.Exif);
    if (orientation >= 1 && orientation <= 8)
        meta.Orientation = orientation;
    return meta;
}

PrintResolution ExifResolution(const QByteArray& exif)
{
    PrintResolution r;
    if (exif.size() < 8)
        return r;
    EnsureExiv2Ready();
    try {
        Exiv2::ExifData data;
        Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(exif.constData()), uint32_t(exif.size()));
        const auto x = data.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
        const auto y = data.findKey(Exiv2::ExifKey("Exif.Image.YResolution"));
        if (x == data.end() || y == data.end() || x->count() < 1 || y->count() < 1)
            return r;
        const double xv = x->toFloat();
        const double yv = y->toFloat();
        // Written as a negated comparison so that NaN is refused too.
        if (!(xv > 0) || !(yv > 0))
            return r;
        const auto unit = data.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
        const long u = unit == data.end() || unit->count() < 1 ? long(PrintResolution::Inch) : unit->toLong();
        // The accepted range 1 to 3 matches the Unit enum, so the tag's value can be stored
        // unchanged.
        if (u < PrintResolution::None || u > PrintResolution::Centimetre)
            return r;
        // Set only after every conversion that can throw, so a caught exception returns an invalid
        // resolution.
        r.Valid = true;
        r.X = xv;
        r.Y = yv;
        r.Unit = int(u);
    } catch (const std::exception&) {
    }
    return r;
}

// Walks the bytes without exiv2, so damage elsewhere in the block does not hide the tag. The value
// comes back unchecked, and callers must test for 1 to 8.
int ExifOrientation(const QByteArray& exif)
{
    // TIFF header, then IFD0's entries: tag, type, count, value.
    if (exif.size() < 8)
        return 0;
    bool little;
    if (exif.startsWith("II*\0"))
        little = true;
    else if (exif.startsWith(QByteArray("MM\0*", 4)))
        little = false;
    else
        return 0;
    // Gives -1 outside the block. Offsets are 64-bit because a damaged block can state one near 4
    // GB, which would overflow an int.
    const auto u16 = [&](qint64 at) -> int {
        if (at < 0 || at + 2 > exif.size())
            return -1;
        const quint8 a = quint8(exif[int(at)]);
        const quint8 b = quint8(exif[int(at) + 1]);
        return little ? (a | b << 8) : (a << 8 | b);
    };
    const qint64 ifd = little ? ReadLittleEndian32(exif, 4) : ReadBigEndian32(exif, 4);
    const int count = u16(ifd);
    // An IFD offset beyond the block makes count -1, so the loop never runs.
    for (int i = 0; i < count; ++i) {
        // The IFD opens with a 2-byte count, followed by 12-byte entries: with the IFD at 8, entry
        // 2 starts at 8 + 2 + 24 = 34.
        const qint64 entry = ifd + 2 + qint64(i) * 12;
        const int tag = u16(entry);
        if (tag < 0)
            return 0;
        if (tag == 274) {
            // SHORT (3), one value, held in the entry itself.
            if (u16(entry + 2) != 3)
                return 0;
            // A value cut off by the block's end reads as -1 and is returned as 0, the same as no
            // tag.
            return qMax(u16(entry + 8), 0);
        }
    }
    return 0;
}
