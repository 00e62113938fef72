// Reading metadata from the bytes of JPEG, PNG and TIFF files made here.
#include <gtest/gtest.h>

#include <QColorSpace>
#include <QImage>

#include "ImageMetadata.h"
#include "MetadataFiles.h"

using namespace MetadataFiles;

namespace {

QImage smallPicture()
{
    // The highest values are 39 * 6 = 234 and 29 * 8 = 232, so the gradients never wrap.
    QImage image(40, 30, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 6, y * 8, 128));
    return image;
}

// Files whose EXIF says the orientation, one per container.
QByteArray orientedFile(const char* format, int orientation)
{
    const QByteArray plain = Encode(smallPicture(), format);
    // The two names with a dash are labels of this test, not image formats. They select another
    // way of storing the EXIF, so these branches encode as plain PNG or JPEG and insert the block
    // by hand. The other names go through WithMetadata.
    if (QByteArray(format) == "PNG-eXIf")
        return InsertPngChunk(Encode(smallPicture(), "PNG"), "eXIf", ExifBlock(CameraExif(orientation)));
    // Big-endian ("MM") EXIF, as many cameras write it.
    if (QByteArray(format) == "JPEG-MM")
        return InsertJpegSegment(Encode(smallPicture(), "JPEG"), 0xE1,
                                 QByteArray("Exif\0\0", 6) + ExifBlock(CameraExif(orientation), Exiv2::bigEndian));
    Blocks blocks;
    // The value is not limited to 1..8 here; the out-of-range test passes 9.
    blocks.exif = CameraExif(orientation);
    return WithMetadata(plain, blocks);
}

} // namespace

class OrientationRead : public ::testing::TestWithParam<std::tuple<const char*, int>>
{
};

TEST_P(OrientationRead, EveryValueOfEveryContainer)
{
    const auto [format, orientation] = GetParam();
    const ImageMetadata meta = ReadImageMetadata(orientedFile(format, orientation));
    EXPECT_EQ(meta.Orientation, orientation);
    EXPECT_FALSE(meta.Exif.isEmpty());
}

// Range excludes its end, so this gives orientations 1 to 8 for each of five containers, 40 tests.
// Test names may hold only letters, digits and underscores, hence the replaced dash: "PNG-eXIf"
// with 6 becomes "PNG_eXIf_6".
INSTANTIATE_TEST_SUITE_P(Containers, OrientationRead,
                         ::testing::Combine(::testing::Values("JPEG", "JPEG-MM", "PNG", "PNG-eXIf", "TIFF"),
                                            ::testing::Range(1, 9)),
                         [](const auto& info) {
                             return QByteArray(std::get<0>(info.param)).replace('-', '_').toStdString() + "_"
                                 + std::to_string(std::get<1>(info.param));
                         });

TEST(MetadataRead, PlainFilesHaveNoneAndOrientationOne)
{
    for (const char* format : {"JPEG", "PNG", "TIFF", "BMP"}) {
        const ImageMetadata meta = ReadImageMetadata(Encode(smallPicture(), format));
        EXPECT_EQ(meta.Orientation, 1) << format;
        // A TIFF's resolution tags are EXIF tags too; nothing else is there.
        if (QByteArray(format) != "TIFF") {
            EXPECT_TRUE(meta.Exif.isEmpty()) << format;
        }
        EXPECT_TRUE(meta.Xmp.isEmpty()) << format;
    }
    EXPECT_EQ(ReadImageMetadata(QByteArray()).Orientation, 1);
    // A JPEG that breaks off inside a segment header: the start marker, an APP1 marker and just
    // one of the two length bytes. A reader that trusts the length without checking would run past
    // the end.
    EXPECT_EQ(ReadImageMetadata(QByteArray("\xFF\xD8\xFF\xE1\xFF", 5)).Orientation, 1);
}

TEST(MetadataRead, OrientationOutsideOneToEightCountsAsOne)
{
    // 9 is the first value past the valid range. Only the reported orientation falls back to 1;
    // the EXIF block is still returned.
    const ImageMetadata meta = ReadImageMetadata(orientedFile("JPEG", 9));
    EXPECT_EQ(meta.Orientation, 1);
    EXPECT_FALSE(meta.Exif.isEmpty());
}

class BlocksRead : public ::testing::TestWithParam<const char*>
{
};

// EXIF, XMP, IPTC, comment and ICC of a camera file, in each container.
TEST_P(BlocksRead, EveryBlockIsKept)
{
    QImage picture = smallPicture();
    // The colour space makes the encoder embed an ICC profile, which is compared byte for byte
    // below.
    picture.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    Blocks blocks;
    blocks.exif = CameraExif(3);
    blocks.xmp = XmpPacket("Harbour at dusk");
    blocks.iptc["Iptc.Application2.Caption"] = "boats";
    if (QByteArray(GetParam()) == "JPEG")
        blocks.comment = "a comment";
    const ImageMetadata meta = ReadImageMetadata(WithMetadata(Encode(picture, GetParam()), blocks));

    Exiv2::ExifData exif;
    // The block is decoded and compared by tag, not by bytes, so the test does not depend on how
    // the entries are laid out in each container.
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(meta.Exif.constData()), uint32_t(meta.Exif.size()));
    EXPECT_EQ(exif["Exif.Image.Make"].toString(), "Velmora Test Camera");
    EXPECT_EQ(exif["Exif.Photo.DateTimeOriginal"].toString(), "2024:05:06 07:08:09");
    // In a TIFF the EXIF tags share a directory with tags that locate the pixel data. Such offsets
    // hold only for that one file and would be wrong in any other, so they must not be part of the
    // returned block.
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.StripOffsets")), exif.end()) << "the file's own pixels";
    EXPECT_TRUE(meta.Xmp.contains("Harbour at dusk"));
    EXPECT_TRUE(meta.Iptc.contains("boats"));
    EXPECT_EQ(meta.Icc, QColorSpace(QColorSpace::DisplayP3).iccProfile());
    if (QByteArray(GetParam()) == "JPEG") {
        EXPECT_EQ(meta.Comment, QByteArray("a comment"));
    }
    EXPECT_EQ(meta.Orientation, 3);
}

INSTANTIATE_TEST_SUITE_P(Containers, BlocksRead, ::testing::Values("JPEG", "PNG", "TIFF"));

TEST(MetadataRead, PngTextChunksAndResolutionAreKeptAsStored)
{
    QImage picture = smallPicture();
    picture.setText("Title", "short title");
    picture.setText("Story", QString(3000, QLatin1Char('x'))); // long: Qt compresses it
    picture.setText("Name", QString::fromUtf8("Zoë 東京"));      // not Latin-1: iTXt
    // The two resolutions differ, so swapped axes would be noticed.
    picture.setDotsPerMeterX(5000);
    picture.setDotsPerMeterY(4000);
    Blocks blocks;
    blocks.xmp = XmpPacket("in iTXt");
    const ImageMetadata meta = ReadImageMetadata(WithMetadata(Encode(picture, "PNG"), blocks));

    QStringList seen;
    // Each chunk is noted as its type and keyword. The keyword ends at the first zero byte, so a
    // tEXt chunk with "Title", a zero and "short title" becomes "tEXt:Title".
    for (const PngChunk& chunk : meta.PngText)
        seen << QString::fromLatin1(chunk.Type + ":" + chunk.Data.left(chunk.Data.indexOf('\0')));
    EXPECT_TRUE(seen.contains("tEXt:Title")) << seen.join(' ').toStdString();
    EXPECT_TRUE(seen.contains("zTXt:Story") || seen.contains("iTXt:Story")) << seen.join(' ').toStdString();
    EXPECT_TRUE(seen.contains("iTXt:Name")) << seen.join(' ').toStdString();
    EXPECT_FALSE(seen.join(' ').contains("XML:com.adobe.xmp")) << "the XMP goes to its own block";
    EXPECT_TRUE(meta.Xmp.contains("in iTXt"));
    ASSERT_TRUE(meta.Resolution.Valid);
    EXPECT_EQ(meta.Resolution.PixelsPerUnitX, 5000u);
    EXPECT_EQ(meta.Resolution.PixelsPerUnitY, 4000u);
    // In PNG, unit 1 means pixels per metre, the same unit that was set on the picture, so the
    // numbers come back without conversion.
    EXPECT_EQ(meta.Resolution.Unit, 1);
}

// An XMP packet too large for one segment: the rest goes in extension
// segments that name the main packet's GUID and their offset.
TEST(MetadataRead, ExtendedXmpIsJoinedToTheMainPacket)
{
    ReadImageMetadata(QByteArray()); // registers the xmpNote namespace
    const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
    Exiv2::XmpData mainData;
    mainData["Xmp.dc.title"] = "lang=x-default main part";
    // Links the two packets: the main one names the GUID that each extension segment repeats.
    mainData["Xmp.xmpNote.HasExtendedXMP"] = guid;
    std::string mainPacket;
    Exiv2::XmpParser::encode(mainPacket, mainData);
    Exiv2::XmpData extensionData;
    std::string story(200000, 'a');
    // Breaks up the run of equal letters, so that a missing or misplaced part changes the text:
    // position 0 gets 'b', and position 97 gets 'b' + 17 = 's'.
    for (size_t i = 0; i < story.size(); i += 97)
        story[i] = char('b' + i % 20);
    extensionData["Xmp.dc.source"] = story;
    std::string extension;
    Exiv2::XmpParser::encode(extension, extensionData);

    QByteArray jpeg = Encode(smallPicture(), "JPEG");
    const QByteArray extensionBytes = QByteArray::fromStdString(extension);
    // Leaves room in a segment, whose length field ends at 65535: 65000 bytes of data, 75 of
    // header and the 2 length bytes make 65077.
    const int part = 65000;
    // Written last part first: the parts are joined by offset, not by order.
    for (int offset = int((extensionBytes.size() - 1) / part) * part; offset >= 0; offset -= part) {
        // Each payload has a 35-byte identifier including its final zero, the 32 characters of the
        // GUID, the full size and this part's offset as 4 bytes each with the high byte first, and
        // then the data. Offset 65000 is written as 00 00 FD E8.
        QByteArray payload("http://ns.adobe.com/xmp/extension/\0", 35);
        payload += QByteArray::fromStdString(guid);
        for (quint32 v : {quint32(extensionBytes.size()), quint32(offset)})
            payload.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
        payload += extensionBytes.mid(offset, part);
        jpeg = InsertJpegSegment(jpeg, 0xE1, payload);
    }
    jpeg = InsertJpegSegment(jpeg, 0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + QByteArray::fromStdString(mainPacket));

    const ImageMetadata meta = ReadImageMetadata(jpeg);
    Exiv2::XmpData merged;
    ASSERT_EQ(Exiv2::XmpParser::decode(merged, meta.Xmp.toStdString()), 0);
    EXPECT_EQ(merged["Xmp.dc.source"].toString(), story);
    EXPECT_NE(merged["Xmp.dc.title"].toString().find("main part"), std::string::npos);
    // The reference to an extension must be gone once the parts are joined, since the result no
    // longer has one.
    EXPECT_EQ(merged.findKey(Exiv2::XmpKey("Xmp.xmpNote.HasExtendedXMP")), merged.end());
    // The joined packet is larger than one JPEG segment can hold, so it must not be cut at that
    // limit.
    EXPECT_GT(meta.Xmp.size(), 65535);
}

// Damaged EXIF blocks: the rest of the file's metadata is still read, the
// orientation too when IFD0 can be read that far, and nothing is printed.
TEST(MetadataRead, CorruptExifCostsOnlyItself)
{
    const QByteArray good = ExifBlock(CameraExif(6));
    QByteArray badPointer = good;
    badPointer[4] = char(0xF0); // IFD0 far past the end
    // The cut leaves enough of IFD0 to reach the orientation, which is why 6 is still expected for
    // this case.
    QByteArray truncated = good.left(60);
    QByteArray wildOffsets = good;
    for (int i = 30; i < wildOffsets.size(); i += 7)
        wildOffsets[i] = char(0xFF);
    const struct {
        const char* name;
        QByteArray exif;
        // 0 means that no particular value is expected; the result must still lie in 1 to 8.
        int orientation;
    } cases[] = {
        {"IFD0 past the end", badPointer, 1},
        {"cut short", truncated, 6},
        {"wild offsets", wildOffsets, 0},
        {"not TIFF at all", QByteArray(500, '\x5A'), 1},
    };
    for (const auto& c : cases) {
        QByteArray jpeg = Encode(smallPicture(), "JPEG");
        jpeg = InsertJpegSegment(jpeg, 0xFE, "kept comment");
        jpeg = InsertJpegSegment(jpeg, 0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29)
                                                 + QByteArray::fromStdString(XmpPacket("kept title")));
        // The damaged block goes in last and so stands before the XMP and the comment in the file:
        // the reader has to get past it to find them. The length 6 is given because the identifier
        // contains zero bytes.
        jpeg = InsertJpegSegment(jpeg, 0xE1, QByteArray("Exif\0\0", 6) + c.exif);
        // Capturing covers just the read, so any warning that the metadata library prints there
        // makes the next check fail.
        testing::internal::CaptureStderr();
        const ImageMetadata meta = ReadImageMetadata(jpeg);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_FALSE(QImage::fromData(jpeg).isNull()) << c.name << ": the picture still opens";
        EXPECT_TRUE(meta.Xmp.contains("kept title")) << c.name;
        EXPECT_EQ(meta.Comment, QByteArray("kept comment")) << c.name;
        if (c.orientation) {
            EXPECT_EQ(meta.Orientation, c.orientation) << c.name;
        }
        EXPECT_TRUE(meta.Orientation >= 1 && meta.Orientation <= 8) << c.name;
    }
}

// Blocks spread over several segments: an ICC profile in APP2 chunks
// numbered 1 of 2 and 2 of 2, and Photoshop resources in two APP13
// segments, the IPTC in the first.
TEST(MetadataRead, BlocksOverSeveralSegmentsAreJoined)
{
    const QByteArray profile = QColorSpace(QColorSpace::DisplayP3).iccProfile();
    ASSERT_GT(profile.size(), 100);
    const int half = int(profile.size()) / 2;
    // One IPTC entry: marker 1C, record 2, dataset 0x78 (the caption), a two-byte length of 5 and
    // the text. The literal is split because the b of "boats" is a hex digit and would otherwise
    // be read as part of \x05. The length 10 is given because of the zero byte inside.
    const QByteArray iptc("\x1C\x02\x78\0\x05" "boats", 10);
    // Builds one Photoshop resource: signature, two-byte id, an empty name padded to two zero
    // bytes, a four-byte size with the high byte first, and the data. Data of odd length gets one
    // padding byte that the size does not count.
    auto resource = [](int id, const QByteArray& data) {
        QByteArray r("8BIM");
        r.append(char(id >> 8)).append(char(id & 0xFF)).append(2, '\0');
        const quint32 size = quint32(data.size());
        r.append(char(size >> 24)).append(char(size >> 16)).append(char(size >> 8)).append(char(size));
        return r + data + (data.size() % 2 ? QByteArray(1, '\0') : QByteArray());
    };
    QByteArray jpeg = Encode(smallPicture(), "JPEG");
    // Each goes in right after SOI: the last written is the first in the file.
    jpeg = InsertJpegSegment(jpeg, 0xED, QByteArray("Photoshop 3.0\0", 14) + resource(0x0425, QByteArray(16, '\x11')));
    jpeg = InsertJpegSegment(jpeg, 0xED, QByteArray("Photoshop 3.0\0", 14) + resource(0x0404, iptc));
    // The two bytes after the identifier are the chunk's number and the total, here 2 of 2.
    // left(half) and mid(half) meet exactly, so an odd profile size loses no byte.
    jpeg = InsertJpegSegment(jpeg, 0xE2, QByteArray("ICC_PROFILE\0\2\2", 14) + profile.mid(half));
    jpeg = InsertJpegSegment(jpeg, 0xE2, QByteArray("ICC_PROFILE\0\1\2", 14) + profile.left(half));
    const ImageMetadata meta = ReadImageMetadata(jpeg);
    EXPECT_EQ(meta.Icc, profile);
    // Only the entry itself is expected, without the resource header around it, and the second
    // Photoshop segment must neither replace nor extend it.
    EXPECT_EQ(meta.Iptc, iptc);
}
