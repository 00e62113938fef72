// Saving a picture that came from a JPEG: untouched blocks keep their
// coefficients, every segment and table is kept, and what cannot be kept
// block by block is encoded whole with the file's own tables. The fixtures
// are made and read back with libjpeg itself.
#include <cstdlib>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QTemporaryDir>

#include "CBitmap.h"
#include "ImageCodecs.h"
#include "JpegCodec.h"
#include "JpegFixtures.h"

namespace {

const QRgb kPaint = qRgb(250, 20, 230);

JpegSegment segment(int marker, const QByteArray& payload)
{
    return {marker, payload};
}

// The bytes of a literal that holds zero bytes, without its terminator.
template <size_t N>
QByteArray literal(const char (&text)[N])
{
    return QByteArray(text, int(N - 1));
}

// The largest difference of a channel inside rect between a picture and a colour.
int largestDifference(const QImage& picture, const QRect& rect, QRgb colour, bool grey)
{
    const int level = qGray(colour);
    int worst = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb p = picture.pixel(x, y);
            if (grey) {
                worst = std::max(worst, std::abs(qGray(p) - level));
            } else {
                worst = std::max({worst, std::abs(qRed(p) - qRed(colour)), std::abs(qGreen(p) - qGreen(colour)),
                                  std::abs(qBlue(p) - qBlue(colour))});
            }
        }
    }
    return worst;
}

void expectSameLayout(const JpegContents& a, const JpegContents& b)
{
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.colorSpace, b.colorSpace);
    EXPECT_EQ(a.progressive, b.progressive);
    EXPECT_EQ(a.arithmetic, b.arithmetic);
    EXPECT_EQ(a.restartInterval, b.restartInterval);
    EXPECT_EQ(a.quantTables, b.quantTables);
    ASSERT_EQ(a.components.size(), b.components.size());
    for (size_t c = 0; c < a.components.size(); ++c) {
        EXPECT_EQ(a.components[c].h, b.components[c].h) << c;
        EXPECT_EQ(a.components[c].v, b.components[c].v) << c;
        EXPECT_EQ(a.components[c].quantTable, b.components[c].quantTable) << c;
    }
    EXPECT_TRUE(a.scans == b.scans) << a.scans.size() << " scans against " << b.scans.size();
    EXPECT_TRUE(a.segments == b.segments) << a.segments.size() << " segments against " << b.segments.size();
}

struct KeepCase
{
    const char* name;
    int width, height;
    JpegFixtureOptions options;
    QRect change;
};

JpegFixtureOptions sampled(int h, int v)
{
    JpegFixtureOptions o;
    o.hSampling = h;
    o.vSampling = v;
    return o;
}

std::vector<KeepCase> keepCases()
{
    std::vector<KeepCase> cases;
    JpegFixtureOptions grey;
    grey.grey = true;
    cases.push_back({"grey_edge", 83, 61, grey, QRect(60, 40, 23, 21)});
    cases.push_back({"s444", 64, 48, sampled(1, 1), QRect(10, 10, 20, 15)});
    cases.push_back({"s422_corner", 83, 61, sampled(2, 1), QRect(0, 0, 9, 9)});
    cases.push_back({"s420_edge", 100, 75, sampled(2, 2), QRect(70, 50, 30, 25)});
    JpegFixtureOptions progressive = sampled(2, 2);
    progressive.progressive = true;
    cases.push_back({"s420_progressive", 100, 75, progressive, QRect(33, 20, 17, 30)});
    JpegFixtureOptions restart = sampled(2, 2);
    restart.restartInterval = 2;
    cases.push_back({"s420_restart", 100, 75, restart, QRect(40, 30, 5, 5)});
    JpegFixtureOptions progressiveRestart = sampled(1, 1);
    progressiveRestart.progressive = true;
    progressiveRestart.restartInterval = 1;
    cases.push_back({"s444_progressive_restart", 57, 43, progressiveRestart, QRect(50, 0, 7, 43)});
    JpegFixtureOptions arithmetic = sampled(2, 2);
    arithmetic.arithmetic = true;
    cases.push_back({"s420_arithmetic", 100, 75, arithmetic, QRect(1, 60, 40, 15)});
    JpegFixtureOptions arithmeticProgressive = sampled(2, 1);
    arithmeticProgressive.arithmetic = true;
    arithmeticProgressive.progressive = true;
    cases.push_back({"s422_arithmetic_progressive", 70, 50, arithmeticProgressive, QRect(20, 20, 20, 10)});
    JpegFixtureOptions rgb = sampled(1, 1);
    rgb.rgbModel = true;
    cases.push_back({"rgb_model", 64, 48, rgb, QRect(17, 9, 30, 30)});
    JpegFixtureOptions greyProgressive = grey;
    greyProgressive.progressive = true;
    cases.push_back({"grey_progressive", 40, 40, greyProgressive, QRect(8, 8, 8, 8)});
    JpegFixtureOptions segments = sampled(2, 2);
    segments.segments = {
        segment(0xE1, ExifWithOrientation(1)),
        segment(0xE1, literal("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>")),
        segment(0xE1, literal("http://ns.adobe.com/xmp/extension/\0") + QByteArray(60000, 'x')),
        segment(0xE1, literal("http://ns.adobe.com/xmp/extension/\0") + QByteArray(60000, 'y')),
        segment(0xED, literal("Photoshop 3.0\0" "8BIM\x04\x04")),
        segment(0xFE, QByteArray("a comment")),
        segment(0xE5, QByteArray(10, '\x05')),
        segment(0xEF, QByteArray("APP15 of a scanner")),
    };
    cases.push_back({"s420_segments", 96, 64, segments, QRect(50, 30, 12, 12)});
    return cases;
}

class KeepBlocks : public ::testing::TestWithParam<KeepCase>
{
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
};

TEST_P(KeepBlocks, OnlyTheChangedMcusAreEncodedAgain)
{
    const KeepCase& c = GetParam();
    const QByteArray original = MakeJpeg(FixturePicture(c.width, c.height), c.options);
    ASSERT_FALSE(original.isEmpty());
    ASSERT_TRUE(WriteFileBytes(path("in.jpg"), original));

    Status status = Status::GenericError;
    std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.jpg"), &status);
    ASSERT_TRUE(bitmap);
    // The open decodes exactly as libjpeg does row after row, colours in place.
    EXPECT_EQ(bitmap->ToImage(), DecodeJpegPlainly(original));

    PaintBitmap(*bitmap, c.change, kPaint);
    ASSERT_EQ(SaveImageToFile(*bitmap, path("out.jpg"), "jpeg"), Status::Ok);
    const QByteArray saved = ReadFileBytes(path("out.jpg"));

    const JpegContents before = ReadJpegContents(original);
    const JpegContents after = ReadJpegContents(saved);
    expectSameLayout(before, after);
    EXPECT_EQ(DifferingMcus(before, after), McusOfRect(before, c.change));

    // The new blocks show the new pixels (away from the edges of the change,
    // where subsampled colour mixes with the old neighbours).
    const QImage decoded = DecodeJpegPlainly(saved);
    const QRect inner = c.change.adjusted(4, 4, -4, -4);
    if (inner.isValid()) {
        EXPECT_LE(largestDifference(decoded, inner, kPaint, c.options.grey), c.options.grey ? 6 : 24);
    }
}

TEST_P(KeepBlocks, AnUnchangedPictureKeepsEveryBlock)
{
    const KeepCase& c = GetParam();
    const QByteArray original = MakeJpeg(FixturePicture(c.width, c.height), c.options);
    ASSERT_TRUE(WriteFileBytes(path("in.jpg"), original));
    std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.jpg"));
    ASSERT_TRUE(bitmap);
    // Painted and painted back: the picture is the opened one again.
    const QImage opened = bitmap->ToImage();
    PaintBitmap(*bitmap, c.change, kPaint);
    {
        BitmapData data;
        ASSERT_EQ(bitmap->LockBits(c.change, ImageLockModeWrite, bitmap->GetPixelFormat(), &data), Status::Ok);
        const QImage part = opened.copy(c.change);
        for (int y = 0; y < c.change.height(); ++y)
            std::memcpy(static_cast<uchar*>(data.Scan0) + y * data.Stride, part.constScanLine(y),
                        size_t(part.bytesPerLine()));
        ASSERT_EQ(bitmap->UnlockBits(&data), Status::Ok);
    }
    ASSERT_EQ(SaveImageToFile(*bitmap, path("out.jpg"), "jpeg"), Status::Ok);
    const JpegContents before = ReadJpegContents(original);
    const JpegContents after = ReadJpegContents(ReadFileBytes(path("out.jpg")));
    expectSameLayout(before, after);
    EXPECT_TRUE(DifferingMcus(before, after).empty());
}

INSTANTIATE_TEST_SUITE_P(Files, KeepBlocks, ::testing::ValuesIn(keepCases()),
                         [](const ::testing::TestParamInfo<KeepCase>& info) { return std::string(info.param.name); });

// Tall pictures decode in several strips at once (each strip skips the rows
// above it); the result must be libjpeg's own row-by-row decode exactly,
// whatever the cap on the threads.
TEST(JpegDecode, StripsGiveThePlainDecodeExactly)
{
    JpegFixtureOptions grey;
    grey.grey = true;
    JpegFixtureOptions restart = sampled(2, 2);
    restart.restartInterval = 5;
    const struct
    {
        const char* name;
        JpegFixtureOptions options;
        int height;
    } cases[] = {{"420", sampled(2, 2), 1203}, {"422", sampled(2, 1), 1100}, {"444", sampled(1, 1), 777},
                 {"440", sampled(1, 2), 1030}, {"grey", grey, 650}, {"420 restart", restart, 1111}};
    QTemporaryDir dir;
    for (const auto& c : cases) {
        const QByteArray bytes = MakeJpeg(FixturePicture(75, c.height), c.options);
        ASSERT_TRUE(WriteFileBytes(dir.filePath("tall.jpg"), bytes)) << c.name;
        const QImage plain = DecodeJpegPlainly(bytes);
        for (const int threads : {0, 1, 3}) {
            std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(dir.filePath("tall.jpg"), nullptr, BmpRows::Widened, threads);
            ASSERT_TRUE(bitmap) << c.name;
            EXPECT_EQ(bitmap->ToImage(), plain) << c.name << ", threads " << threads;
        }
    }
}

class JpegSave : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
};

// The save takes the blocks from the bytes read at open, not from the file.
TEST_F(JpegSave, AFileChangedOnDiskAfterOpenDoesNotMatter)
{
    const QByteArray original = MakeJpeg(FixturePicture(96, 64), sampled(2, 2));
    ASSERT_TRUE(WriteFileBytes(path("in.jpg"), original));
    std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.jpg"));
    ASSERT_TRUE(bitmap);
    JpegFixtureOptions other = sampled(1, 1);
    other.quality = 50;
    ASSERT_TRUE(WriteFileBytes(path("in.jpg"), MakeJpeg(FixturePicture(40, 30).mirrored(true, false), other)));

    const QRect change(20, 20, 10, 10);
    PaintBitmap(*bitmap, change, kPaint);
    ASSERT_EQ(SaveImageToFile(*bitmap, path("in.jpg"), "jpeg"), Status::Ok);
    const JpegContents before = ReadJpegContents(original);
    const JpegContents after = ReadJpegContents(ReadFileBytes(path("in.jpg")));
    expectSameLayout(before, after);
    EXPECT_EQ(DifferingMcus(before, after), McusOfRect(before, change));
}

// What the save reports: blocks kept, and how many MCUs it encoded again.
TEST_F(JpegSave, TheOutcomeCountsTheMcusEncodedAgain)
{
    const QByteArray original = MakeJpeg(FixturePicture(100, 75), sampled(2, 2));
    ASSERT_TRUE(WriteFileBytes(path("in.jpg"), original));
    std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.jpg"));
    ASSERT_TRUE(bitmap);
    QBuffer unchanged;
    unchanged.open(QIODevice::WriteOnly);
    JpegSaveOutcome outcome;
    ASSERT_TRUE(EncodeJpegFromSource(bitmap->ToImage(), *bitmap->FileRecord(), unchanged, {}, &outcome));
    EXPECT_TRUE(outcome.blocksKept);
    EXPECT_EQ(outcome.mcusTotal, 7 * 5);
    EXPECT_EQ(outcome.mcusEncoded, 0);
    EXPECT_EQ(unchanged.data(), original);

    PaintBitmap(*bitmap, QRect(15, 15, 20, 3), kPaint);   // MCU columns 0..2 of row 0 and 1
    QBuffer changed;
    changed.open(QIODevice::WriteOnly);
    int rewritten = 0;
    const JpegMarkerRewriter count = [&rewritten](int, const QByteArray& payload) {
        ++rewritten;
        return payload;
    };
    ASSERT_TRUE(EncodeJpegFromSource(bitmap->ToImage(), *bitmap->FileRecord(), changed, count, &outcome));
    EXPECT_TRUE(outcome.blocksKept);
    EXPECT_EQ(outcome.mcusEncoded, 6);
    EXPECT_EQ(rewritten, 1);   // the JFIF segment, the only one the file has
}

// A save told the area that changed compares only there, and gives the
// bytes of a save that compares everything; the area is upright, the rows
// compared are stored ones, for every turn of the picture.
TEST_F(JpegSave, TheChangedAreaGivesTheBytesOfAWholeComparison)
{
    const QRect change(61, 40, 9, 21);   // upright; MCUs of 16 x 16
    for (const int orientation : {1, 3, 6, 8}) {
        JpegFixtureOptions options = sampled(2, 2);
        options.segments = {segment(0xE1, ExifWithOrientation(orientation))};
        const QByteArray original = MakeJpeg(FixturePicture(112, 96), options);
        ASSERT_TRUE(WriteFileBytes(path("in.jpg"), original));
        std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.jpg"));
        ASSERT_TRUE(bitmap);
        PaintBitmap(*bitmap, change, kPaint);
        const QImage upright = bitmap->ToImage();
        const ImageFileRecord& record = *bitmap->FileRecord();

        QBuffer whole, told;
        whole.open(QIODevice::WriteOnly);
        told.open(QIODevice::WriteOnly);
        JpegSaveOutcome wholeOutcome, toldOutcome;
        ASSERT_TRUE(EncodeJpegFromSource(upright, record, whole, {}, &wholeOutcome));
        ASSERT_TRUE(EncodeJpegFromSource(upright, record, told, {}, &toldOutcome, change));
        EXPECT_GT(toldOutcome.mcusEncoded, 0) << orientation;
        EXPECT_EQ(toldOutcome.mcusEncoded, wholeOutcome.mcusEncoded) << orientation;
        EXPECT_TRUE(told.data() == whole.data()) << orientation;

        // A change outside the area is taken for the file's own pixels.
        PaintBitmap(*bitmap, QRect(0, 0, 8, 8), kPaint);
        QBuffer partly;
        partly.open(QIODevice::WriteOnly);
        ASSERT_TRUE(EncodeJpegFromSource(bitmap->ToImage(), record, partly, {}, &toldOutcome, change));
        EXPECT_TRUE(partly.data() == whole.data()) << orientation;

        // Told that nothing changed: the file as it was read.
        QBuffer none;
        none.open(QIODevice::WriteOnly);
        ASSERT_TRUE(EncodeJpegFromSource(upright, record, none, {}, &toldOutcome, QRect()));
        EXPECT_EQ(toldOutcome.mcusEncoded, 0) << orientation;
        EXPECT_TRUE(none.data() == original) << orientation;
    }
}

// Every row of a re-encoded MCU comes from the new pixels, the last one too:
// rows of alternating grey levels, painted over whole MCUs, decode as
// painted, for MCUs of 8 rows and of 16.
TEST_F(JpegSave, EveryRowOfAReencodedMcuIsTheNewPixels)
{
    for (const int v : {1, 2}) {
        const QByteArray original = MakeJpeg(FixturePicture(96, 64), sampled(2, v));
        ASSERT_TRUE(WriteFileBytes(path("in.jpg"), original));
        std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.jpg"));
        ASSERT_TRUE(bitmap);
        const QRect change(16, 16, 32, 32);
        for (int y = change.top(); y <= change.bottom(); ++y) {
            const int level = y % 2 ? 210 : 40;
            PaintBitmap(*bitmap, QRect(change.left(), y, change.width(), 1), qRgb(level, level, level));
        }
        ASSERT_EQ(SaveImageToFile(*bitmap, path("out.jpg"), "jpeg"), Status::Ok);
        const QImage decoded = DecodeJpegPlainly(ReadFileBytes(path("out.jpg")));
        ASSERT_EQ(decoded.size(), QSize(96, 64));
        for (int y = change.top(); y <= change.bottom(); ++y) {
            const int level = y % 2 ? 210 : 40;
            EXPECT_LE(largestDifference(decoded, QRect(change.left(), y, change.width(), 1), qRgb(level, level, level),
                                        false),
                      40)
                << "row " << y << ", MCUs of " << 8 * v << " rows";
        }
    }
}

// Previews outside the EXIF block still show what was removed: a changed
// picture saves without the JFIF thumbnail, the JFXX thumbnail and the
// Multi-Picture index (its previews lie past the picture's end, which the
// save does not carry); the other segments stay, and an unchanged picture
// keeps the file as it was.
TEST_F(JpegSave, PreviewsOutsideExifGoWhenThePictureChanges)
{
    const QByteArray jfifHeader = literal("JFIF\0\1\2\0\0\1\0\1");
    const QByteArray thumbnail = literal("\2\1") + QByteArray(6, '\x7f');
    JpegFixtureOptions options = sampled(2, 2);
    options.jfif = false;
    options.segments = {
        segment(0xE0, jfifHeader + thumbnail),
        segment(0xE0, literal("JFXX\0\x13") + thumbnail),
        segment(0xE2, literal("MPF\0MM\0\x2a\0\0\0\x08")),
        segment(0xE2, literal("ICC_PROFILE\0\1\1") + QByteArray(40, '\3')),
        segment(0xFE, QByteArray("a comment")),
    };
    const QByteArray original = MakeJpeg(FixturePicture(96, 64), options) + literal("\xff\xd8 second picture");
    ASSERT_TRUE(WriteFileBytes(path("in.jpg"), original));
    std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.jpg"));
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(SaveImageToFile(*bitmap, path("same.jpg"), "jpeg"), Status::Ok);
    EXPECT_EQ(ReadFileBytes(path("same.jpg")), original);

    PaintBitmap(*bitmap, QRect(30, 20, 10, 10), kPaint);
    ASSERT_EQ(SaveImageToFile(*bitmap, path("out.jpg"), "jpeg"), Status::Ok);
    const JpegContents after = ReadJpegContents(ReadFileBytes(path("out.jpg")));
    ASSERT_TRUE(after.ok);
    const std::vector<JpegSegment> expected = {
        segment(0xE0, jfifHeader + literal("\0\0")),
        options.segments[3],
        options.segments[4],
    };
    EXPECT_TRUE(after.segments == expected) << after.segments.size() << " segments";
}

// A picture of another size cannot keep blocks; it is encoded whole, but
// with the file's own tables and sampling, never at a default quality.
TEST_F(JpegSave, WhatCannotKeepBlocksIsEncodedWithTheFilesTables)
{
    JpegFixtureOptions options = sampled(2, 1);
    options.quality = 97;
    options.restartInterval = 3;
    options.segments = {segment(0xFE, "kept comment")};
    const QByteArray original = MakeJpeg(FixturePicture(64, 48), options);
    ASSERT_TRUE(WriteFileBytes(path("in.jpg"), original));
    std::unique_ptr<CBitmap> opened = CBitmap::FromFile(path("in.jpg"));
    ASSERT_TRUE(opened);

    CBitmap resized(opened->ToImage().scaled(50, 40));
    resized.SetFileRecord(opened->FileRecord());
    ASSERT_EQ(SaveImageToFile(resized, path("out.jpg"), "jpeg"), Status::Ok);
    const JpegContents before = ReadJpegContents(original);
    const JpegContents after = ReadJpegContents(ReadFileBytes(path("out.jpg")));
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.width, 50);
    EXPECT_EQ(after.quantTables, before.quantTables);
    EXPECT_EQ(after.components[0].h, 2);
    EXPECT_EQ(after.components[0].v, 1);
    EXPECT_EQ(after.restartInterval, 3);
    EXPECT_TRUE(after.segments == before.segments);
}

// Adobe's CMYK decodes through Qt; the save writes YCbCr with the file's
// tables, without the Adobe segment that would make a reader take the new
// components for CMYK or RGB, and in the colours that were shown.
TEST_F(JpegSave, CmykIsEncodedWholeInTheColoursShown)
{
    JpegFixtureOptions options = sampled(1, 1);
    options.cmyk = true;
    options.quality = 90;
    const QImage picture = FixturePicture(48, 32);
    const QByteArray original = MakeJpeg(picture, options);
    ASSERT_TRUE(WriteFileBytes(path("in.jpg"), original));
    std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.jpg"));
    ASSERT_TRUE(bitmap);
    const QImage opened = bitmap->ToImage();
    EXPECT_LE(largestDifference(opened, QRect(20, 10, 1, 1), picture.pixel(20, 10), false), 12);

    ASSERT_EQ(SaveImageToFile(*bitmap, path("out.jpg"), "jpeg"), Status::Ok);
    const QByteArray saved = ReadFileBytes(path("out.jpg"));
    const JpegContents before = ReadJpegContents(original);
    const JpegContents after = ReadJpegContents(saved);
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.components.size(), 3u);
    EXPECT_EQ(after.quantTables[0], before.quantTables[0]);
    for (const JpegSegment& s : after.segments)
        EXPECT_FALSE(s.marker == 0xEE && s.payload.startsWith("Adobe"));
    const QImage reread = QImage(path("out.jpg")).convertToFormat(QImage::Format_RGB32);
    double total = 0;
    for (int y = 0; y < opened.height(); ++y)
        for (int x = 0; x < opened.width(); ++x)
            total += std::abs(qRed(reread.pixel(x, y)) - qRed(opened.pixel(x, y)))
                   + std::abs(qGreen(reread.pixel(x, y)) - qGreen(opened.pixel(x, y)))
                   + std::abs(qBlue(reread.pixel(x, y)) - qBlue(opened.pixel(x, y)));
    // A second generation of noisy pixels at quality 90 costs a few levels;
    // inverted or swapped colours would cost a hundred.
    EXPECT_LT(total / (3.0 * opened.width() * opened.height()), 7.0);
}

// Red, green and blue stripes decode where they are: no channel swapped.
TEST_F(JpegSave, ColoursDecodeInTheirOwnChannels)
{
    QImage stripes(48, 16, QImage::Format_RGB32);
    for (int x = 0; x < 48; ++x)
        for (int y = 0; y < 16; ++y)
            stripes.setPixel(x, y, x < 16 ? qRgb(255, 0, 0) : x < 32 ? qRgb(0, 255, 0) : qRgb(0, 0, 255));
    ASSERT_TRUE(WriteFileBytes(path("in.jpg"), MakeJpeg(stripes, sampled(1, 1))));
    std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.jpg"));
    ASSERT_TRUE(bitmap);
    const QImage image = bitmap->ToImage();
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    const QRgb red = image.pixel(8, 8), green = image.pixel(24, 8), blue = image.pixel(40, 8);
    EXPECT_GT(qRed(red), 230);
    EXPECT_LT(qBlue(red), 25);
    EXPECT_GT(qGreen(green), 230);
    EXPECT_LT(qRed(green), 25);
    EXPECT_GT(qBlue(blue), 230);
    EXPECT_LT(qRed(blue), 25);
    // Qt's own reader agrees.
    const QImage qt = QImage(path("in.jpg")).convertToFormat(QImage::Format_RGB32);
    EXPECT_LE(largestDifference(image, QRect(4, 4, 8, 8), qt.pixel(8, 8), false), 3);
}

// A picture that came from no JPEG is encoded as it always was.
TEST_F(JpegSave, APictureFromAnotherFormatIsEncodedAsBefore)
{
    ASSERT_TRUE(FixturePicture(40, 30).save(path("in.png")));
    std::unique_ptr<CBitmap> bitmap = CBitmap::FromFile(path("in.png"));
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(SaveImageToFile(*bitmap, path("out.jpg"), "jpeg"), Status::Ok);
    QImage expected;
    {
        QFile file(path("qt.jpg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(bitmap->ToImage().save(&file, "JPEG"));
    }
    EXPECT_EQ(ReadFileBytes(path("out.jpg")), ReadFileBytes(path("qt.jpg")));
}

} // namespace
