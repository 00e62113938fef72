// Metadata carried from a file of one format into a saved file of another,
// read back with exiv2; previews renewed or dropped, never kept.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "CBitmap.h"
#include "ImageCodecs.h"
#include "ImageMetadata.h"
#include "ImageMetadataWriter.h"
#include "MetadataFiles.h"
#include "PngCodec.h"

using namespace MetadataFiles;

namespace {

// A picture whose thumbnail would show its red square.
QImage pictureWithObject()
{
    // The background is one flat colour and the square covers x 100 to 219 and y 60 to 179, that
    // is 120 x 120 of 320 x 240 pixels, or 18.75 % of the area. The limits given to meanDifference
    // rest on that share.
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(qRgb(40, 120, 200));
    for (int y = 60; y < 180; ++y)
        for (int x = 100; x < 220; ++x)
            image.setPixel(x, y, qRgb(230, 20, 20));
    return image;
}

// The same with the object gone.
QImage pictureFilled()
{
    // Size and background must stay those of pictureWithObject, so that the square is the only
    // thing that tells the two pictures apart.
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(qRgb(40, 120, 200));
    return image;
}

// Builds a file that carries each kind of metadata the tests look for: a Display P3 profile, EXIF
// with a thumbnail of the red square, XMP and IPTC. The thumbnail shows the object on purpose, so
// a stale one can be recognised after a save.
QByteArray sourceFile(const char* format)
{
    QImage picture = pictureWithObject();
    picture.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    Blocks blocks;
    blocks.exif = CameraExif(1, pictureWithObject());
    blocks.exif["Exif.Photo.PixelXDimension"] = uint32_t(320);
    blocks.exif["Exif.Photo.PixelYDimension"] = uint32_t(240);
    blocks.xmp = XmpPacket("Harbour");
    blocks.iptc["Iptc.Application2.Caption"] = "boats at dusk";
    // Only the JPEG source gets a comment, so a test may expect one back only when it started from
    // JPEG.
    if (QByteArray(format) == "JPEG")
        blocks.comment = "shot from the pier";
    return WithMetadata(Encode(picture, format), blocks);
}

// What a save to the format writes: the pixels through Qt (through our writer
// for PNG), then the metadata.
QByteArray savedFile(const QByteArray& source, const QImage& pixels, const char* format, int orientation = 1)
{
    // The orientation is the one the written pixels still need: 1 for pixels already upright, the
    // source's own value for pixels written as stored.
    const ImageMetadata saved = MetadataForSavedImage(ReadImageMetadata(source), pixels, orientation);
    QImage written = pixels;
    // setColorSpace only labels the image and converts no pixel values. The label has to be set
    // before encoding, because the encoder takes the profile from the image.
    if (!saved.Icc.isEmpty())
        written.setColorSpace(QColorSpace::fromIccProfile(saved.Icc));
    if (QByteArray(format) == "PNG") {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot be
        // used in a function that returns one. After a failure the bytes still go back and the
        // caller's checks run on them.
        EXPECT_TRUE(EncodePng(written, buffer, PngExtrasFor(saved, written)));
        return bytes;
    }
    QByteArray bytes = Encode(written, format);
    EXPECT_TRUE(EmbedMetadata(&bytes, saved)) << format;
    return bytes;
}

// Mean difference per channel in levels, from 0 for equal pictures to 255. Both pictures are first
// brought to 32 x 24, so a small thumbnail can be compared with the full 320 x 240 picture.
double meanDifference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32).scaled(32, 24);
    const QImage y = b.convertToFormat(QImage::Format_RGB32).scaled(32, 24);
    double sum = 0;
    for (int row = 0; row < 24; ++row)
        for (int col = 0; col < 32; ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    // Three channels of 32 x 24 pixels make 2304 samples.
    return sum / (3.0 * 32 * 24);
}

} // namespace

// The parameter is the source format followed by the target format, in the spelling that Encode
// and sourceFile take.
class FormatPairs : public ::testing::TestWithParam<std::tuple<const char*, const char*>>
{
};

TEST_P(FormatPairs, MetadataSurvivesAndTheThumbnailIsNew)
{
    const auto [from, to] = GetParam();
    const std::string what = std::string(from) + " -> " + to;
    const ReadBack back = Read(savedFile(sourceFile(from), pictureFilled(), to));
    // Fatal, because the values checked below mean nothing when the saved file could not be
    // opened.
    ASSERT_TRUE(back.opened) << what;
    EXPECT_EQ(Value(back, "Exif.Image.Make"), "Velmora Test Camera") << what;
    EXPECT_EQ(Value(back, "Exif.Image.Model"), "Model 7") << what;
    EXPECT_EQ(Value(back, "Exif.Photo.DateTimeOriginal"), "2024:05:06 07:08:09") << what;
    EXPECT_EQ(Value(back, "Exif.GPSInfo.GPSLatitude"), "48/1 51/1 2400/100") << what;
    // A title is stored by language, and its text form carries the language tag in front, so the
    // test searches for the word instead of comparing the whole value.
    EXPECT_NE(Value(back, "Xmp.dc.title").find("Harbour"), std::string::npos) << what;
    EXPECT_EQ(Value(back, "Iptc.Application2.Caption"), "boats at dusk") << what;
    EXPECT_EQ(back.icc, QColorSpace(QColorSpace::DisplayP3).iccProfile()) << what;
    // The comment is expected only where sourceFile put one in, and a TIFF target is exempt.
    if (std::string(from) == "JPEG" && std::string(to) != "TIFF") {
        EXPECT_EQ(back.comment, "shot from the pier") << what;
    }
    // The thumbnail is the filled picture's, not the one with the red square.
    ASSERT_FALSE(back.thumbnail.isNull()) << what;
    EXPECT_LT(meanDifference(back.thumbnail, pictureFilled()), 6) << what;
    // The square differs from the background by 190, 100 and 180 levels, about 157 on average.
    // Over 18.75 % of the area that gives about 29, so an old thumbnail lands well above 20 from
    // the filled picture, and a new one stays near 0 and under 6.
    EXPECT_GT(meanDifference(back.thumbnail, pictureWithObject()), 20) << what;
    // The renewed thumbnail may itself be counted as a preview, so one is allowed; a second would
    // be left over from the source.
    EXPECT_LE(back.previewCount, 1) << what;
}

// Three sources by three targets give nine pairs, those that keep the format included.
INSTANTIATE_TEST_SUITE_P(Pairs, FormatPairs,
                         ::testing::Combine(::testing::Values("JPEG", "PNG", "TIFF"),
                                            ::testing::Values("JPEG", "PNG", "TIFF")),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, hence
                             // "_to_" here while the messages use an arrow. The first part is made
                             // a std::string because two plain C strings cannot be joined with +.
                             return std::string(std::get<0>(info.param)) + "_to_" + std::get<1>(info.param);
                         });

TEST(MetadataWrite, UprightPixelsSayOrientationOneAndTheirOwnSize)
{
    Blocks blocks;
    // Orientation 6 is written in EXIF here and in XMP below. Both copies must be reset, or a
    // reader that trusts the other one would turn the upright pixels again.
    blocks.exif = CameraExif(6);
    blocks.exif["Exif.Photo.PixelXDimension"] = uint32_t(320);
    blocks.exif["Exif.Photo.PixelYDimension"] = uint32_t(240);
    Exiv2::XmpData xmp;
    xmp["Xmp.tiff.Orientation"] = "6";
    std::string packet;
    Exiv2::XmpParser::encode(packet, xmp);
    blocks.xmp = packet;
    const QByteArray source = WithMetadata(Encode(pictureWithObject(), "JPEG"), blocks);
    // The quarter turn makes 320 x 240 into 240 x 320, so the dimension tags must come back
    // swapped against the source.
    const QImage upright = pictureFilled().transformed(QTransform().rotate(90));
    for (const char* format : {"PNG", "TIFF", "JPEG"}) {
        const ReadBack back = Read(savedFile(source, upright, format, 1));
        EXPECT_EQ(Value(back, "Exif.Image.Orientation"), "1") << format;
        EXPECT_EQ(Value(back, "Xmp.tiff.Orientation"), "1") << format;
        EXPECT_EQ(Value(back, "Exif.Photo.PixelXDimension"), "240") << format;
        EXPECT_EQ(Value(back, "Exif.Photo.PixelYDimension"), "320") << format;
    }
    // Pixels written as stored keep the tag.
    EXPECT_EQ(Value(Read(savedFile(source, pictureFilled(), "TIFF", 6)), "Exif.Image.Orientation"), "6");
}

TEST(MetadataWrite, PngTextChunksAndResolutionSurviveAPngSave)
{
    QImage picture = pictureWithObject();
    picture.setText("Title", "short");
    // The texts are short, long and non-ASCII. The loop below compares chunk types as well as
    // data, in file order, so a text moved into another kind of chunk fails even if it would read
    // the same.
    picture.setText("Story", QString(3000, QLatin1Char('y')));
    picture.setText("Name", QString::fromUtf8("Zoë"));
    // The length 9 is given because the data holds zero bytes: two four-byte big-endian values of
    // 0x0B13, then the unit byte 0.
    const QByteArray source = InsertPngChunk(Encode(picture, "PNG"), "pHYs", QByteArray("\0\0\x0B\x13\0\0\x0B\x13\0", 9));
    const ImageMetadata before = ReadImageMetadata(source);
    const ImageMetadata after = ReadImageMetadata(savedFile(source, pictureFilled(), "PNG"));
    // Fatal, because the loop uses one index for both lists.
    ASSERT_EQ(after.PngText.size(), before.PngText.size());
    for (size_t i = 0; i < before.PngText.size(); ++i) {
        EXPECT_EQ(after.PngText[i].Type, before.PngText[i].Type);
        EXPECT_EQ(after.PngText[i].Data, before.PngText[i].Data);
    }
    EXPECT_TRUE(after.Resolution.Valid);
    EXPECT_EQ(after.Resolution.PixelsPerUnitX, 0x0B13u);
    EXPECT_EQ(after.Resolution.Unit, 0) << "the aspect-only unit, which Qt cannot hold, is kept";
}

TEST(MetadataWrite, XmpLargerThanASegmentGoesIntoExtendedXmpInAJpeg)
{
    // A JPEG segment states its length in two bytes and so holds less than 64 KB; 300000
    // characters need several.
    std::string story(300000, 'q');
    // Each 101st character becomes a letter from a to w, a pattern that repeats only after 101 x
    // 23 = 2323 characters. In a run of equal letters, pieces joined in the wrong order would go
    // unnoticed.
    for (size_t i = 0; i < story.size(); i += 101)
        story[i] = char('a' + i % 23);
    Exiv2::XmpData xmp;
    xmp["Xmp.dc.source"] = story;
    xmp["Xmp.dc.title"] = "lang=x-default big";
    std::string packet;
    Exiv2::XmpParser::encode(packet, xmp);
    Blocks blocks;
    blocks.xmp = packet;
    const QByteArray source = WithMetadata(Encode(pictureWithObject(), "PNG"), blocks);
    for (const char* format : {"JPEG", "PNG", "TIFF"}) {
        const QByteArray saved = savedFile(source, pictureFilled(), format);
        Exiv2::XmpData back;
        // ReadImageMetadata has to hand back one whole packet even where the file holds it in
        // pieces. decode returns 0 on success; the check is fatal because operator[] below would
        // add a missing key and yield an empty value.
        ASSERT_EQ(Exiv2::XmpParser::decode(back, ReadImageMetadata(saved).Xmp.toStdString()), 0) << format;
        EXPECT_EQ(back["Xmp.dc.source"].toString(), story) << format;
        // The file must still decode as a picture with the large packet in it.
        EXPECT_FALSE(QImage::fromData(saved).isNull()) << format;
    }
}

TEST(MetadataWrite, OtherPreviewsAreDropped)
{
    Blocks blocks;
    blocks.exif = CameraExif(1, pictureWithObject());
    const QByteArray preview = Encode(pictureWithObject(), "JPEG");
    // These tags declare a further preview in a directory of its own, beside the thumbnail that
    // CameraExif was given.
    blocks.exif["Exif.Image2.JPEGInterchangeFormat"] = uint32_t(0);
    blocks.exif["Exif.Image2.JPEGInterchangeFormatLength"] = uint32_t(preview.size());
    Exiv2::XmpData xmp;
    xmp["Xmp.dc.title"] = "lang=x-default kept";
    xmp["Xmp.xmp.Thumbnails"] = "";
    std::string packet;
    Exiv2::XmpParser::encode(packet, xmp);
    blocks.xmp = packet;
    const QByteArray source = WithMetadata(Encode(pictureWithObject(), "JPEG"), blocks);
    const ImageMetadata saved = MetadataForSavedImage(ReadImageMetadata(source), pictureFilled(), 1);
    EXPECT_FALSE(saved.Xmp.contains("Thumbnails"));
    // The title shows that only the thumbnails were taken out and the packet was not dropped as a
    // whole.
    EXPECT_TRUE(saved.Xmp.contains("kept"));
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(saved.Exif.constData()), uint32_t(saved.Exif.size()));
    for (const Exiv2::Exifdatum& datum : exif)
        EXPECT_NE(datum.groupName(), "Image2") << datum.key();
}

// The JPEG path keeps segments byte for byte; only those with previews change.
TEST(MetadataWrite, SegmentsWithoutPreviewsComeBackUnchanged)
{
    // The lengths are written out here and below because the literals hold zero bytes, at which a
    // plain conversion would stop: "Exif" and two zeros are 6, the XMP name with its zero is 29.
    const QByteArray exifWithout = QByteArray("Exif\0\0", 6) + ExifBlock(CameraExif(6));
    // The picture passed in has nothing to replace in these payloads, so the very same bytes must
    // come back.
    EXPECT_EQ(RefreshSegmentPreviews(0xE1, exifWithout, pictureFilled()), exifWithout);
    const QByteArray xmp = QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + QByteArray::fromStdString(XmpPacket("t"));
    EXPECT_EQ(RefreshSegmentPreviews(0xE1, xmp, pictureFilled()), xmp);
    EXPECT_EQ(RefreshSegmentPreviews(0xE2, QByteArray("ICC_PROFILE\0\1\1abc", 17), pictureFilled()),
              QByteArray("ICC_PROFILE\0\1\1abc", 17));

    const QByteArray exifWith = QByteArray("Exif\0\0", 6) + ExifBlock(CameraExif(6, pictureWithObject()));
    const QByteArray renewed = RefreshSegmentPreviews(0xE1, exifWith, pictureFilled());
    ASSERT_TRUE(renewed.startsWith(QByteArray("Exif\0\0", 6)));
    // The renewed payload is put into a JPEG so that exiv2 can read it like any file. Orientation
    // must still be 6: this path touches previews and leaves the other tags alone.
    const QByteArray jpeg = InsertJpegSegment(Encode(pictureFilled(), "JPEG"), 0xE1, renewed);
    const ReadBack back = Read(jpeg);
    EXPECT_EQ(Value(back, "Exif.Image.Orientation"), "6");
    EXPECT_EQ(Value(back, "Exif.Image.Make"), "Velmora Test Camera");
    ASSERT_FALSE(back.thumbnail.isNull());
    EXPECT_LT(meanDifference(back.thumbnail, pictureFilled()), 6);

    // A Photoshop block loses its thumbnail resource and keeps the rest.
    QByteArray resources;
    // Appends one resource: the signature, the id in two big-endian bytes, an empty name padded to
    // two zeros, the size in four big-endian bytes, then the data. Eight bytes of data give the
    // size 00 00 00 08.
    auto resource = [&resources](int id, const QByteArray& data) {
        resources += "8BIM";
        resources.append(char(id >> 8)).append(char(id & 0xFF)).append(2, '\0');
        const quint32 size = quint32(data.size());
        resources.append(char(size >> 24)).append(char(size >> 16)).append(char(size >> 8)).append(char(size));
        resources += data;
        // Data is padded to an even length, but the size field does not count the pad byte;
        // without it the next signature would sit one byte off.
        if (data.size() % 2)
            resources.append('\0');
    };
    // The literal is split before "cap" because c and a are hex digits and would be read as part
    // of the \x03 escape.
    resource(0x0404, QByteArray("\x1C\x02\x78\0\x03" "cap", 8));
    resource(0x040C, Encode(pictureWithObject(), "JPEG"));
    const QByteArray photoshop = QByteArray("Photoshop 3.0\0", 14) + resources;
    const QByteArray without = RefreshSegmentPreviews(0xED, photoshop, pictureFilled());
    // With only the caption left this is 14 bytes of name and 20 of resource, 34 in all; the JPEG
    // preview alone would go far over 100.
    EXPECT_LT(without.size(), 100);
    EXPECT_TRUE(without.contains("cap"));
}

// An unreadable EXIF block: in another format only its orientation is kept;
// a JPEG saved from its source keeps the segment as it is.
TEST(MetadataWrite, UnreadableExifKeepsItsOrientation)
{
    QByteArray broken = ExifBlock(CameraExif(8, pictureWithObject()));
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory, so changing one of
    // them is enough to lose the way to every tag.
    broken[4] = char(0x7F); // IFD0 far past the end; the orientation is still in reach below
    QByteArray source = InsertJpegSegment(Encode(pictureWithObject(), "JPEG"), 0xE1, QByteArray("Exif\0\0", 6) + broken);
    ImageMetadata opened = ReadImageMetadata(source);
    // Set by hand, so the test does not depend on what the reader got out of the damaged block.
    opened.Orientation = 8;
    const ImageMetadata saved = MetadataForSavedImage(opened, pictureFilled(), 8);
    EXPECT_EQ(ExifOrientation(saved.Exif), 8);
    // Orientation 1 is what a reader assumes without a tag, so nothing is worth writing and the
    // block is empty.
    EXPECT_EQ(MetadataForSavedImage(opened, pictureFilled(), 1).Exif, QByteArray());

    const QByteArray payload = QByteArray("Exif\0\0", 6) + broken;
    EXPECT_EQ(RefreshSegmentPreviews(0xE1, payload, pictureFilled()), payload);
}

// The whole save: a file opened, a hole filled, saved in each format.
TEST(MetadataWrite, SaveImageToFileCarriesTheMetadataOfTheOpenedFile)
{
    QTemporaryDir dir;
    for (const char* from : {"JPEG", "PNG", "TIFF"}) {
        const QString source = dir.filePath(QString("source.") + from);
        {
            // The inner scope closes the file, so all bytes are on disk before CBitmap opens it.
            QFile file(source);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(sourceFile(from));
        }
        const auto bitmap = CBitmap::FromFile(source);
        ASSERT_TRUE(bitmap) << from;
        BitmapData data;
        // Exactly the red square: x from 100 to 219 and y from 60 to 179.
        ASSERT_EQ(bitmap->LockBits(QRect(100, 60, 120, 120), ImageLockModeWrite, PixelFormat24bppRGB, &data), Status::Ok);
        for (int y = 0; y < data.Height; ++y)
            for (int x = 0; x < data.Width; ++x) {
                uchar* p = static_cast<uchar*>(data.Scan0) + y * data.Stride + 3 * x;
                // A 24-bit pixel is stored as blue, green, red, so 200, 120, 40 is the background
                // qRgb(40, 120, 200).
                p[0] = 200;
                p[1] = 120;
                p[2] = 40;
            }
        ASSERT_EQ(bitmap->UnlockBits(&data), Status::Ok);
        // One bitmap is saved three times in a row, so a save must not use up or alter the
        // metadata it holds.
        for (const char* to : {"jpg", "png", "tif"}) {
            const std::string what = std::string(from) + " -> " + to;
            QByteArray clsid;
            ASSERT_GE(FindEncoderByExtension(QString(".") + to, &clsid), 0);
            const QString target = dir.filePath(QString("saved.") + to);
            ASSERT_EQ(SaveImageToFile(*bitmap, target, clsid), Status::Ok) << what;
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const ReadBack back = Read(file.readAll());
            EXPECT_EQ(Value(back, "Exif.Image.Make"), "Velmora Test Camera") << what;
            EXPECT_EQ(Value(back, "Iptc.Application2.Caption"), "boats at dusk") << what;
            EXPECT_NE(Value(back, "Xmp.dc.title").find("Harbour"), std::string::npos) << what;
            ASSERT_FALSE(back.thumbnail.isNull()) << what;
            // The pixels around the hole come from the decoded source, so a JPEG's own losses
            // count too and the limit is 8 instead of 6. A thumbnail with the square would still
            // be near 29.
            EXPECT_LT(meanDifference(back.thumbnail, pictureFilled()), 8) << what;
        }
    }
}

// A JPEG whose EXIF block is damaged opens without a word, and its saves
// keep the rest of its metadata.
TEST(MetadataWrite, CorruptExifOpensAndSavesWhatCanBeKept)
{
    QTemporaryDir dir;
    QByteArray exif = ExifBlock(CameraExif(1, pictureWithObject()));
    // Overwrites bytes 30, 37, 44 and so on. The 8-byte TIFF header stays whole, so the block
    // looks valid at its start and goes wrong further in, unlike a block with a bad header.
    for (int i = 30; i < exif.size(); i += 7)
        exif[i] = char(0xFF);
    QByteArray jpeg = Encode(pictureWithObject(), "JPEG");
    jpeg = InsertJpegSegment(jpeg, 0xFE, "kept comment");
    jpeg = InsertJpegSegment(jpeg, 0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + QByteArray::fromStdString(XmpPacket("kept title")));
    jpeg = InsertJpegSegment(jpeg, 0xE1, QByteArray("Exif\0\0", 6) + exif);
    const QString source = dir.filePath("corrupt.jpg");
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(jpeg);
    }
    // The capture runs until the end of the test, so a warning printed while opening, saving or
    // reading back makes the last check fail.
    testing::internal::CaptureStderr();
    const auto bitmap = CBitmap::FromFile(source);
    ASSERT_TRUE(bitmap);
    for (const char* to : {"png", "tif", "jpg"}) {
        QByteArray clsid;
        ASSERT_GE(FindEncoderByExtension(QString(".") + to, &clsid), 0);
        const QString target = dir.filePath(QString("saved.") + to);
        ASSERT_EQ(SaveImageToFile(*bitmap, target, clsid), Status::Ok) << to;
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray saved = file.readAll();
        EXPECT_FALSE(QImage::fromData(saved).isNull()) << to;
        const ReadBack back = Read(saved);
        EXPECT_NE(Value(back, "Xmp.dc.title").find("kept title"), std::string::npos) << to;
        // As with the format pairs, no comment is expected from a TIFF.
        if (std::string(to) != "tif") {
            EXPECT_EQ(back.comment, "kept comment") << to;
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
