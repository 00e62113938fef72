// What a save keeps of the opened file besides the pixels, for every pair of
// JPEG, PNG and TIFF as source and target: the files are made here, opened
// and saved as the program does, and read back with exiv2 (and, for what is
// no metadata, the PNG chunks or TIFF tags themselves).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include "CBitmap.h"
#include "ImageOrientation.h"
#include "JpegFixtures.h"
#include "ImageCodecs.h"
#include "ImageMetadata.h"
#include "MetadataFiles.h"
#include "MetadataSupport.h"

#include <tiffio.h>

using namespace MetadataFiles;

namespace {

const char* const kFormats[] = {"JPEG", "PNG", "TIFF"};

QByteArray clsidOf(const std::string& format)
{
    return format == "JPEG" ? "jpeg" : format == "PNG" ? "png" : "tiff";
}

QImage plainPicture(int width = 64, int height = 48)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(40 + x, 90 + y, 160));
    return image;
}

// Opens the source as the program does, paints a small square (so a JPEG
// re-encodes some of its blocks) and saves it in the target format.
class SaveKeeps : public ::testing::Test
{
protected:
    QTemporaryDir dir;

    QByteArray save(const QByteArray& source, const std::string& target, bool paint = true)
    {
        const QString in = dir.filePath("source");
        const QString out = dir.filePath("saved");
        {
            QFile file(in);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(source);
        }
        QFile::remove(out);
        const std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(in);
        EXPECT_TRUE(bitmap);
        if (!bitmap)
            return {};
        if (paint) {
            BitmapData data;
            EXPECT_EQ(bitmap->LockBits(QRect(2, 2, 4, 4), ImageLockModeWrite, PixelFormat24bppRGB, &data), Status::Ok);
            for (int y = 0; y < data.Height; ++y)
                std::fill_n(static_cast<uchar*>(data.Scan0) + y * data.Stride, 3 * data.Width, uchar(250));
            EXPECT_EQ(bitmap->UnlockBits(&data), Status::Ok);
        }
        EXPECT_EQ(SaveImageToFile(*bitmap, out, clsidOf(target)), Status::Ok);
        QFile file(out);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }
};

using Pair = std::tuple<const char*, const char*>;
class SaveKeepsPairs : public SaveKeeps, public ::testing::WithParamInterface<Pair>
{
protected:
    std::string from() const { return std::get<0>(GetParam()); }
    std::string to() const { return std::get<1>(GetParam()); }
    std::string what() const { return from() + " -> " + to(); }
};

std::string pairName(const ::testing::TestParamInfo<Pair>& info)
{
    return std::string(std::get<0>(info.param)) + "_to_" + std::get<1>(info.param);
}

Exiv2::Value::AutoPtr valueOf(Exiv2::TypeId type, const std::string& text)
{
    Exiv2::Value::AutoPtr value = Exiv2::Value::create(type);
    value->read(text);
    return value;
}

} // namespace

// Tags cameras write with another type than exiv2's own table gives them:
// comments as undefined bytes with a character-set prefix, APEX values as
// RATIONAL where the table says SRATIONAL.
TEST_P(SaveKeepsPairs, EveryExifTagWhateverItsStoredType)
{
    const struct
    {
        const char* key;
        Exiv2::TypeId type;
        const char* value;
    } tags[] = {
        {"Exif.Photo.UserComment", Exiv2::undefined, "65 83 67 73 73 0 0 0 115 104 111 116 32 97 116 32 100 97 119 110"},
        {"Exif.GPSInfo.GPSProcessingMethod", Exiv2::undefined, "65 83 67 73 73 0 0 0 71 80 83"},
        {"Exif.GPSInfo.GPSAreaInformation", Exiv2::undefined, "65 83 67 73 73 0 0 0 80 105 101 114"},
        {"Exif.Photo.ExposureBiasValue", Exiv2::unsignedRational, "1/3"},
        {"Exif.Photo.ShutterSpeedValue", Exiv2::unsignedRational, "7/1"},
        {"Exif.Photo.FNumber", Exiv2::unsignedRational, "28/10"},
    };
    Blocks blocks;
    blocks.exif = CameraExif(1);
    for (const auto& tag : tags)
        blocks.exif.add(Exiv2::ExifKey(tag.key), valueOf(tag.type, tag.value).get());
    const QByteArray source = WithMetadata(Encode(plainPicture(), from().c_str()), blocks);
    const ReadBack before = Read(source);
    for (const auto& tag : tags)
        ASSERT_NE(Value(before, tag.key), "") << tag.key << " in the " << from() << " source";

    const ReadBack after = Read(save(source, to()));
    ASSERT_TRUE(after.opened) << what();
    for (const auto& tag : tags) {
        const auto was = before.exif.findKey(Exiv2::ExifKey(tag.key));
        const auto is = after.exif.findKey(Exiv2::ExifKey(tag.key));
        ASSERT_NE(is, after.exif.end()) << tag.key << ", " << what();
        EXPECT_EQ(is->typeId(), was->typeId()) << tag.key << ", " << what();
        EXPECT_EQ(is->toString(), was->toString()) << tag.key << ", " << what();
    }
    EXPECT_EQ(Value(after, "Exif.Image.Make"), "Velmora Test Camera") << what();
}

INSTANTIATE_TEST_SUITE_P(Pairs, SaveKeepsPairs,
                         ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::ValuesIn(kFormats)), pairName);

namespace {

// A resolution as a saved file states it: dots per inch, or an aspect ratio
// (unit "none").
struct StatedResolution
{
    bool found = false;
    double x = 0, y = 0;
    bool absolute = true;
};

quint32 bigEndian32(const QByteArray& b, int at)
{
    return quint32(quint8(b[at])) << 24 | quint32(quint8(b[at + 1])) << 16 | quint32(quint8(b[at + 2])) << 8
        | quint8(b[at + 3]);
}

// PNG: the pHYs chunk; JPEG: the JFIF header; TIFF, and a JPEG without
// JFIF: IFD0's tags, by exiv2.
StatedResolution statedResolution(const QByteArray& file)
{
    StatedResolution r;
    if (file.startsWith("\x89PNG")) {
        const int at = int(file.indexOf("pHYs"));
        if (at < 0 || at + 13 > file.size())
            return r;
        r.found = true;
        r.absolute = file[at + 12] == 1;
        const double scale = r.absolute ? 0.0254 : 1;
        r.x = bigEndian32(file, at + 4) * scale;
        r.y = bigEndian32(file, at + 8) * scale;
        return r;
    }
    const int jfif = int(file.indexOf(QByteArray("JFIF\0", 5)));
    if (file.startsWith("\xFF\xD8") && jfif >= 0) {
        const int at = jfif;
        if (at + 12 > file.size())
            return r;
        r.found = true;
        const int units = quint8(file[at + 7]);
        r.absolute = units != 0;
        const double scale = units == 2 ? 2.54 : 1;
        r.x = (quint8(file[at + 8]) << 8 | quint8(file[at + 9])) * scale;
        r.y = (quint8(file[at + 10]) << 8 | quint8(file[at + 11])) * scale;
        return r;
    }
    const ReadBack back = Read(file);
    const std::string unit = Value(back, "Exif.Image.ResolutionUnit");
    const auto x = back.exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
    const auto y = back.exif.findKey(Exiv2::ExifKey("Exif.Image.YResolution"));
    if (x == back.exif.end() || y == back.exif.end())
        return r;
    r.found = true;
    r.absolute = unit != "1";
    const double scale = unit == "3" ? 2.54 : 1;
    r.x = x->toFloat() * scale;
    r.y = y->toFloat() * scale;
    return r;
}

QByteArray exifPayload(const Exiv2::ExifData& exif)
{
    return QByteArray("Exif\0\0", 6) + ExifBlock(exif);
}

Exiv2::ExifData exifResolution(int orientation, const char* x, const char* y)
{
    Exiv2::ExifData exif = CameraExif(orientation);
    exif.add(Exiv2::ExifKey("Exif.Image.XResolution"), valueOf(Exiv2::unsignedRational, x).get());
    exif.add(Exiv2::ExifKey("Exif.Image.YResolution"), valueOf(Exiv2::unsignedRational, y).get());
    exif["Exif.Image.ResolutionUnit"] = uint16_t(2);
    return exif;
}

QByteArray jpegWithSegments(std::vector<JpegSegment> segments)
{
    JpegFixtureOptions options;
    options.jfif = false;
    options.segments = std::move(segments);
    return MakeJpeg(plainPicture(), options);
}

// Qt's writers state the resolution from the image's dots per metre.
QByteArray qtFile(const char* format, int dpmX, int dpmY, int orientation)
{
    QImage picture = plainPicture();
    picture.setDotsPerMeterX(dpmX);
    picture.setDotsPerMeterY(dpmY);
    if (QByteArray(format) == "PNG")
        return InsertPngChunk(Encode(picture, "PNG"), "eXIf", ExifBlock(CameraExif(orientation)));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setTransformation(QtTransformation(orientation));
    writer.write(picture);
    return bytes;
}

struct ResolutionCase
{
    const char* name;
    QByteArray source;
    double x, y;        // the resolution the saved picture must state, in dpi
    bool absolute;
    bool upright;       // saved upright from a picture stored turned
    bool stated = true; // false: the source states none, and no dpi may be made up
};

std::vector<ResolutionCase> resolutionCases()
{
    const QByteArray aspect("JFIF\0\1\1\0\0\1\0\1\0\0", 14);
    return {
        {"exif_only_300dpi", jpegWithSegments({{0xE1, exifPayload(exifResolution(1, "300/1", "300/1"))}}), 300, 300, true, false},
        {"jfif_aspect_only", jpegWithSegments({{0xE0, aspect}}), 1, 1, false, false},
        {"jpeg_turned_300x150", jpegWithSegments({{0xE1, exifPayload(exifResolution(6, "300/1", "150/1"))}}), 150, 300, true, true},
        {"png_turned_300x150", qtFile("PNG", 11811, 5906, 6), 150, 300, true, true},
        {"tiff_turned_300x150", qtFile("TIFF", 11811, 5906, 6), 150, 300, true, true},
        {"none_stated", jpegWithSegments({{0xE1, exifPayload(CameraExif(1))}}), 0, 0, false, false, false},
    };
}

} // namespace

class SaveKeepsResolution : public SaveKeeps, public ::testing::WithParamInterface<std::tuple<ResolutionCase, const char*>>
{
};

// The print resolution is the source's, whichever block stated it, turned
// with the picture when the picture is saved upright; a source that states
// only an aspect ratio gets no made-up dpi.
TEST_P(SaveKeepsResolution, IsTheSourcesTurnedWithThePicture)
{
    const auto& [c, target] = GetParam();
    const std::string format = target;
    const QByteArray saved = save(c.source, format);
    const StatedResolution r = statedResolution(saved);
    if (!c.stated) {
        EXPECT_FALSE(r.found && r.absolute) << c.name << " -> " << format << ": " << r.x << " dpi made up";
        return;
    }
    ASSERT_TRUE(r.found) << c.name << " -> " << format;
    const std::string sourceFormat = c.source.startsWith("\xFF\xD8") ? "JPEG" : c.source.startsWith("\x89PNG") ? "PNG" : "TIFF";
    // Saved into its own format, a turned picture stays turned.
    const bool turned = c.upright && format != sourceFormat;
    EXPECT_NEAR(r.x, turned ? c.x : c.y, 0.05) << c.name << " -> " << format;
    EXPECT_NEAR(r.y, turned ? c.y : c.x, 0.05) << c.name << " -> " << format;
    EXPECT_EQ(r.absolute, c.absolute) << c.name << " -> " << format;
    // The EXIF a PNG or TIFF carries says the same as the file's own fields.
    const ReadBack back = Read(saved);
    const auto exifX = back.exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
    if (c.absolute && exifX != back.exif.end() && format != "TIFF") {
        EXPECT_NEAR(exifX->toFloat(), r.x, 0.05) << c.name << " -> " << format;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveKeepsResolution,
                         ::testing::Combine(::testing::ValuesIn(resolutionCases()), ::testing::ValuesIn(kFormats)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_to_" + std::get<1>(info.param);
                         });

namespace {

// The COM segments of a JPEG, as stored.
std::vector<QByteArray> comments(const QByteArray& jpeg)
{
    std::vector<QByteArray> found;
    for (const MetadataSupport::JpegSegment& s : MetadataSupport::JpegSegments(jpeg))
        if (s.marker == 0xFE)
            found.push_back(jpeg.mid(s.payloadOffset, s.payloadSize));
    return found;
}

// A PNG with the text chunks a photo editor writes, and an XMP packet
// larger than a COM segment holds.
QByteArray pngWithTexts()
{
    QImage picture = plainPicture();
    picture.setText("Title", "Harbour");
    picture.setText("Author", "Ann Example");
    picture.setText("Comment", "shot on a phone");
    Exiv2::XmpData xmp;
    xmp["Xmp.dc.source"] = std::string(92000, 'x');
    std::string packet;
    Exiv2::XmpParser::encode(packet, xmp);
    Blocks blocks;
    blocks.xmp = packet;
    blocks.iptc["Iptc.Application2.Caption"] = "boats";
    return WithMetadata(Encode(picture, "PNG"), blocks);
}

} // namespace

// PNG to JPEG: XMP and IPTC go to their own segments; only the comment goes
// to COM, its bytes unchanged, and it comes back unchanged through a PNG.
TEST_F(SaveKeeps, OnlyTheCommentBecomesACommentSegment)
{
    const QByteArray jpeg = save(pngWithTexts(), "JPEG");
    EXPECT_EQ(comments(jpeg), std::vector<QByteArray>{"shot on a phone"});
    const ReadBack back = Read(jpeg);
    EXPECT_EQ(Value(back, "Iptc.Application2.Caption"), "boats");
    EXPECT_EQ(Value(back, "Exif.Image.Artist"), "Ann Example");
    // Extended XMP, which exiv2 does not join: read through the opener.
    Exiv2::XmpData xmp;
    ASSERT_EQ(Exiv2::XmpParser::decode(xmp, ReadImageMetadata(jpeg).Xmp.toStdString()), 0);
    EXPECT_EQ(xmp["Xmp.dc.source"].toString().size(), 92000u);
    EXPECT_NE(xmp["Xmp.dc.title"].toString().find("Harbour"), std::string::npos);

    JpegFixtureOptions options;
    options.segments = {{0xFE, "shot on a phone"}};
    const QByteArray png = save(MakeJpeg(plainPicture(), options), "PNG");
    EXPECT_EQ(comments(save(png, "JPEG")), std::vector<QByteArray>{"shot on a phone"});
}

// TIFF has no comment segment: a JPEG's COM, a PNG's Comment, Title and
// Author land in the image description, XMP's dc:title and the artist.
TEST_F(SaveKeeps, CommentsAndPngTextsGoIntoATiff)
{
    JpegFixtureOptions options;
    options.segments = {{0xFE, "shot on a phone"}};
    EXPECT_EQ(Value(Read(save(MakeJpeg(plainPicture(), options), "TIFF")), "Exif.Image.ImageDescription"),
              "shot on a phone");

    const ReadBack back = Read(save(pngWithTexts(), "TIFF"));
    EXPECT_EQ(Value(back, "Exif.Image.ImageDescription"), "shot on a phone");
    EXPECT_EQ(Value(back, "Exif.Image.Artist"), "Ann Example");
    EXPECT_NE(Value(back, "Xmp.dc.title").find("Harbour"), std::string::npos);
}

// The new EXIF thumbnail is a bare baseline JPEG whatever the source held
// (an ICC profile, text chunks, a large XMP packet), and its IFD1 states the
// source IFD1's resolution.
TEST_P(SaveKeepsPairs, TheThumbnailIsABareJpegWithItsResolution)
{
    QImage picture = plainPicture();
    picture.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    picture.setText("Story", QString(3000, QLatin1Char('s')));
    Blocks blocks;
    blocks.exif = CameraExif(1, plainPicture());
    blocks.exif["Exif.Thumbnail.XResolution"] = Exiv2::URational(180, 1);
    blocks.exif["Exif.Thumbnail.YResolution"] = Exiv2::URational(180, 1);
    blocks.exif["Exif.Thumbnail.ResolutionUnit"] = uint16_t(2);
    blocks.xmp = XmpPacket("Harbour") + std::string(60000, ' ');
    const QByteArray source = WithMetadata(Encode(picture, from().c_str()), blocks);
    const ReadBack after = Read(save(source, to()));
    ASSERT_TRUE(after.opened) << what();
    const Exiv2::DataBuf data = Exiv2::ExifThumbC(after.exif).copy();
    ASSERT_GT(data.size_, 0) << what();
    const QByteArray thumbnail(reinterpret_cast<const char*>(data.pData_), int(data.size_));
    EXPECT_FALSE(QImage::fromData(thumbnail).isNull()) << what();
    for (const MetadataSupport::JpegSegment& s : MetadataSupport::JpegSegments(thumbnail)) {
        EXPECT_FALSE((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == 0xFE)
            << what() << ": the thumbnail has a segment " << std::hex << s.marker;
    }
    EXPECT_EQ(Value(after, "Exif.Thumbnail.XResolution"), "180/1") << what();
    EXPECT_EQ(Value(after, "Exif.Thumbnail.YResolution"), "180/1") << what();
    EXPECT_EQ(Value(after, "Exif.Thumbnail.ResolutionUnit"), "2") << what();
}

// XMP's sizes say the written pixels: a picture stored turned and saved
// upright swaps them, one saved into its own format keeps them.
TEST_P(SaveKeepsPairs, XmpSizesAreTheWrittenPixels)
{
    Exiv2::XmpData xmp;
    xmp["Xmp.tiff.Orientation"] = "6";
    xmp["Xmp.tiff.ImageWidth"] = "64";
    xmp["Xmp.tiff.ImageLength"] = "48";
    xmp["Xmp.exif.PixelXDimension"] = "64";
    xmp["Xmp.exif.PixelYDimension"] = "48";
    std::string packet;
    Exiv2::XmpParser::encode(packet, xmp);
    Blocks blocks;
    blocks.exif = CameraExif(6);
    blocks.xmp = packet;
    const QByteArray source = from() == "PNG"
        ? WithMetadata(InsertPngChunk(Encode(plainPicture(), "PNG"), "eXIf", ExifBlock(CameraExif(6))), {{}, packet, {}, {}})
        : WithMetadata(from() == "TIFF" ? qtFile("TIFF", 3780, 3780, 6) : Encode(plainPicture(), "JPEG"), blocks);
    const ReadBack back = Read(save(source, to()));
    const bool upright = from() != to();
    EXPECT_EQ(Value(back, "Xmp.tiff.Orientation"), upright ? "1" : "6") << what();
    for (const char* key : {"Xmp.tiff.ImageWidth", "Xmp.exif.PixelXDimension"})
        EXPECT_EQ(Value(back, key), upright ? "48" : "64") << key << ", " << what();
    for (const char* key : {"Xmp.tiff.ImageLength", "Xmp.exif.PixelYDimension"})
        EXPECT_EQ(Value(back, key), upright ? "64" : "48") << key << ", " << what();
}

namespace {

// An 8-bit grey PNG whose level 100 is transparent (a tRNS chunk).
QByteArray greyPngWithTransparentLevel()
{
    const int width = 40, height = 30;
    QByteArray raw;
    for (int y = 0; y < height; ++y) {
        raw.append('\0');
        for (int x = 0; x < width; ++x)
            raw.append(char(x >= 20 ? 100 : 120 + x + y));
    }
    QByteArray header;
    for (quint32 v : {quint32(width), quint32(height)})
        header.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    header.append(char(8)).append(char(0)).append(3, '\0');
    return QByteArray("\x89PNG\r\n\x1A\n", 8) + PngChunkBytes("IHDR", header)
        + PngChunkBytes("tRNS", QByteArray("\0\x64", 2)) + PngChunkBytes("IDAT", MetadataSupport::Deflate(raw))
        + PngChunkBytes("IEND", QByteArray());
}

QByteArray chunkData(const QByteArray& png, const QByteArray& type)
{
    for (const PngChunk& chunk : MetadataSupport::PngChunks(png))
        if (chunk.Type == type)
            return chunk.Data;
    return {};
}

} // namespace

// A grey PNG with a transparent level stays grey, with the same level
// transparent, and its transparent pixels keep their level (the change is
// made in the opaque half, in a level the picture has).
TEST_F(SaveKeeps, AGreyPngWithATransparentLevelStaysGrey)
{
    const QByteArray saved = save(greyPngWithTransparentLevel(), "PNG");
    const QByteArray header = chunkData(saved, "IHDR");
    ASSERT_EQ(header.size(), 13);
    EXPECT_EQ(int(header[9]), 0) << "colour type";
    EXPECT_EQ(int(header[8]), 8) << "bit depth";
    EXPECT_EQ(chunkData(saved, "tRNS"), QByteArray("\0\x64", 2));
    EXPECT_TRUE(chunkData(saved, "PLTE").isEmpty());
    // Qt reads grey with tRNS as a palette whose index is the level.
    const QImage back = QImage::fromData(saved);
    ASSERT_EQ(back.size(), QSize(40, 30));
    int changed = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            if (!QRect(2, 2, 4, 4).contains(x, y))
                changed += back.pixelIndex(x, y) != (x >= 20 ? 100 : 120 + x + y) || (x >= 20) != (qAlpha(back.pixel(x, y)) == 0);
    EXPECT_EQ(changed, 0);
}

namespace {

struct TiffCase
{
    const char* name;
    int compression;
    int savedCompression;
    int fillOrder;
};

// A 64 x 48 RGB TIFF written by libtiff with the case's choices, a page
// number, a white point and primaries.
QByteArray makeTiff(const QString& path, const TiffCase& c)
{
    TIFF* tiff = TIFFOpen(path.toLocal8Bit().constData(), "w");
    if (!tiff)
        return {};
    const QImage picture = plainPicture();
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(picture.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(picture.height()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(c.compression));
    TIFFSetField(tiff, TIFFTAG_FILLORDER, uint16_t(c.fillOrder));
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(16));
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(2), uint16_t(5));
    float white[2] = {0.3127f, 0.329f};
    float primaries[6] = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f};
    TIFFSetField(tiff, TIFFTAG_WHITEPOINT, white);
    TIFFSetField(tiff, TIFFTAG_PRIMARYCHROMATICITIES, primaries);
    std::vector<uint8_t> row(size_t(picture.width()) * 3);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb p = picture.pixel(x, y);
            row[size_t(3 * x)] = uint8_t(qRed(p));
            row[size_t(3 * x + 1)] = uint8_t(qGreen(p));
            row[size_t(3 * x + 2)] = uint8_t(qBlue(p));
        }
        TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0);
    }
    TIFFClose(tiff);
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class SaveKeepsTiff : public SaveKeeps, public ::testing::WithParamInterface<TiffCase>
{
};

// A TIFF saved from a TIFF is stored as its source was: the compression
// (JPEG, which would lose quality again, as Deflate), the bit order, the
// page number, the white point and the primaries; the pixels are the ones
// shown, the painted square aside.
TEST_P(SaveKeepsTiff, KeepsHowTheSourceStoredItsPixels)
{
    const TiffCase& c = GetParam();
    const QByteArray source = makeTiff(dir.filePath("made.tif"), c);
    ASSERT_FALSE(source.isEmpty());
    const QByteArray saved = save(source, "TIFF");
    ASSERT_TRUE(WriteFileBytes(dir.filePath("saved.tif"), saved));
    TIFF* tiff = TIFFOpen(dir.filePath("saved.tif").toLocal8Bit().constData(), "r");
    ASSERT_TRUE(tiff);
    uint16_t compression = 0, fillOrder = 0, page = 0, pages = 0;
    float* white = nullptr;
    float* primaries = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fillOrder);
    const bool paged = TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &page, &pages) == 1;
    const bool whiteFound = TIFFGetField(tiff, TIFFTAG_WHITEPOINT, &white) == 1;
    const bool primariesFound = TIFFGetField(tiff, TIFFTAG_PRIMARYCHROMATICITIES, &primaries) == 1;
    EXPECT_EQ(compression, c.savedCompression) << c.name;
    EXPECT_EQ(fillOrder, c.fillOrder) << c.name;
    EXPECT_TRUE(paged && page == 2 && pages == 5) << c.name;
    ASSERT_TRUE(whiteFound && primariesFound) << c.name;
    EXPECT_FLOAT_EQ(white[0], 0.3127f) << c.name;
    EXPECT_FLOAT_EQ(primaries[5], 0.06f) << c.name;
    TIFFClose(tiff);

    const QImage was = QImage::fromData(source).convertToFormat(QImage::Format_RGB32);
    const QImage is = QImage::fromData(saved).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(is.size(), was.size()) << c.name;
    int differing = 0;
    for (int y = 0; y < was.height(); ++y)
        for (int x = 0; x < was.width(); ++x)
            differing += !QRect(2, 2, 4, 4).contains(x, y) && was.pixel(x, y) != is.pixel(x, y);
    EXPECT_EQ(differing, 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Compressions, SaveKeepsTiff,
                         ::testing::Values(TiffCase{"lzw", COMPRESSION_LZW, COMPRESSION_LZW, FILLORDER_MSB2LSB},
                                           TiffCase{"deflate", COMPRESSION_ADOBE_DEFLATE, COMPRESSION_ADOBE_DEFLATE,
                                                    FILLORDER_LSB2MSB},
                                           TiffCase{"packbits", COMPRESSION_PACKBITS, COMPRESSION_PACKBITS,
                                                    FILLORDER_LSB2MSB},
                                           TiffCase{"jpeg", COMPRESSION_JPEG, COMPRESSION_ADOBE_DEFLATE,
                                                    FILLORDER_MSB2LSB},
                                           TiffCase{"none", COMPRESSION_NONE, COMPRESSION_NONE, FILLORDER_MSB2LSB}),
                         [](const auto& info) { return std::string(info.param.name); });

// A PNG's gAMA, cHRM and tIME go back as stored, and no ICC profile made up
// from them is added.
TEST_F(SaveKeeps, PngColourChunksAndTimeAreKept)
{
    const QByteArray gamma("\0\0\xB1\x8F", 4);
    QByteArray chromaticities;
    for (quint32 v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u})
        chromaticities.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    const QByteArray time("\x07\xE8\x05\x06\x07\x08\x09", 7);
    QByteArray png = Encode(plainPicture(), "PNG");
    png = InsertPngChunk(png, "tIME", time);
    png = InsertPngChunk(png, "cHRM", chromaticities);
    png = InsertPngChunk(png, "gAMA", gamma);
    const QByteArray saved = save(png, "PNG");
    EXPECT_EQ(chunkData(saved, "gAMA"), gamma);
    EXPECT_EQ(chunkData(saved, "cHRM"), chromaticities);
    EXPECT_EQ(chunkData(saved, "tIME"), time);
    EXPECT_TRUE(chunkData(saved, "iCCP").isEmpty());
    EXPECT_FALSE(QImage::fromData(saved).isNull());
}

// Opened upright, a picture stored turned (orientation 6) of 300 x 150 dpi
// is 150 x 300 dpi, whichever block stated it.
TEST_F(SaveKeeps, ResolutionTurnsWithThePictureOnOpen)
{
    const QByteArray jfif("JFIF\0\1\1\1\1\x2C\0\x96\0\0", 14); // 300 x 150 dpi
    const struct
    {
        const char* name;
        QByteArray file;
    } cases[] = {
        {"JPEG, JFIF", jpegWithSegments({{0xE0, jfif}, {0xE1, exifPayload(CameraExif(6))}})},
        {"JPEG, EXIF only", jpegWithSegments({{0xE1, exifPayload(exifResolution(6, "300/1", "150/1"))}})},
        {"PNG", qtFile("PNG", 11811, 5906, 6)},
        {"TIFF", qtFile("TIFF", 11811, 5906, 6)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteFileBytes(dir.filePath("turned"), c.file));
        const std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(dir.filePath("turned"));
        ASSERT_TRUE(bitmap) << c.name;
        const QImage opened = bitmap->ToImage();
        EXPECT_EQ(opened.size(), QSize(48, 64)) << c.name;
        EXPECT_NEAR(opened.dotsPerMeterX() * 0.0254, 150, 0.1) << c.name;
        EXPECT_NEAR(opened.dotsPerMeterY() * 0.0254, 300, 0.1) << c.name;
    }
}

// Every kind of picture Qt's TIFF writer writes goes through the rewrite
// with its pixels, palette and alpha intact.
TEST_F(SaveKeeps, EveryPixelFormatKeepsItsCompressionAndPixels)
{
    QImage colour = plainPicture();
    QImage alpha = colour.convertToFormat(QImage::Format_ARGB32);
    alpha.setPixel(3, 40, qRgba(10, 20, 30, 40));
    const QImage pictures[] = {
        colour,
        alpha,
        colour.convertToFormat(QImage::Format_Grayscale8),
        colour.convertToFormat(QImage::Format_Grayscale16),
        colour.convertToFormat(QImage::Format_Indexed8),
        colour.convertToFormat(QImage::Format_Mono),
        alpha.convertToFormat(QImage::Format_RGBA64),
    };
    for (const QImage& picture : pictures) {
        QByteArray lzw;
        QBuffer buffer(&lzw);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "tiff");
        writer.setCompression(1);
        ASSERT_TRUE(writer.write(picture)) << picture.format();
        const QByteArray saved = save(lzw, "TIFF", false);
        ASSERT_TRUE(WriteFileBytes(dir.filePath("saved.tif"), saved));
        TIFF* tiff = TIFFOpen(dir.filePath("saved.tif").toLocal8Bit().constData(), "r");
        ASSERT_TRUE(tiff) << picture.format();
        uint16_t compression = 0;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
        TIFFClose(tiff);
        EXPECT_EQ(compression, COMPRESSION_LZW) << picture.format();
        const QImage was = QImage::fromData(lzw);
        const QImage is = QImage::fromData(saved);
        // One-bit pictures open as 8-bit palettes (the bitmap stores no
        // sub-byte formats) and are saved as such.
        if (picture.format() != QImage::Format_Mono) {
            EXPECT_EQ(is.format(), was.format()) << picture.format();
        }
        EXPECT_EQ(is.convertToFormat(QImage::Format_RGBA64), was.convertToFormat(QImage::Format_RGBA64))
            << picture.format();
    }
}
