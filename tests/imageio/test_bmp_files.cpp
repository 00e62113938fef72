// Uncompressed 24-bit BMPs read straight into their rows and written from
// them: the same pictures and the same file bytes as Qt's reader and writer,
// and every other BMP still left to Qt's reader.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>

#include "BmpReader.h"
#include "BmpWriter.h"
#include "CBitmap.h"
#include "ImageCodecs.h"
#include "ImageMetadata.h"

namespace {

constexpr qint64 kLimit = qint64(1024) * 1024 * 1024;

struct BmpLayout
{
    const char* name;
    int width, height;
    bool topDown = false;
    int infoSize = 40;
    int dpmX = 0, dpmY = 0;
    int gap = 0;          // bytes between the headers and the rows
    int bitCount = 24;
    qint64 cut = 0;       // bytes missing at the end of the file
};

void PrintTo(const BmpLayout& layout, std::ostream* out) { *out << layout.name; }

// Neighbouring bytes differ, so a row or a channel out of place shows.
QRgb patternAt(int x, int y) { return qRgb((x * 7 + y) & 255, (y * 13 + x * 3) & 255, (x ^ (y * 5)) & 255); }

QByteArray bmpBytes(const BmpLayout& l)
{
    QByteArray out;
    auto put16 = [&](int v) { out.append(char(v & 255)).append(char((v >> 8) & 255)); };
    auto put32 = [&](qint64 v) { put16(int(v & 0xffff)); put16(int((v >> 16) & 0xffff)); };
    const int bytesPerPixel = l.bitCount / 8;
    const qint64 rowBytes = (qint64(l.width) * bytesPerPixel + 3) & ~qint64(3);
    const qint64 offset = 14 + l.infoSize + l.gap;
    out.append("BM");
    put32(offset + rowBytes * l.height);
    put32(0);
    put32(offset);
    put32(l.infoSize);
    put32(l.width);
    put32(l.topDown ? -l.height : l.height);
    put16(1);
    put16(l.bitCount);
    put32(0);
    put32(rowBytes * l.height);
    put32(l.dpmX);
    put32(l.dpmY);
    put32(0);
    put32(0);
    out.append(QByteArray(l.infoSize - 40, '\0'));
    out.append(QByteArray(l.gap, '\x77'));
    // Padding that is not zero: a writer must not pass it on.
    out.append(QByteArray(int(rowBytes * l.height), '\xa5'));
    for (int r = 0; r < l.height; ++r) {
        const int y = l.topDown ? r : l.height - 1 - r;
        char* p = out.data() + offset + r * rowBytes;
        for (int x = 0; x < l.width; ++x, p += bytesPerPixel) {
            const QRgb c = patternAt(x, y);
            p[0] = char(qBlue(c));
            p[1] = char(qGreen(c));
            p[2] = char(qRed(c));
            if (bytesPerPixel == 4)
                p[3] = '\0';
        }
    }
    out.chop(int(l.cut));
    return out;
}

QImage qtRead(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "bmp");
    QImage image;
    reader.read(&image);
    return image;
}

QByteArray qtWrite(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(QImageWriter(&buffer, "bmp").write(image));
    return bytes;
}

// Pixels and resolution, whatever the two formats.
void expectSamePicture(const QImage& got, const QImage& want)
{
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got.dotsPerMeterX(), want.dotsPerMeterX());
    EXPECT_EQ(got.dotsPerMeterY(), want.dotsPerMeterY());
    const QImage a = got.convertToFormat(QImage::Format_RGB32);
    const QImage b = want.convertToFormat(QImage::Format_RGB32);
    int wrong = 0;
    for (int y = 0; y < a.height() && wrong < 5; ++y) {
        const QRgb* got = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const QRgb* want = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width() && wrong < 5; ++x)
            if (got[x] != want[x]) {
                ++wrong;
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << got[x] << " != " << want[x];
            }
    }
}

class BmpFiles : public ::testing::TestWithParam<BmpLayout>
{
protected:
    QString write(const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("in.bmp"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(bytes), bytes.size());
        return path;
    }

    BmpReadResult readDirect(const QString& path, QImage::Format format, QImage* image)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return ReadUncompressedBmp(file.handle(), file.size(), format, kLimit, image);
    }

    QTemporaryDir m_dir;
};

class DirectBmp : public BmpFiles
{
};

// Bottom-up and top-down, every row padding, the three info headers, rows
// after a gap, resolutions, and pictures large enough for several threads.
const BmpLayout kDirectLayouts[] = {
    {"w5_bottomUp_dpm", 5, 3, false, 40, 2835, 0},
    {"w6_topDown", 6, 4, true, 40, 0, 3780},
    {"w7_v4", 7, 2, false, 108, -7, 100},
    {"w4_v5_topDown_gap", 4, 3, true, 124, 0, 0, 20},
    {"one_pixel", 1, 1},
    {"w1999_bottomUp_threads", 1999, 1400, false, 40, 3937, 3937},
    {"w2000_topDown_threads", 2000, 1400, true, 124},
};

TEST_P(DirectBmp, ReadsWhatQtReads)
{
    const BmpLayout& layout = GetParam();
    const QByteArray bytes = bmpBytes(layout);
    const QImage want = qtRead(bytes);
    ASSERT_FALSE(want.isNull());
    const QString path = write(bytes);

    QImage widened, stored;
    ASSERT_EQ(readDirect(path, QImage::Format_RGB32, &widened), BmpReadResult::Ok);
    EXPECT_EQ(widened.format(), want.format());
    expectSamePicture(widened, want);
    ASSERT_EQ(readDirect(path, QImage::Format_BGR888, &stored), BmpReadResult::Ok);
    EXPECT_EQ(stored.format(), QImage::Format_BGR888);
    expectSamePicture(stored, want);

    // Through the bitmap: the record a BMP gets from Qt's path too.
    for (const BmpRows rows : {BmpRows::Widened, BmpRows::AsStored}) {
        Status status = Status::GenericError;
        const auto bitmap = CBitmap::FromFile(path, &status, rows);
        ASSERT_EQ(status, Status::Ok);
        EXPECT_EQ(bitmap->GetPixelFormat(), rows == BmpRows::AsStored ? PixelFormat24bppRGB : want.format());
        expectSamePicture(bitmap->ToImage(), want);
        const auto record = bitmap->FileRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->format, QByteArray("bmp"));
        EXPECT_EQ(record->storedSize, want.size());
        EXPECT_EQ(record->orientation, 1);
        EXPECT_TRUE(record->metadata.IsEmpty());
        EXPECT_TRUE(ReadImageMetadata(bytes).IsEmpty());
    }
}

// The file Qt's writer makes, from rows read as they are (padding bytes
// that are not zero included) and from widened ones; written whole by the
// save, and in pieces out of order.
TEST_P(DirectBmp, WritesTheBytesQtWrites)
{
    const BmpLayout& layout = GetParam();
    const QString path = write(bmpBytes(layout));
    for (const QImage::Format format : {QImage::Format_BGR888, QImage::Format_RGB32}) {
        SCOPED_TRACE(format);
        QImage image;
        ASSERT_EQ(readDirect(path, format, &image), BmpReadResult::Ok);
        const QByteArray want = qtWrite(image);

        const QString saved = m_dir.filePath(QStringLiteral("saved.bmp"));
        ASSERT_EQ(SaveImageToFile(CBitmap(image), saved, "bmp"), Status::Ok);
        QFile file(saved);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll() == want);

        QByteArray pieces;
        QBuffer buffer(&pieces);
        buffer.open(QIODevice::ReadWrite);
        const int middle = image.height() / 2;
        ASSERT_TRUE(WriteBmp24Rows(image, middle, image.height(), buffer));
        ASSERT_TRUE(WriteBmp24Header(image, buffer));
        ASSERT_TRUE(WriteBmp24Rows(image, 0, middle, buffer));
        EXPECT_TRUE(pieces == want);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DirectBmp, ::testing::ValuesIn(kDirectLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

class QtBmp : public BmpFiles
{
};

// BMPs the direct reader leaves alone open exactly as Qt reads them.
const BmpLayout kQtLayouts[] = {
    {"thirty_two_bits", 5, 3, false, 40, 0, 0, 0, 32},
    {"thirty_two_bits_v5_topDown", 6, 2, true, 124, 2835, 2835, 0, 32},
};

TEST_P(QtBmp, OpensAsQtReadsIt)
{
    const BmpLayout& layout = GetParam();
    const QByteArray bytes = bmpBytes(layout);
    const QImage want = qtRead(bytes);
    ASSERT_FALSE(want.isNull());
    const QString path = write(bytes);
    QImage image;
    EXPECT_EQ(readDirect(path, QImage::Format_BGR888, &image), BmpReadResult::NotHandled);
    for (const BmpRows rows : {BmpRows::Widened, BmpRows::AsStored}) {
        Status status = Status::GenericError;
        const auto bitmap = CBitmap::FromFile(path, &status, rows);
        ASSERT_EQ(status, Status::Ok);
        EXPECT_EQ(bitmap->GetPixelFormat(), want.format());
        expectSamePicture(bitmap->ToImage(), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, QtBmp, ::testing::ValuesIn(kQtLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

class ShortBmp : public BmpFiles
{
};

// A 24-bit BMP that ends before its last row is not an image that can be
// read, however little is missing.
const BmpLayout kShortLayouts[] = {
    {"last_byte_missing", 5, 3, false, 40, 0, 0, 0, 24, 1},
    {"half_the_rows_missing", 8, 6, true, 40, 0, 0, 0, 24, 3 * 24},
    {"no_rows", 5, 3, false, 40, 0, 0, 0, 24, 3 * 16},
    {"short_of_a_large_picture", 3000, 2000, false, 124, 0, 0, 0, 24, 9000},
};

TEST_P(ShortBmp, IsRefused)
{
    const QString path = write(bmpBytes(GetParam()));
    for (const BmpRows rows : {BmpRows::Widened, BmpRows::AsStored}) {
        Status status = Status::Ok;
        EXPECT_FALSE(CBitmap::FromFile(path, &status, rows));
        EXPECT_EQ(status, Status::UnknownImageFormat);
    }
}

// A header claiming the largest size both ways, with a few rows behind it.
TEST_F(ShortBmp, ClaimingTheLargestSizeIsRefused)
{
    QByteArray bytes = bmpBytes({"largest", 4, 4});
    for (const int field : {18, 22})
        for (int i = 0; i < 4; ++i)
            bytes[field + i] = char(i == 3 ? 0x7f : 0xff);
    const QString path = write(bytes);
    QImage image;
    EXPECT_EQ(readDirect(path, QImage::Format_BGR888, &image), BmpReadResult::Truncated);
    Status status = Status::Ok;
    EXPECT_FALSE(CBitmap::FromFile(path, &status));
    EXPECT_EQ(status, Status::UnknownImageFormat);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ShortBmp, ::testing::ValuesIn(kShortLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
