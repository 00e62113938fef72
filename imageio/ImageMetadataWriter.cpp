// Making metadata fit the saved pixels and writing it into PNG, JPEG and TIFF.
#include "ImageMetadataWriter.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <QBuffer>
#include <QColorSpace>
#include <QCryptographicHash>
#include <QImageWriter>

#include <exiv2/exiv2.hpp>

#include "ImageOrientation.h"
#include "MetadataSupport.h"

using namespace MetadataSupport;

namespace {

const QByteArray kExifHeader("Exif\0\0", 6);
const QByteArray kXmpHeader("http://ns.adobe.com/xap/1.0/\0", 29);
const QByteArray kXmpExtensionHeader("http://ns.adobe.com/xmp/extension/\0", 35);
const QByteArray kPhotoshopHeader("Photoshop 3.0\0", 14);
const QByteArray kJfifHeader("JFIF\0", 5);
const QByteArray kJfxxHeader("JFXX\0", 5);
const QByteArray kMpfHeader("MPF\0", 4);
// JFIF's fixed fields: identifier, version, units, two densities, and the
// thumbnail's width and height, whose pixels follow.
constexpr int kJfifFixedSize = 14;

// The largest XMP packet one JPEG segment holds (65535 minus the length
// bytes and the namespace), and the part of an extension segment's data.
constexpr int kMaxXmpInSegment = 65535 - 2 - 29;
constexpr int kExtensionPart = 65000;

// An EXIF thumbnail: the picture within 160 x 160, as a JPEG.
QByteArray thumbnailOf(const QImage& pixels)
{
    // A large picture is first picked down to four times the size without
    // filtering: smooth scaling would otherwise convert all of it first.
    const bool large = pixels.width() > 640 || pixels.height() > 640;
    const QImage picked = large ? pixels.scaled(640, 640, Qt::KeepAspectRatio, Qt::FastTransformation) : pixels;
    const QImage small = picked.convertToFormat(QImage::Format_RGB32)
                             .scaled(160, 160, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // A view of the pixels alone: no colour profile, no text for Qt to add.
    const QImage bare(small.constBits(), small.width(), small.height(), small.bytesPerLine(), small.format());
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(80);
    if (!writer.write(bare))
        return {};
    // A baseline JPEG with no segments of its own (not even JFIF's).
    QByteArray stripped = jpeg.left(2);
    int at = 2;
    for (const JpegSegment& segment : JpegSegments(jpeg)) {
        const bool metadata = (segment.marker >= 0xE0 && segment.marker <= 0xEF) || segment.marker == 0xFE;
        if (!metadata)
            stripped += jpeg.mid(segment.offset, segment.payloadOffset + segment.payloadSize - segment.offset);
        at = segment.payloadOffset + segment.payloadSize;
    }
    return stripped + jpeg.mid(at);
}

// Previews other than IFD1's thumbnail: whole IFDs that hold one, and the
// tags of maker notes that point at one.
bool isPreview(const Exiv2::Exifdatum& datum)
{
    const std::string group = datum.groupName();
    if (group == "Thumbnail")
        return false;
    if (group == "Image2" || group == "Image3" || group.rfind("SubImage", 0) == 0 || group.rfind("SubThumb", 0) == 0
        || group == "NikonPreview")
        return true;
    const std::string tag = datum.tagName();
    if (group == "Image")
        return tag == "JPEGInterchangeFormat" || tag == "JPEGInterchangeFormatLength";
    return tag.find("Preview") != std::string::npos || tag.find("Thumbnail") != std::string::npos;
}

// What a stored type holds, as far as telling a sound entry from a damaged
// one goes: numbers (integers, rationals, floats) or bytes (texts, undefined
// data, comments). Bytes count as numbers too.
enum TypeKind { kNumbers = 1, kBytes = 2 };

int kindsOf(Exiv2::TypeId type)
{
    switch (type) {
    case Exiv2::unsignedByte:
    case Exiv2::signedByte:
        return kNumbers | kBytes;
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
    case Exiv2::unsignedRational:
    case Exiv2::signedRational:
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble:
    case Exiv2::tiffIfd:
        return kNumbers;
    case Exiv2::asciiString:
    case Exiv2::undefined:
    case Exiv2::comment:
    case Exiv2::string:
        return kBytes;
    default:
        return 0;
    }
}

// Whether an entry could have come from a sound block. Writers store many
// tags with another type than exiv2's table gives them (UserComment as
// undefined bytes, ExposureBiasValue as RATIONAL), so only a type of the
// other kind marks an entry as decoded from damage: numbers where the tag
// holds a text, or a text where it holds numbers.
bool plausible(const Exiv2::Exifdatum& datum)
{
    const Exiv2::TypeId expected = Exiv2::ExifKey(datum.key()).defaultTypeId();
    const Exiv2::TypeId actual = datum.typeId();
    if (expected == Exiv2::invalidTypeId || expected == Exiv2::undefined || expected == actual)
        return true;
    return (kindsOf(expected) & kindsOf(actual)) != 0;
}

// A text is cut at its first NUL and ends with one (a damaged block gives
// texts without it, or with NULs inside).
bool terminateText(Exiv2::Exifdatum& datum)
{
    if (datum.typeId() != Exiv2::asciiString || datum.size() == 0)
        return false;
    std::vector<Exiv2::byte> bytes(size_t(datum.size()));
    datum.copy(bytes.data(), Exiv2::littleEndian);
    const auto end = std::find(bytes.begin(), bytes.end(), Exiv2::byte(0));
    if (end + 1 == bytes.end())
        return false;
    datum.setValue(std::string(bytes.begin(), end));
    return true;
}

QByteArray encodeExif(const Exiv2::ExifData& exif, Exiv2::ByteOrder order)
{
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, order, exif);
    return QByteArray(reinterpret_cast<const char*>(blob.data()), int(blob.size()));
}

// EXIF with nothing but the orientation (none when it is 1).
QByteArray orientationOnlyExif(int orientation)
{
    if (orientation == 1)
        return {};
    Exiv2::ExifData exif;
    exif["Exif.Image.Orientation"] = uint16_t(orientation);
    return encodeExif(exif, Exiv2::littleEndian);
}

struct ExifChanges
{
    bool renewPreviews = true;
    bool tidy = false; // drop entries whose type a known tag never has
    bool setOrientation = false;
    int orientation = 1;
    bool setSize = false;
    QSize size;
    bool swapResolution = false;
};

// IFD1's resolution, which a new thumbnail keeps: the source IFD1's, else
// IFD0's, else 72 dpi.
struct ThumbnailResolution
{
    Exiv2::URational x{72, 1};
    Exiv2::URational y{72, 1};
    uint16_t unit = 2;
};

ThumbnailResolution thumbnailResolution(const Exiv2::ExifData& exif)
{
    ThumbnailResolution r;
    for (const char* group : {"Exif.Image.", "Exif.Thumbnail."}) {
        const auto x = exif.findKey(Exiv2::ExifKey(std::string(group) + "XResolution"));
        const auto y = exif.findKey(Exiv2::ExifKey(std::string(group) + "YResolution"));
        const auto unit = exif.findKey(Exiv2::ExifKey(std::string(group) + "ResolutionUnit"));
        if (x != exif.end() && y != exif.end() && x->count() > 0 && y->count() > 0) {
            const Exiv2::Rational xr = x->toRational();
            const Exiv2::Rational yr = y->toRational();
            if (xr.first <= 0 || xr.second <= 0 || yr.first <= 0 || yr.second <= 0)
                continue;
            r.x = {uint32_t(xr.first), uint32_t(xr.second)};
            r.y = {uint32_t(yr.first), uint32_t(yr.second)};
            r.unit = unit != exif.end() && unit->count() > 0 ? uint16_t(unit->toLong()) : uint16_t(2);
        }
    }
    return r;
}

// The EXIF block with the changes made; the block as it was when nothing
// needed changing; null when exiv2 cannot read it.
std::optional<QByteArray> changedExif(const QByteArray& block, const QImage& pixels, const ExifChanges& changes)
{
    EnsureExiv2Ready();
    try {
        Exiv2::ExifData exif;
        const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(
            exif, reinterpret_cast<const Exiv2::byte*>(block.constData()), uint32_t(block.size()));
        if (exif.empty())
            return std::nullopt;
        bool changed = false;
        if (changes.tidy) {
            for (auto it = exif.begin(); it != exif.end();) {
                if (!plausible(*it)) {
                    it = exif.erase(it);
                    changed = true;
                } else {
                    changed = terminateText(*it) || changed;
                    ++it;
                }
            }
        }
        if (changes.renewPreviews) {
            for (auto it = exif.begin(); it != exif.end();) {
                if (isPreview(*it)) {
                    it = exif.erase(it);
                    changed = true;
                } else {
                    ++it;
                }
            }
            Exiv2::ExifThumb thumb(exif);
            if (thumb.copy().size_ > 0) {
                const ThumbnailResolution resolution = thumbnailResolution(exif);
                thumb.erase();
                const QByteArray jpeg = thumbnailOf(pixels);
                if (!jpeg.isEmpty())
                    thumb.setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(jpeg.constData()), long(jpeg.size()),
                                           resolution.x, resolution.y, resolution.unit);
                changed = true;
            }
        }
        if (changes.setOrientation) {
            const auto found = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
            const bool sound = found != exif.end() && found->typeId() == Exiv2::unsignedShort && found->count() == 1
                && found->toLong() == changes.orientation;
            if (found != exif.end() ? !sound : changes.orientation != 1) {
                exif["Exif.Image.Orientation"] = uint16_t(changes.orientation);
                changed = true;
            }
        }
        if (changes.setSize) {
            const std::pair<const char*, long> dimensions[] = {{"Exif.Photo.PixelXDimension", changes.size.width()},
                                                               {"Exif.Photo.PixelYDimension", changes.size.height()}};
            for (const auto& [key, value] : dimensions) {
                const auto found = exif.findKey(Exiv2::ExifKey(key));
                if (found != exif.end() && found->toLong() != value) {
                    exif[key] = uint32_t(value);
                    changed = true;
                }
            }
        }
        if (changes.swapResolution) {
            const auto x = exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
            const auto y = exif.findKey(Exiv2::ExifKey("Exif.Image.YResolution"));
            if (x != exif.end() && y != exif.end()) {
                const Exiv2::Value::AutoPtr xValue = x->getValue();
                x->setValue(&y->value());
                y->setValue(xValue.get());
                changed = true;
            }
        }
        if (!changed)
            return block;
        return encodeExif(exif, order == Exiv2::bigEndian ? Exiv2::bigEndian : Exiv2::littleEndian);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The XMP packet with xmp:Thumbnails dropped and, when asked, the
// orientation and pixel dimensions said anew; unchanged when nothing needed
// changing or the packet cannot be read.
QByteArray changedXmp(const QByteArray& packet, const ExifChanges& changes)
{
    if (packet.isEmpty())
        return packet;
    EnsureExiv2Ready();
    try {
        Exiv2::XmpData xmp;
        if (Exiv2::XmpParser::decode(xmp, packet.toStdString()) != 0)
            return packet;
        bool changed = false;
        for (auto it = xmp.begin(); it != xmp.end();) {
            if (it->key().rfind("Xmp.xmp.Thumbnails", 0) == 0) {
                it = xmp.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        auto setIfPresent = [&](const char* key, long value) {
            const auto found = xmp.findKey(Exiv2::XmpKey(key));
            if (found != xmp.end() && found->toLong() != value) {
                found->setValue(std::to_string(value));
                changed = true;
            }
        };
        if (changes.setOrientation)
            setIfPresent("Xmp.tiff.Orientation", changes.orientation);
        if (changes.setSize) {
            setIfPresent("Xmp.exif.PixelXDimension", changes.size.width());
            setIfPresent("Xmp.exif.PixelYDimension", changes.size.height());
            setIfPresent("Xmp.tiff.ImageWidth", changes.size.width());
            setIfPresent("Xmp.tiff.ImageLength", changes.size.height());
        }
        if (!changed)
            return packet;
        std::string encoded;
        if (Exiv2::XmpParser::encode(encoded, xmp, Exiv2::XmpParser::useCompactFormat) != 0)
            return packet;
        return QByteArray::fromStdString(encoded);
    } catch (const std::exception&) {
        return packet;
    }
}

// A Photoshop image-resource block without its thumbnail resources
// (0x0409, 0x040C); unchanged when it has none.
QByteArray withoutPhotoshopThumbnails(const QByteArray& resources)
{
    bool cut = false;
    const std::vector<PhotoshopResource> list = PhotoshopResources(resources, &cut);
    if (cut)
        return resources;
    QByteArray kept;
    bool dropped = false;
    qint64 at = 0;
    for (const PhotoshopResource& resource : list) {
        if (resource.end > resources.size())
            return resources;
        if (resource.id == 0x0409 || resource.id == 0x040C)
            dropped = true;
        else
            kept += resources.mid(int(resource.offset), int(resource.end - resource.offset));
        at = resource.end;
    }
    return dropped ? kept + resources.mid(int(at)) : resources;
}

QByteArray textChunk(const QByteArray& keyword, const QByteArray& utf8)
{
    // iTXt: keyword, no compression, no language, no translated keyword.
    return keyword + QByteArray("\0\0\0\0\0", 5) + utf8;
}

bool hasTextKeyword(const ImageMetadata& meta, const QByteArray& keyword)
{
    for (const PngChunk& chunk : meta.PngText)
        if (chunk.Data.startsWith(keyword + '\0'))
            return true;
    return false;
}

QByteArray bytesOf(Exiv2::BasicIo& io)
{
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf data = io.read(long(io.size()));
    return QByteArray(reinterpret_cast<const char*>(data.pData_), int(data.size_));
}

QByteArray segmentBytes(int marker, const QByteArray& payload)
{
    QByteArray bytes;
    bytes.append(char(0xFF)).append(char(marker));
    const int length = int(payload.size()) + 2;
    bytes.append(char(length >> 8)).append(char(length & 0xFF));
    return bytes + payload;
}

// The JPEG with a segment after its APPn segments.
QByteArray withSegment(const QByteArray& jpeg, int marker, const QByteArray& payload)
{
    int insertAt = 2;
    for (const JpegSegment& s : JpegSegments(jpeg)) {
        if (s.marker < 0xE0 || s.marker > 0xEF)
            break;
        insertAt = s.payloadOffset + s.payloadSize;
    }
    return jpeg.left(insertAt) + segmentBytes(marker, payload) + jpeg.mid(insertAt);
}

// The JPEG with the packet as XMP segments after its first segments (JFIF,
// EXIF): a main packet that names the extension by GUID, and the whole packet
// as the extension, in parts.
QByteArray withExtendedXmp(const QByteArray& jpeg, const QByteArray& packet)
{
    const QByteArray guid = QCryptographicHash::hash(packet, QCryptographicHash::Md5).toHex().toUpper();
    Exiv2::XmpData pointer;
    pointer["Xmp.xmpNote.HasExtendedXMP"] = guid.toStdString();
    std::string mainPacket;
    if (Exiv2::XmpParser::encode(mainPacket, pointer, Exiv2::XmpParser::useCompactFormat) != 0)
        return {};
    auto segment = [](const QByteArray& payload) {
        QByteArray bytes("\xFF\xE1", 2);
        const int length = int(payload.size()) + 2;
        bytes.append(char(length >> 8)).append(char(length & 0xFF));
        return bytes + payload;
    };
    QByteArray segments = segment(kXmpHeader + QByteArray::fromStdString(mainPacket));
    for (int offset = 0; offset < packet.size(); offset += kExtensionPart) {
        QByteArray payload = kXmpExtensionHeader + guid;
        AppendBigEndian32(payload, quint32(packet.size()));
        AppendBigEndian32(payload, quint32(offset));
        payload += packet.mid(offset, kExtensionPart);
        segments += segment(payload);
    }
    int insertAt = 2;
    for (const JpegSegment& s : JpegSegments(jpeg)) {
        if (s.marker != 0xE0 && s.marker != 0xE1)
            break;
        insertAt = s.payloadOffset + s.payloadSize;
    }
    return jpeg.left(insertAt) + segments + jpeg.mid(insertAt);
}

// A PNG text chunk's text in UTF-8, or empty when the metadata has none.
QByteArray pngText(const ImageMetadata& meta, const QByteArray& wanted)
{
    for (const PngChunk& chunk : meta.PngText) {
        QByteArray keyword;
        QByteArray text;
        if (PngChunkText(chunk, &keyword, &text) && keyword == wanted)
            return chunk.Type == "iTXt" ? text : QString::fromLatin1(text).toUtf8();
    }
    return {};
}

// Where a PNG's texts and a comment live in EXIF: a tag the source's EXIF
// already has is left as it is. In a TIFF, which has no comment segment, the
// comment becomes the image description.
void addTextHomes(Exiv2::ExifData& exif, const ImageMetadata& saved, bool tiff)
{
    const struct
    {
        const char* keyword;
        const char* key;
    } homes[] = {
        {"Author", "Exif.Image.Artist"},
        {"Copyright", "Exif.Image.Copyright"},
        {"Description", "Exif.Image.ImageDescription"},
        {"Software", "Exif.Image.Software"},
    };
    const auto addIfAbsent = [&exif](const char* key, const QByteArray& text) {
        if (!text.isEmpty() && exif.findKey(Exiv2::ExifKey(key)) == exif.end())
            exif[key] = text.toStdString();
    };
    if (tiff)
        addIfAbsent("Exif.Image.ImageDescription", saved.Comment);
    for (const auto& home : homes) {
        // The text that is the comment goes to COM in a JPEG, not twice.
        const QByteArray text = pngText(saved, home.keyword);
        if (!tiff && text == saved.Comment)
            continue;
        addIfAbsent(home.key, text);
    }
}

// The XMP packet with a PNG's Title as dc:title when the packet has none.
QByteArray withPngTitle(const ImageMetadata& saved)
{
    const QByteArray title = pngText(saved, "Title");
    if (title.isEmpty())
        return saved.Xmp;
    try {
        Exiv2::XmpData xmp;
        if (!saved.Xmp.isEmpty() && Exiv2::XmpParser::decode(xmp, saved.Xmp.toStdString()) != 0)
            return saved.Xmp;
        if (xmp.findKey(Exiv2::XmpKey("Xmp.dc.title")) != xmp.end())
            return saved.Xmp;
        xmp["Xmp.dc.title"] = "lang=x-default " + title.toStdString();
        std::string packet;
        if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) != 0)
            return saved.Xmp;
        return QByteArray::fromStdString(packet);
    } catch (const std::exception&) {
        return saved.Xmp;
    }
}

} // namespace

ImageMetadata MetadataForSavedImage(const ImageMetadata& source, const QImage& written, int orientation)
{
    ImageMetadata saved = source;
    ExifChanges changes;
    changes.tidy = true;
    changes.setOrientation = true;
    changes.orientation = orientation;
    changes.setSize = true;
    changes.size = written.size();
    changes.swapResolution = OrientationTransposes(source.Orientation) != OrientationTransposes(orientation);
    if (changes.swapResolution) {
        saved.Print = source.Print.Transposed();
        std::swap(saved.Resolution.PixelsPerUnitX, saved.Resolution.PixelsPerUnitY);
    }
    if (source.Exif.isEmpty()) {
        saved.Exif = orientationOnlyExif(orientation);
    } else {
        const std::optional<QByteArray> exif = changedExif(source.Exif, written, changes);
        saved.Exif = exif ? *exif : orientationOnlyExif(orientation);
    }
    saved.Xmp = changedXmp(source.Xmp, changes);
    saved.Orientation = orientation;
    return saved;
}

PngExtras PngExtrasFor(const ImageMetadata& saved, const QImage& written)
{
    PngExtras extras;
    extras.ReplaceText = true;
    extras.Resolution = saved.Resolution;
    if (!extras.Resolution.Valid && saved.Print.Valid) {
        // pHYs knows the metre or no unit at all.
        const double perMetre = saved.Print.Unit == PrintResolution::Inch ? 1 / 0.0254
            : saved.Print.Unit == PrintResolution::Centimetre                 ? 100
                                                                              : 1;
        extras.Resolution.Valid = true;
        extras.Resolution.Unit = saved.Print.Unit == PrintResolution::None ? 0 : 1;
        extras.Resolution.PixelsPerUnitX = quint32(qRound64(saved.Print.X * perMetre));
        extras.Resolution.PixelsPerUnitY = quint32(qRound64(saved.Print.Y * perMetre));
    }
    extras.OmitResolution = !extras.Resolution.Valid;
    // A PNG's own colour chunks go back as they were; without an ICC profile
    // they are its colour space, and Qt's profile made from them is left out.
    extras.HeaderChunks = saved.PngColour;
    extras.ReplaceColour = saved.Icc.isEmpty()
        && std::any_of(saved.PngColour.begin(), saved.PngColour.end(), [](const PngChunk& c) {
               return c.Type == "gAMA" || c.Type == "cHRM" || c.Type == "sRGB";
           });
    extras.Chunks = saved.PngText;
    if (!saved.Exif.isEmpty())
        extras.Chunks.push_back({"eXIf", saved.Exif});
    if (!saved.Xmp.isEmpty())
        extras.Chunks.push_back({"iTXt", textChunk("XML:com.adobe.xmp", saved.Xmp)});
    if (!saved.Iptc.isEmpty())
        extras.Chunks.push_back(
            {"zTXt", QByteArray("Raw profile type iptc\0\0", 23) + Deflate(EncodeRawProfile("iptc", saved.Iptc))});
    if (!saved.Comment.isEmpty() && !hasTextKeyword(saved, "Description") && !hasTextKeyword(saved, "Comment"))
        extras.Chunks.push_back({"iTXt", textChunk("Description", saved.Comment)});
    if (!saved.Icc.isEmpty() && !written.colorSpace().isValid())
        extras.Chunks.insert(extras.Chunks.begin(), {"iCCP", QByteArray("ICC profile\0\0", 13) + Deflate(saved.Icc)});
    return extras;
}

bool EmbedMetadata(QByteArray* file, const ImageMetadata& saved)
{
    const Container container = DetectContainer(*file);
    if (container != Container::Jpeg && container != Container::Tiff)
        return false;
    EnsureExiv2Ready();
    try {
        Exiv2::Image::AutoPtr image
            = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file->constData()), long(file->size()));
        if (!image.get())
            return false;
        image->readMetadata();

        // The encoder's own tags (a TIFF's structure) stay; the saved ones go over them.
        Exiv2::ExifData exif = image->exifData();
        Exiv2::ExifData source;
        try {
            Exiv2::ExifParser::decode(source, reinterpret_cast<const Exiv2::byte*>(saved.Exif.constData()),
                                      uint32_t(saved.Exif.size()));
        } catch (const std::exception&) {
            source.clear(); // what cannot be read is not written
        }
        {
            RemoveCarrierTags(source);
            RemoveImageStructureTags(source);
            for (const Exiv2::Exifdatum& datum : source) {
                const auto found = exif.findKey(Exiv2::ExifKey(datum.key()));
                if (found != exif.end())
                    found->setValue(&datum.value());
                else
                    exif.add(datum);
            }
        }
        addTextHomes(exif, saved, container == Container::Tiff);
        image->setExifData(exif);

        const QByteArray xmpPacket = withPngTitle(saved);
        const bool extended = container == Container::Jpeg && xmpPacket.size() > kMaxXmpInSegment;
        if (!xmpPacket.isEmpty() && !extended) {
            image->setXmpPacket(xmpPacket.toStdString());
            image->writeXmpFromPacket(true);
        }
        if (!saved.Iptc.isEmpty()) {
            Exiv2::IptcData iptc;
            if (Exiv2::IptcParser::decode(iptc, reinterpret_cast<const Exiv2::byte*>(saved.Iptc.constData()),
                                          uint32_t(saved.Iptc.size()))
                == 0)
                image->setIptcData(iptc);
        }
        if (!saved.Icc.isEmpty() && !image->iccProfileDefined()) {
            Exiv2::DataBuf icc(reinterpret_cast<const Exiv2::byte*>(saved.Icc.constData()), long(saved.Icc.size()));
            image->setIccProfile(icc, false);
        }
        image->writeMetadata();
        QByteArray result = bytesOf(image->io());
        if (extended) {
            result = withExtendedXmp(result, xmpPacket);
            if (result.isEmpty())
                return false;
        }
        // exiv2 would end the comment with a NUL; it goes in as it was.
        if (container == Container::Jpeg && !saved.Comment.isEmpty())
            result = withSegment(result, 0xFE, saved.Comment.left(65533));
        *file = result;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// A resolution as a TIFF RATIONAL: whole numbers over 1, anything else in
// ten-thousandths.
std::pair<quint32, quint32> rationalOf(double value)
{
    if (!(value > 0) || value > 1e6)
        return {1, 1};
    if (std::abs(value - std::round(value)) < 1e-6)
        return {quint32(std::lround(value)), 1};
    return {quint32(std::llround(value * 10000)), 10000};
}

void stateTiffResolution(QByteArray& tiff, const PrintResolution& resolution)
{
    const bool little = tiff.startsWith("II");
    const auto u16 = [&](qint64 at) -> int {
        if (at < 0 || at + 2 > tiff.size())
            return -1;
        const quint8 a = quint8(tiff[int(at)]), b = quint8(tiff[int(at) + 1]);
        return little ? (a | b << 8) : (a << 8 | b);
    };
    const auto u32 = [&](qint64 at) -> qint64 {
        return at + 4 > tiff.size() ? -1 : qint64(little ? ReadLittleEndian32(tiff, at) : ReadBigEndian32(tiff, at));
    };
    const auto put = [&](qint64 at, quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = little ? 8 * i : 8 * (bytes - 1 - i);
            tiff[int(at + i)] = char(value >> shift);
        }
    };
    const qint64 ifd = u32(4);
    const int count = u16(ifd);
    const auto x = rationalOf(resolution.Valid ? resolution.X : 1);
    const auto y = rationalOf(resolution.Valid ? resolution.Y : 1);
    const int unit = resolution.Valid ? resolution.Unit : PrintResolution::None;
    for (int i = 0; i < count; ++i) {
        const qint64 entry = ifd + 2 + qint64(i) * 12;
        if (entry + 12 > tiff.size())
            return;
        const int tag = u16(entry);
        const int type = u16(entry + 2);
        if ((tag == 282 || tag == 283) && type == 5 && u32(entry + 4) == 1) {
            const qint64 at = u32(entry + 8);
            if (at < 0 || at + 8 > tiff.size())
                continue;
            const auto& value = tag == 282 ? x : y;
            put(at, value.first, 4);
            put(at + 4, value.second, 4);
        } else if (tag == 296 && type == 3 && u32(entry + 4) == 1) {
            put(entry + 8, quint32(unit), 2);
        }
    }
}

void stateJfifResolution(QByteArray& jpeg, const PrintResolution& resolution)
{
    for (const JpegSegment& segment : JpegSegments(jpeg)) {
        if (segment.marker != 0xE0 || segment.payloadSize < kJfifFixedSize
            || !jpeg.mid(segment.payloadOffset, kJfifHeader.size()).startsWith(kJfifHeader))
            continue;
        // JFIF holds whole numbers: centimetres only when they are whole
        // (a PNG's pixels per metre seldom are), inches otherwise.
        PrintResolution r = resolution;
        const auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-6; };
        if (r.Valid && r.Unit == PrintResolution::Centimetre && !(whole(r.X) && whole(r.Y))) {
            r.Unit = PrintResolution::Inch;
            r.X *= 2.54;
            r.Y *= 2.54;
        }
        const bool fits = r.Valid && r.X < 65535.5 && r.Y < 65535.5;
        const int units = !fits ? 0 : r.Unit == PrintResolution::Inch ? 1 : r.Unit == PrintResolution::Centimetre ? 2 : 0;
        const int x = fits ? std::max(1, int(std::lround(r.X))) : 1;
        const int y = fits ? std::max(1, int(std::lround(r.Y))) : 1;
        const int at = segment.payloadOffset;
        jpeg[at + 7] = char(units);
        jpeg[at + 8] = char(x >> 8);
        jpeg[at + 9] = char(x & 0xFF);
        jpeg[at + 10] = char(y >> 8);
        jpeg[at + 11] = char(y & 0xFF);
        return;
    }
}

} // namespace

void StateResolution(QByteArray* file, const PrintResolution& resolution)
{
    switch (DetectContainer(*file)) {
    case Container::Tiff:
        stateTiffResolution(*file, resolution);
        break;
    case Container::Jpeg:
        stateJfifResolution(*file, resolution);
        break;
    default:
        break;
    }
}

QByteArray RefreshSegmentPreviews(int marker, const QByteArray& payload, const QImage& storedPixels)
{
    if (marker == 0xE1 && payload.startsWith(kExifHeader)) {
        const std::optional<QByteArray> exif = changedExif(payload.mid(kExifHeader.size()), storedPixels, ExifChanges());
        // A block exiv2 cannot read at all shows no viewer a thumbnail
        // either; it stays as it is, like every other segment.
        if (!exif)
            return payload;
        return *exif == payload.mid(kExifHeader.size()) ? payload : kExifHeader + *exif;
    }
    if (marker == 0xE1 && payload.startsWith(kXmpHeader)) {
        const QByteArray packet = payload.mid(kXmpHeader.size());
        const QByteArray changed = changedXmp(packet, ExifChanges());
        return changed == packet ? payload : kXmpHeader + changed;
    }
    if (marker == 0xE0 && payload.startsWith(kJfifHeader) && payload.size() >= kJfifFixedSize
        && (payload[12] != 0 || payload[13] != 0)) {
        // The header stays; its thumbnail goes (0 x 0, no pixels).
        QByteArray header = payload.left(kJfifFixedSize);
        header[12] = 0;
        header[13] = 0;
        return header;
    }
    // A JFIF extension segment holds only a thumbnail; the Multi-Picture
    // index points at previews stored after the picture's end, which a saved
    // file does not carry.
    if ((marker == 0xE0 && payload.startsWith(kJfxxHeader)) || (marker == 0xE2 && payload.startsWith(kMpfHeader)))
        return QByteArray();
    if (marker == 0xED && payload.startsWith(kPhotoshopHeader)) {
        const QByteArray resources = payload.mid(kPhotoshopHeader.size());
        const QByteArray kept = withoutPhotoshopThumbnails(resources);
        return kept == resources ? payload : kPhotoshopHeader + kept;
    }
    return payload;
}
