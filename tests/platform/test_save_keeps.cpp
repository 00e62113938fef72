// What a save keeps of the opened file besides the pixels, for every pair of
// JPEG, PNG and TIFF as source and target: the files are made here, opened
// and saved as the program does, and read back with exiv2 (and, for what is
// no metadata, the PNG chunks or TIFF tags themselves).
#include <gtest/gtest.h>

#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "CBitmap.h"
#include "ImageCodecs.h"
#include "ImageMetadata.h"
#include "MetadataFiles.h"
#include "MetadataSupport.h"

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
