// Making and reading back picture files with metadata for the tests.
#include "MetadataFiles.h"

#include <QBuffer>
#include <QImageWriter>

#include <zlib.h>

namespace MetadataFiles {

namespace {

// Muting the log and starting the XMP parser happen in the initialiser of a static local, so they
// run once per process however often this is called. Functions here that parse or encode XMP call
// it first. The log level is global to exiv2, so the muting also affects later exiv2 use by the
// tests.
void ensureXmp()
{
    static const bool ready = [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        return Exiv2::XmpParser::initialize();
    }();
    (void)ready;
}

// Rewinds first, because the position is wherever the last read or write left it. The QByteArray
// constructor makes a deep copy, which is needed since data frees its memory on return.
QByteArray bytesOf(Exiv2::BasicIo& io)
{
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf data = io.read(long(io.size()));
    return QByteArray(reinterpret_cast<const char*>(data.pData_), int(data.size_));
}

} // namespace

QByteArray Encode(const QImage& image, const char* format, int quality)
{
    QByteArray bytes;
    // QBuffer writes straight into bytes, so the array is complete once write() returns. A
    // negative quality leaves the encoder's own default in place.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

Exiv2::ExifData CameraExif(int orientation, const QImage& thumbnail)
{
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Velmora Test Camera";
    exif["Exif.Image.Model"] = "Model 7";
    // The cast selects the unsigned 16-bit value type, which the orientation tag uses; a plain int
    // would be stored as a signed 32-bit value.
    exif["Exif.Image.Orientation"] = uint16_t(orientation);
    exif["Exif.Photo.DateTimeOriginal"] = "2024:05:06 07:08:09";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    // Latitude is three rationals for degrees, minutes and seconds: 48, 51 and 2400/100 = 24, so
    // 48° 51' 24" with the N reference above. add() stores its own clone, and the AutoPtr still
    // frees this one.
    Exiv2::Value::AutoPtr latitude = Exiv2::Value::create(Exiv2::unsignedRational);
    latitude->read("48/1 51/1 2400/100");
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), latitude.get());
    if (!thumbnail.isNull()) {
        const QByteArray jpeg = Encode(thumbnail, "JPEG", 90);
        // ExifThumb keeps a reference to exif, so the thumbnail set through it ends up in the data
        // returned below.
        Exiv2::ExifThumb thumb(exif);
        thumb.setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(jpeg.constData()), long(jpeg.size()));
    }
    return exif;
}

std::string XmpPacket(const std::string& title)
{
    ensureXmp();
    Exiv2::XmpData xmp;
    // The "lang=x-default " prefix is read by exiv2 as the language of the entry and does not
    // become part of the title text.
    xmp["Xmp.dc.title"] = "lang=x-default " + title;
    std::string packet;
    Exiv2::XmpParser::encode(packet, xmp);
    return packet;
}

QByteArray WithMetadata(const QByteArray& file, const Blocks& blocks)
{
    ensureXmp();
    Exiv2::Image::AutoPtr image
        = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file.constData()), long(file.size()));
    // Existing metadata is loaded before the blocks are replaced, so what the file already carried
    // is written back by writeMetadata() unless a block overrides it. Errors from exiv2 are not
    // caught here and reach the test as exceptions.
    image->readMetadata();
    if (!blocks.exif.empty())
        image->setExifData(blocks.exif);
    if (!blocks.xmp.empty())
        image->setXmpPacket(blocks.xmp);
    if (!blocks.iptc.empty())
        image->setIptcData(blocks.iptc);
    if (!blocks.comment.empty())
        image->setComment(blocks.comment);
    image->writeMetadata();
    // The new file lives in the image's own memory stream; the input array is not modified.
    return bytesOf(image->io());
}

ReadBack Read(const QByteArray& file)
{
    ensureXmp();
    ReadBack back;
    try {
        Exiv2::Image::AutoPtr image
            = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file.constData()), long(file.size()));
        image->readMetadata();
        // Set only after readMetadata() has returned, so false means that the file could not be
        // opened or parsed. If a later step throws, opened stays true and the fields filled so far
        // are kept.
        back.opened = true;
        back.exif = image->exifData();
        back.xmp = image->xmpData();
        back.iptc = image->iptcData();
        back.comment = image->comment();
        if (image->iccProfileDefined())
            back.icc = QByteArray(reinterpret_cast<const char*>(image->iccProfile()->pData_),
                                  int(image->iccProfile()->size_));
        const Exiv2::ExifThumbC thumb(back.exif);
        const Exiv2::DataBuf data = thumb.copy();
        if (data.size_ > 0)
            back.thumbnail = QImage::fromData(data.pData_, int(data.size_));
        Exiv2::PreviewManager previews(*image);
        back.previewCount = int(previews.getPreviewProperties().size());
    } catch (const std::exception&) {
    }
    return back;
}

std::string Value(const ReadBack& back, const std::string& key)
{
    try {
        // rfind with position 0 can match only at the start, so this tests for a prefix. Keys with
        // neither prefix are taken as IPTC, and a key that exiv2 rejects throws and yields an
        // empty string.
        if (key.rfind("Exif.", 0) == 0) {
            const auto it = back.exif.findKey(Exiv2::ExifKey(key));
            return it == back.exif.end() ? std::string() : it->toString();
        }
        if (key.rfind("Xmp.", 0) == 0) {
            const auto it = back.xmp.findKey(Exiv2::XmpKey(key));
            return it == back.xmp.end() ? std::string() : it->toString();
        }
        const auto it = back.iptc.findKey(Exiv2::IptcKey(key));
        return it == back.iptc.end() ? std::string() : it->toString();
    } catch (const std::exception&) {
        return {};
    }
}

QByteArray InsertJpegSegment(const QByteArray& jpeg, int marker, const QByteArray& payload)
{
    QByteArray segment;
    segment.append(char(0xFF)).append(char(marker));
    // The length field counts its own two bytes but not the marker: a payload of 3 bytes gives 5,
    // stored high byte first as 00 05. It is 16 bits wide, so the payload can be at most 65533
    // bytes.
    const int length = int(payload.size()) + 2;
    segment.append(char(length >> 8)).append(char(length & 0xFF));
    segment += payload;
    return jpeg.left(2) + segment + jpeg.mid(2);
}

QByteArray PngChunkBytes(const QByteArray& type, const QByteArray& data)
{
    QByteArray chunk;
    const quint32 length = quint32(data.size());
    chunk.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
    chunk += type + data;
    // The CRC covers type and data but not the length, so it starts 4 bytes in and runs for length
    // + 4 bytes. This relies on type being exactly four characters.
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(chunk.constData() + 4), uInt(length + 4)));
    chunk.append(char(crc >> 24)).append(char(crc >> 16)).append(char(crc >> 8)).append(char(crc));
    return chunk;
}

QByteArray InsertPngChunk(const QByteArray& png, const QByteArray& type, const QByteArray& data)
{
    // The 8-byte signature, 12 bytes of length, type and CRC, and the 13 data bytes of IHDR make
    // 33, the offset of the next chunk.
    const int afterHeader = 8 + 12 + 13;
    return png.left(afterHeader) + PngChunkBytes(type, data) + png.mid(afterHeader);
}

QByteArray ExifBlock(const Exiv2::ExifData& exif, Exiv2::ByteOrder order)
{
    Exiv2::Blob blob;
    // The block starts at the TIFF header; the "Exif" identifier that a JPEG APP1 segment needs in
    // front is not included.
    Exiv2::ExifParser::encode(blob, order, exif);
    return QByteArray(reinterpret_cast<const char*>(blob.data()), int(blob.size()));
}

} // namespace MetadataFiles
