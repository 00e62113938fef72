// Opening applies the EXIF orientation (JPEG, TIFF, PNG eXIf); a save to the
// same format writes the stored orientation back with the tag unchanged, a
// save to another format writes upright pixels. Qt's own reader, told to
// apply the orientation, is the yardstick for how a viewer shows a file.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>

#include <zlib.h>

#include "CBitmap.h"
#include "ImageCodecs.h"
#include "ImageOrientation.h"
#include "JpegFixtures.h"

namespace {

constexpr int kStoredWidth = 48;
constexpr int kStoredHeight = 32;
const QRect kUprightChange(3, 5, 14, 9);
const QRgb kPaint = qRgb(20, 240, 30);

QImage readAsShown(const QString& path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    return reader.read().convertToFormat(QImage::Format_RGB32);
}

QImage readAsStored(const QString& path)
{
    QImageReader reader(path);
    reader.setAutoTransform(false);
    return reader.read().convertToFormat(QImage::Format_RGB32);
}

// A TIFF whose orientation tag Qt's writer sets.
bool writeTurnedTiff(const QString& file, const QImage& stored, int orientation)
{
    static const QImageIOHandler::Transformations qt[8] = {
        QImageIOHandler::TransformationNone,        QImageIOHandler::TransformationMirror,
        QImageIOHandler::TransformationRotate180,   QImageIOHandler::TransformationFlip,
        QImageIOHandler::TransformationFlipAndRotate90, QImageIOHandler::TransformationRotate90,
        QImageIOHandler::TransformationMirrorAndRotate90, QImageIOHandler::TransformationRotate270,
    };
    QImageWriter writer(file, "tiff");
    writer.setTransformation(qt[orientation - 1]);
    return writer.write(stored);
}

// The orientation tag (274) of a little-endian TIFF's first IFD, 0 when absent.
int storedOrientationTag(const QString& file)
{
    const QByteArray tiff = ReadFileBytes(file);
    auto u16 = [&tiff](int at) { return at + 2 <= tiff.size() ? quint8(tiff[at]) | quint8(tiff[at + 1]) << 8 : -1; };
    auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
    if (!tiff.startsWith("II*"))
        return 0;
    const int ifd = u32(4);
    for (int i = 0; i < u16(ifd); ++i)
        if (u16(ifd + 2 + 12 * i) == 274)
            return u16(ifd + 2 + 12 * i + 8);
    return 0;
}

int inverseOrientation(int o)
{
    return o == 6 ? 8 : o == 8 ? 6 : o;
}

// Where an upright rectangle lies in the stored frame, worked out by Qt: a
// mask of the upright frame saved with the inverse orientation and read back
// as shown lands in the stored frame.
QRect storedRect(const QRect& upright, QSize uprightSize, int orientation, const QString& scratch)
{
    QImage mask(uprightSize, QImage::Format_Grayscale8);
    mask.fill(0);
    for (int y = upright.top(); y <= upright.bottom(); ++y)
        for (int x = upright.left(); x <= upright.right(); ++x)
            mask.setPixel(x, y, qRgb(255, 255, 255));
    JpegFixtureOptions options;
    options.grey = true;
    options.quality = 100;
    options.segments = {{0xE1, ExifWithOrientation(inverseOrientation(orientation))}};
    if (!WriteFileBytes(scratch, MakeJpeg(mask, options)))
        return {};
    const QImage stored = readAsShown(scratch);
    QRect found;
    for (int y = 0; y < stored.height(); ++y)
        for (int x = 0; x < stored.width(); ++x)
            if (qGray(stored.pixel(x, y)) > 128)
                found |= QRect(x, y, 1, 1);
    return found;
}

// The parameter is the EXIF orientation, 1 to 8.
class Orientation : public ::testing::TestWithParam<int>
{
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
};
using JpegOrientation = Orientation;
using OtherFormatOrientation = Orientation;

TEST_P(JpegOrientation, OpensUprightAndSavesBackAsStored)
{
    const int orientation = GetParam();
    JpegFixtureOptions options;
    options.segments = {{0xE1, ExifWithOrientation(orientation)}, {0xFE, "turned"}};
    const QByteArray original = MakeJpeg(FixturePicture(kStoredWidth, kStoredHeight), options);
    ASSERT_TRUE(WriteFileBytes(path("in.jpg"), original));

    std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.jpg"));
    ASSERT_TRUE(bitmap);
    const QImage shown = readAsShown(path("in.jpg"));
    const QImage opened = bitmap->ToImage();
    ASSERT_EQ(opened.size(), shown.size());
    EXPECT_EQ(opened, shown);

    // Saved as PNG: the upright picture, pixel for pixel.
    ASSERT_EQ(SaveImageToFile(*bitmap, path("out.png"), "png"), Status::Ok);
    EXPECT_EQ(readAsShown(path("out.png")), opened);

    // Saved as JPEG: stored orientation, the same EXIF segment, and only the
    // MCUs under the change encoded again.
    PaintBitmap(*bitmap, kUprightChange, kPaint);
    ASSERT_EQ(SaveImageToFile(*bitmap, path("out.jpg"), "jpeg"), Status::Ok);
    const JpegContents before = ReadJpegContents(original);
    const JpegContents after = ReadJpegContents(ReadFileBytes(path("out.jpg")));
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.width, kStoredWidth);
    EXPECT_EQ(after.height, kStoredHeight);
    EXPECT_TRUE(after.segments == before.segments);
    const QRect stored = storedRect(kUprightChange, opened.size(), orientation, path("mask.jpg"));
    ASSERT_EQ(stored.size(), orientation >= 5 ? kUprightChange.size().transposed() : kUprightChange.size());
    EXPECT_EQ(DifferingMcus(before, after), McusOfRect(before, stored));

    // A viewer shows the change where it was made.
    const QImage result = readAsShown(path("out.jpg"));
    ASSERT_EQ(result.size(), opened.size());
    const QPoint centre = kUprightChange.center();
    EXPECT_LT(std::abs(qGreen(result.pixel(centre)) - qGreen(kPaint)), 24);
    EXPECT_LT(std::abs(qRed(result.pixel(centre)) - qRed(kPaint)), 24);
}

INSTANTIATE_TEST_SUITE_P(AllEight, JpegOrientation, ::testing::Range(1, 9));

// The transformation a TIFF save hands Qt's writer makes it store the
// orientation's own number as the tag.
TEST_P(OtherFormatOrientation, QtsTiffWriterStoresTheOrientationAsItsTag)
{
    const int orientation = GetParam();
    QImageWriter writer(path("tag.tif"), "tiff");
    writer.setTransformation(QtTransformation(orientation));
    ASSERT_TRUE(writer.write(FixturePicture(8, 4)));
    EXPECT_EQ(storedOrientationTag(path("tag.tif")), orientation);
}

// Qt's TIFF writer stores the tag with the stored pixels.
TEST_P(OtherFormatOrientation, TiffOpensUprightAndKeepsItsTag)
{
    const int orientation = GetParam();
    const QImage stored = FixturePicture(kStoredWidth, kStoredHeight);
    ASSERT_TRUE(writeTurnedTiff(path("in.tif"), stored, orientation));
    std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.tif"));
    ASSERT_TRUE(bitmap);
    const QImage opened = bitmap->ToImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(opened, readAsShown(path("in.tif")));
    EXPECT_EQ(readAsStored(path("in.tif")), stored);

    ASSERT_EQ(SaveImageToFile(*bitmap, path("out.tif"), "tiff"), Status::Ok);
    EXPECT_EQ(readAsStored(path("out.tif")), stored);
    EXPECT_EQ(readAsShown(path("out.tif")), opened);

    ASSERT_EQ(SaveImageToFile(*bitmap, path("out.png"), "png"), Status::Ok);
    EXPECT_EQ(readAsShown(path("out.png")), opened);
}

// A PNG with an eXIf chunk (the TIFF structure of an EXIF block) before its
// pixel data.
QByteArray pngWithExif(const QImage& picture, int orientation)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "PNG"))
        return {};
    const QByteArray data = ExifWithOrientation(orientation).mid(6);   // without "Exif\0\0"
    QByteArray chunk;
    const quint32 length = quint32(data.size());
    chunk.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
    const QByteArray typed = QByteArray("eXIf") + data;
    chunk.append(typed);
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size())));
    chunk.append(char(crc >> 24)).append(char(crc >> 16)).append(char(crc >> 8)).append(char(crc));
    png.insert(png.indexOf("IDAT") - 4, chunk);
    return png;
}

// Qt does not read eXIf, so the yardstick is the stored picture turned by a
// TIFF of the same orientation, which Qt does turn.
TEST_P(OtherFormatOrientation, PngWithExifOpensUprightAndKeepsItsFrameAsPng)
{
    const int orientation = GetParam();
    const QImage stored = FixturePicture(kStoredWidth, kStoredHeight);
    ASSERT_TRUE(WriteFileBytes(path("in.png"), pngWithExif(stored, orientation)));
    ASSERT_TRUE(writeTurnedTiff(path("same.tif"), stored, orientation));
    const QImage shown = readAsShown(path("same.tif"));
    std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.png"));
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->ToImage().convertToFormat(QImage::Format_RGB32), shown);

    // Saved as PNG: the stored pixels back, under an eXIf chunk that still
    // turns them (Qt ignores eXIf, so reading the file back here shows it).
    ASSERT_EQ(SaveImageToFile(*bitmap, path("out.png"), "png"), Status::Ok);
    EXPECT_EQ(readAsStored(path("out.png")), stored);
    std::unique_ptr<CBitmap> reopened = CBitmap::FromFile(path("out.png"));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->ToImage().convertToFormat(QImage::Format_RGB32), shown);
    // Saved as JPEG: upright pixels, stating orientation 1.
    ASSERT_EQ(SaveImageToFile(*bitmap, path("out.jpg"), "jpeg"), Status::Ok);
    EXPECT_EQ(readAsShown(path("out.jpg")).size(), shown.size());
    EXPECT_EQ(readAsStored(path("out.jpg")).size(), shown.size());
}

INSTANTIATE_TEST_SUITE_P(AllEight, OtherFormatOrientation, ::testing::Range(1, 9));

} // namespace
