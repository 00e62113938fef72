// CBitmap: construction, decoding, locking and the lossless write-back.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>

#include "CBitmap.h"

namespace {

// The bytes one pixel occupies in the stored format.
QByteArray rawPixel(const QImage& image, int x, int y)
{
    // Works for formats with whole bytes per pixel; a 1-bit format would give 0 bytes here.
    // constScanLine reads without detaching the image.
    const int bytes = image.depth() / 8;
    return QByteArray(reinterpret_cast<const char*>(image.constScanLine(y)) + x * bytes, bytes);
}

// A small picture with distinct colours, alpha varying from 100 to 255, and
// 16-bit channels whose low bytes matter.
QImage patternImage(int width, int height, QImage::Format format)
{
    // The pattern is drawn once in 16-bit channels and then converted, so each tested format
    // starts from the same colours.
    QImage wide(width, height, QImage::Format_RGBA64);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const quint16 r = quint16(1000 * x + 37 * y + 5);
            const quint16 g = quint16(60000 - 700 * y - 3 * x);
            const quint16 b = quint16(300 * (x + y) + 11);
            // Multiplying by 257 spreads an 8-bit value over 16 bits, so 25700 is alpha 100. Odd
            // columns get one more: at (1, 0) the sum is 25700 + 7 * 257 + 1 = 27500, which no
            // 8-bit alpha expands to. Code that passes alpha through 8 bits therefore loses the
            // extra 1 and is noticed.
            const quint16 a = quint16(25700 + ((x * 7 + y * 3) % 156) * 257 + (x & 1));
            reinterpret_cast<QRgba64*>(wide.scanLine(y))[x] = QRgba64::fromRgba64(r, g, b, a);
        }
    }
    // The largest pattern used here has 9 x 7 = 63 pixels, so its colours fit into a palette of
    // 256. ThresholdDither picks an entry for each pixel alone, without spreading errors to its
    // neighbours.
    if (format == QImage::Format_Indexed8)
        return wide.convertToFormat(QImage::Format_ARGB32).convertToFormat(format, Qt::ThresholdDither);
    return wide.convertToFormat(format);
}

struct WriteBackCase
{
    // Also becomes the suffix of the test's name, so it must be unique in the list and consist of
    // letters, digits or underscores.
    const char* name;
    QImage::Format format;
    bool grey;              // the format stores grey levels only
    int colourTolerance;    // premultiplied storage rounds straight colours
};

// Carries no state of its own; it exists so that the test below runs once for each format in the
// list.
class WriteBack : public ::testing::TestWithParam<WriteBackCase>
{
};

// A 24-bit write lock over part of the image: pixels the caller leaves alone
// keep their stored bytes exactly; changed pixels take the new colour and keep
// their alpha.
TEST_P(WriteBack, KeepsUntouchedPixelsAndAlpha)
{
    const WriteBackCase& c = GetParam();
    const QImage before = patternImage(9, 7, c.format);
    // If the conversion ended in another format, the checks below would pass or fail for the wrong
    // one.
    ASSERT_EQ(before.format(), c.format);
    CBitmap bitmap(before);

    // The area leaves a border on all four sides of the 9 x 7 image, so a write-back that spills
    // outside the locked rectangle shows up in the comparison below.
    const QRect area(2, 1, 5, 5);
    BitmapData data;
    ASSERT_EQ(bitmap.LockBits(area, ImageLockModeRead | ImageLockModeWrite, PixelFormat24bppRGB, &data), Status::Ok);
    ASSERT_EQ(data.Width, 5);
    ASSERT_EQ(data.Height, 5);
    ASSERT_GE(data.Stride, 15);

    // One pixel takes another pixel's colour, one a colour the image lacks.
    uchar* rows = static_cast<uchar*>(data.Scan0);
    // These positions count from the corner of the locked area, not of the image: (1, 1) is image
    // pixel (3, 2) and (3, 4) is (5, 5).
    const QPoint copiedTo(1, 1), newColourAt(3, 4);
    // The source is the first pixel of lock row 2, image pixel (2, 3). Copying it covers a colour
    // the image already holds, while the next pixel needs one that an indexed image has to add to
    // its palette.
    std::memcpy(rows + copiedTo.y() * data.Stride + copiedTo.x() * 3, rows + 2 * data.Stride + 0, 3);
    uchar* fresh = rows + newColourAt.y() * data.Stride + newColourAt.x() * 3;
    // Grey formats cannot hold a coloured value, so their new colour has three equal channels.
    const QColor newColour = c.grey ? QColor(90, 90, 90) : QColor(12, 200, 77);
    fresh[0] = uchar(newColour.blue());
    fresh[1] = uchar(newColour.green());
    fresh[2] = uchar(newColour.red());
    // The expected colour is what the lock showed, in 8 bits, not the possibly 16-bit source
    // pixel. The bytes lie in the order blue, green, red, hence the offsets 2, 1, 0. They are read
    // before UnlockBits, after which the test no longer uses the buffer.
    const QColor copiedColour(rows[2 * data.Stride + 2], rows[2 * data.Stride + 1], rows[2 * data.Stride]);
    ASSERT_EQ(bitmap.UnlockBits(&data), Status::Ok);

    const QImage after = bitmap.ToImage();
    ASSERT_EQ(after.size(), before.size());
    const bool sameFormat = after.format() == before.format();
    // RGB16 may come back in another format, since it cannot hold an arbitrary 8-bit colour
    // exactly. The other formats have to be kept.
    if (c.format != QImage::Format_RGB16) {
        EXPECT_TRUE(sameFormat) << "stored format changed to " << after.format();
    }
    for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x) {
            const QPoint inArea = QPoint(x, y) - area.topLeft();
            if (inArea == copiedTo || inArea == newColourAt)
                continue;
            // Raw bytes are the stricter comparison: they also show a change in the low bytes of
            // 16-bit channels or in a palette index. They can be compared only while the format is
            // the same, so otherwise the 16-bit colours are used.
            if (sameFormat)
                EXPECT_EQ(rawPixel(after, x, y), rawPixel(before, x, y)) << "pixel " << x << "," << y;
            else
                EXPECT_EQ(after.pixelColor(x, y).rgba64(), before.pixelColor(x, y).rgba64()) << "pixel " << x << "," << y;
        }
    }

    const struct
    {
        QPoint at;
        QColor colour;
    } changed[] = {{copiedTo, copiedColour}, {newColourAt, newColour}};
    for (const auto& change : changed) {
        // Back from lock coordinates to image coordinates.
        const QPoint p = change.at + area.topLeft();
        const QColor got = after.pixelColor(p);
        const QColor old = before.pixelColor(p);
        EXPECT_NEAR(got.red(), change.colour.red(), c.colourTolerance) << "at " << p.x() << "," << p.y();
        EXPECT_NEAR(got.green(), change.colour.green(), c.colourTolerance);
        EXPECT_NEAR(got.blue(), change.colour.blue(), c.colourTolerance);
        // Alpha is compared in 16 bits and without tolerance. Both changed pixels are in odd
        // columns, 3 and 5, where patternImage adds 1 to alpha: at (3, 2) it is 25700 + 27 * 257 +
        // 1 = 32640, while 8-bit alpha 127 would give 32639.
        EXPECT_EQ(got.rgba64().alpha(), old.rgba64().alpha()) << "alpha lost at " << p.x() << "," << p.y();
    }
}

// The tolerance of 2 for 8-bit premultiplied storage follows from the pattern's lowest alpha of
// 100: a rounding error of 0.5 in the stored value grows to 0.5 * 255 / 100, about 1.3, in the
// straight colour. A pattern with lower alpha would need a larger tolerance.
INSTANTIATE_TEST_SUITE_P(
    Formats, WriteBack,
    ::testing::Values(WriteBackCase{"Indexed8", QImage::Format_Indexed8, false, 0},
                      WriteBackCase{"Grayscale8", QImage::Format_Grayscale8, true, 0},
                      WriteBackCase{"Grayscale16", QImage::Format_Grayscale16, true, 0},
                      WriteBackCase{"BGR888", QImage::Format_BGR888, false, 0},
                      WriteBackCase{"RGB888", QImage::Format_RGB888, false, 0},
                      WriteBackCase{"RGB32", QImage::Format_RGB32, false, 0},
                      WriteBackCase{"ARGB32", QImage::Format_ARGB32, false, 0},
                      WriteBackCase{"ARGB32Premultiplied", QImage::Format_ARGB32_Premultiplied, false, 2},
                      WriteBackCase{"RGBA8888", QImage::Format_RGBA8888, false, 0},
                      WriteBackCase{"RGBA64", QImage::Format_RGBA64, false, 0},
                      WriteBackCase{"RGBX64", QImage::Format_RGBX64, false, 0},
                      WriteBackCase{"RGBA64Premultiplied", QImage::Format_RGBA64_Premultiplied, false, 1},
                      WriteBackCase{"RGB16", QImage::Format_RGB16, false, 4}),
    [](const ::testing::TestParamInfo<WriteBackCase>& info) { return std::string(info.param.name); });

// The byte order of every lock, checked against bytes written here: a known
// pixel in the stored format, known bytes in the lock's buffer, and the known
// pixel back after a write lock. Red, green and blue differ in every colour,
// and the grey weighting of each differs from that of its red and blue
// swapped, so a swap in any direction shows.
struct ByteOrderCase
{
    // Used as the test name's suffix, under the same limits as in WriteBackCase.
    const char* name;
    QImage::Format format;
    bool grey;       // the format stores grey levels only
    int tolerance;   // per channel, for formats that cannot hold 8-bit colours
};

// Gives the three tests below the same two known pixels in the format under test, so that each can
// compare a lock's buffer with literal values.
class LockByteOrder : public ::testing::TestWithParam<ByteOrderCase>
{
protected:
    // Two opaque pixels: (200, 100, 30) and (10, 60, 240), or grey 77 and 181.
    QImage knownImage() const
    {
        const ByteOrderCase& c = GetParam();
        QImage image(2, 1, c.format);
        // An indexed image takes palette indices instead of colours, so the pixels are set through
        // the scan line. Entry 0 is a colour that neither pixel uses, and the indices 1 and 2 can
        // be told apart from a zeroed buffer.
        if (c.format == QImage::Format_Indexed8) {
            image.setColorTable({qRgb(1, 2, 3), qRgb(200, 100, 30), qRgb(10, 60, 240)});
            image.scanLine(0)[0] = 1;
            image.scanLine(0)[1] = 2;
        } else {
            image.setPixelColor(0, 0, c.grey ? QColor(77, 77, 77) : QColor(200, 100, 30));
            image.setPixelColor(1, 0, c.grey ? QColor(181, 181, 181) : QColor(10, 60, 240));
        }
        return image;
    }
};

// Checks three things in turn: the bytes a lock hands out, the colour stored after a write, and
// the bytes a second lock hands out. A swap made equally on reading and writing would survive a
// plain round trip, but not the comparison with literal values at each stage.
TEST_P(LockByteOrder, TwentyFourBitLockIsBlueGreenRed)
{
    const ByteOrderCase& c = GetParam();
    const QImage image = knownImage();
    ASSERT_EQ(image.format(), c.format);
    CBitmap bitmap(image);
    BitmapData data;
    ASSERT_EQ(bitmap.LockBits(QRect(0, 0, 2, 1), ImageLockModeRead | ImageLockModeWrite, PixelFormat24bppRGB, &data),
              Status::Ok);
    ASSERT_EQ(data.Format, PixelFormat24bppRGB);
    uchar* px = static_cast<uchar*>(data.Scan0);
    // Listed in buffer order, so the pixel (200, 100, 30) is expected as 30, 100, 200.
    const int want[2][3] = {{c.grey ? 77 : 30, c.grey ? 77 : 100, c.grey ? 77 : 200},
                            {c.grey ? 181 : 240, c.grey ? 181 : 60, c.grey ? 181 : 10}};
    for (int x = 0; x < 2; ++x)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(px[3 * x + k], want[x][k], c.tolerance) << "pixel " << x << " byte " << k;

    // Blue 40, green 90, red 250 into the first pixel.
    const uchar written[3] = {uchar(c.grey ? 120 : 40), uchar(c.grey ? 120 : 90), uchar(c.grey ? 120 : 250)};
    // Only the first pixel is overwritten. The second must come back exactly equal further down,
    // without tolerance even for RGB16, because its bytes in the buffer did not change.
    std::memcpy(px, written, 3);
    ASSERT_EQ(bitmap.UnlockBits(&data), Status::Ok);

    const QImage after = bitmap.ToImage();
    const QColor stored = after.pixelColor(0, 0);
    // written is in the order blue, green, red, so red is compared with index 2 and blue with
    // index 0.
    EXPECT_NEAR(stored.red(), written[2], c.tolerance);
    EXPECT_NEAR(stored.green(), written[1], c.tolerance);
    EXPECT_NEAR(stored.blue(), written[0], c.tolerance);
    EXPECT_EQ(after.pixelColor(1, 0), image.pixelColor(1, 0));
    // For the two packed 24-bit formats the stored bytes are checked directly too. They hold the
    // same colour in opposite orders, so a result that mixes the two up fails here even if
    // pixelColor hid it.
    if (c.format == QImage::Format_RGB888) {
        EXPECT_EQ(rawPixel(after, 0, 0), QByteArray("\xfa\x5a\x28", 3));
    } else if (c.format == QImage::Format_BGR888) {
        EXPECT_EQ(rawPixel(after, 0, 0), QByteArray("\x28\x5a\xfa", 3));
    }

    // And the next lock reads back what was written.
    ASSERT_EQ(bitmap.LockBits(QRect(0, 0, 1, 1), ImageLockModeRead, PixelFormat24bppRGB, &data), Status::Ok);
    // The pointer is fetched again, because the new lock has filled data anew and the earlier one
    // ended with UnlockBits.
    px = static_cast<uchar*>(data.Scan0);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(px[k], written[k], c.tolerance) << "byte " << k;
    EXPECT_EQ(bitmap.UnlockBits(&data), Status::Ok);
}

// An 8-bit lock means different things by format: palette indices for an indexed image, the stored
// level for a grey one and a computed weighting for colour. The weighting uses integer division,
// so (200, 100, 30) gives 3950 / 32 = 123 and (10, 60, 240) gives 2270 / 32 = 70.
TEST_P(LockByteOrder, EightBitLockIsTheGreyLevel)
{
    const ByteOrderCase& c = GetParam();
    const QImage image = knownImage();
    CBitmap bitmap(image);
    BitmapData data;
    ASSERT_EQ(bitmap.LockBits(QRect(0, 0, 2, 1), ImageLockModeRead | ImageLockModeWrite, PixelFormat8bppIndexed, &data),
              Status::Ok);
    uchar* px = static_cast<uchar*>(data.Scan0);
    if (c.format == QImage::Format_Indexed8) {
        // An 8-bit image locks as its raw bytes: the palette indices.
        EXPECT_EQ(px[0], 1);
        EXPECT_EQ(px[1], 2);
    } else if (c.grey) {
        EXPECT_EQ(px[0], 77);
        EXPECT_EQ(px[1], 181);
    } else {
        // (11 r + 16 g + 5 b) / 32: 123 and 70; with red and blue swapped
        // they would be 91 and 114.
        EXPECT_NEAR(px[0], 123, c.tolerance);
        EXPECT_NEAR(px[1], 70, c.tolerance);
    }
    // Writing is tested only where the byte is a grey level. In the indexed image 140 would be an
    // index, far beyond the palette's three entries.
    if (c.format != QImage::Format_Indexed8) {
        px[0] = 140;
        ASSERT_EQ(bitmap.UnlockBits(&data), Status::Ok);
        const QColor stored = bitmap.ToImage().pixelColor(0, 0);
        // A grey level written to a colour image has to arrive in all three channels alike.
        EXPECT_NEAR(stored.red(), 140, c.tolerance);
        EXPECT_NEAR(stored.green(), 140, c.tolerance);
        EXPECT_NEAR(stored.blue(), 140, c.tolerance);
    } else {
        EXPECT_EQ(bitmap.UnlockBits(&data), Status::Ok);
    }
}

// Asking for the image's own format must give the stored bytes without conversion, in both
// directions. That is why the comparisons here are exact and the case's tolerance is not used,
// even for RGB16.
TEST_P(LockByteOrder, OwnFormatLockIsTheStoredBytes)
{
    const ByteOrderCase& c = GetParam();
    const QImage image = knownImage();
    CBitmap bitmap(image);
    BitmapData data;
    ASSERT_EQ(bitmap.LockBits(QRect(0, 0, 2, 1), ImageLockModeRead | ImageLockModeWrite, c.format, &data), Status::Ok);
    // The test holds for 1 to 8 bytes per pixel, from Indexed8 to the 64-bit formats. Both pixels
    // are in one row, so row padding does not matter.
    const int bytes = image.depth() / 8;
    uchar* px = static_cast<uchar*>(data.Scan0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(px), 2 * bytes),
              QByteArray(reinterpret_cast<const char*>(image.constScanLine(0)), 2 * bytes));
    if (c.format == QImage::Format_RGB888) {
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(px), 3), QByteArray("\xc8\x64\x1e", 3));
    } else if (c.format == QImage::Format_BGR888) {
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(px), 3), QByteArray("\x1e\x64\xc8", 3));
    }
    // The second pixel's bytes into the first, stored as they are.
    std::memcpy(px, px + bytes, size_t(bytes));
    ASSERT_EQ(bitmap.UnlockBits(&data), Status::Ok);
    const QImage after = bitmap.ToImage();
    // The raw bytes show that nothing was converted on the way back. The colour check after it
    // adds that the bytes still mean the same, which for the indexed image requires an unchanged
    // palette entry.
    EXPECT_EQ(rawPixel(after, 0, 0), rawPixel(image, 1, 0));
    EXPECT_EQ(after.pixelColor(0, 0), image.pixelColor(1, 0));
}

// The premultiplied formats need no tolerance here, unlike in the write-back test, because both
// known pixels are opaque and premultiplying by full alpha changes nothing. RGB16 has 5 bits each
// for red and blue, so its neighbouring levels are about 8 apart.
INSTANTIATE_TEST_SUITE_P(
    Formats, LockByteOrder,
    ::testing::Values(ByteOrderCase{"RGB888", QImage::Format_RGB888, false, 0},
                      ByteOrderCase{"BGR888", QImage::Format_BGR888, false, 0},
                      ByteOrderCase{"RGB32", QImage::Format_RGB32, false, 0},
                      ByteOrderCase{"ARGB32", QImage::Format_ARGB32, false, 0},
                      ByteOrderCase{"ARGB32Premultiplied", QImage::Format_ARGB32_Premultiplied, false, 0},
                      ByteOrderCase{"RGBX8888", QImage::Format_RGBX8888, false, 0},
                      ByteOrderCase{"RGBA8888", QImage::Format_RGBA8888, false, 0},
                      ByteOrderCase{"RGBA8888Premultiplied", QImage::Format_RGBA8888_Premultiplied, false, 0},
                      ByteOrderCase{"RGBX64", QImage::Format_RGBX64, false, 0},
                      ByteOrderCase{"RGBA64", QImage::Format_RGBA64, false, 0},
                      ByteOrderCase{"RGBA64Premultiplied", QImage::Format_RGBA64_Premultiplied, false, 0},
                      ByteOrderCase{"Indexed8", QImage::Format_Indexed8, false, 0},
                      ByteOrderCase{"Grayscale8", QImage::Format_Grayscale8, true, 0},
                      ByteOrderCase{"Grayscale16", QImage::Format_Grayscale16, true, 0},
                      ByteOrderCase{"RGB16", QImage::Format_RGB16, false, 8}),
    [](const ::testing::TestParamInfo<ByteOrderCase>& info) { return std::string(info.param.name); });

// With 256 entries in use there is no free slot for one more colour, so the image can keep the new
// colour and the old ones only in a wider format. The test checks the colours and leaves the
// resulting format open.
TEST(WriteBackPalette, FullPaletteWidensInsteadOfLosingTheNewColour)
{
    QImage image(16, 16, QImage::Format_Indexed8);
    QVector<QRgb> table;
    // The red channel is i itself, so no two entries are equal and none could be merged to make
    // room.
    for (int i = 0; i < 256; ++i)
        table.push_back(qRgb(i, 255 - i, (i * 7) & 255));
    image.setColorTable(table);
    // Pixel (x, y) gets index y * 16 + x, so each of the 256 entries is used exactly once.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            image.scanLine(y)[x] = uchar(y * 16 + x);
    CBitmap bitmap(image);

    BitmapData data;
    ASSERT_EQ(bitmap.LockBits(QRect(0, 0, 16, 16), ImageLockModeWrite, PixelFormat24bppRGB, &data), Status::Ok);
    // Row 5, column 6, at three bytes per pixel; this pixel had index 5 * 16 + 6 = 86. The lock is
    // opened for writing only, yet the pixels left alone must still keep their colours.
    uchar* p = static_cast<uchar*>(data.Scan0) + 5 * data.Stride + 6 * 3;
    p[0] = 1; // a colour no palette entry has
    p[1] = 2;
    p[2] = 3;
    ASSERT_EQ(bitmap.UnlockBits(&data), Status::Ok);

    const QImage after = bitmap.ToImage();
    // The bytes 1, 2, 3 were written as blue, green, red, so the expected colour is qRgb(3, 2, 1).
    // The mask drops alpha, which this test does not look at.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(after.pixel(x, y) & 0xffffffu, (x == 6 && y == 5) ? qRgb(3, 2, 1) & 0xffffffu : table[y * 16 + x] & 0xffffffu);
}

TEST(LockGeometry, RowsArePaddedToFourBytesAndHoldThePixels)
{
    // The widths cover each remainder of the row length by 4: width 1 has 3 bytes, 2 has 6, 3 has
    // 9 and 4 has 12.
    for (int width : {1, 2, 3, 4, 5, 7, 13}) {
        QImage image(width, 3, QImage::Format_RGB32);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, qRgb(x * 10, y * 20, x + y));
        CBitmap bitmap(image);
        BitmapData data;
        ASSERT_EQ(bitmap.LockBits(QRect(0, 0, width, 3), ImageLockModeRead, PixelFormat24bppRGB, &data), Status::Ok);
        // Together the three checks leave one possible value, 3 * width rounded up to a multiple
        // of 4. Width 4 needs no padding and stays at 12, while width 5 goes from 15 to 16.
        EXPECT_EQ(data.Stride % 4, 0) << "width " << width;
        EXPECT_GE(data.Stride, width * 3);
        EXPECT_LT(data.Stride, width * 3 + 4);
        if (width == 5) {
            EXPECT_EQ(data.Stride, 16);
        }
        const uchar* rows = static_cast<const uchar*>(data.Scan0);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < width; ++x) {
                // Rows are addressed by Stride, not by width * 3; with padding, the latter would
                // drift further with each row.
                const uchar* px = rows + y * data.Stride + x * 3;
                EXPECT_EQ(qRgb(px[2], px[1], px[0]), image.pixel(x, y)) << width << ": " << x << "," << y;
            }
        }
        EXPECT_EQ(bitmap.UnlockBits(&data), Status::Ok);
    }
}

// Covers rectangles that start before the image, run past it by a single pixel or are empty, and a
// mode with neither read nor write. On a 10 x 8 bitmap, x = 6 with width 5 ends at 11 and y = 4
// with height 5 ends at 9.
TEST(LockGeometry, InvalidRectanglesAndModesAreRefused)
{
    CBitmap bitmap(10, 8, QImage::Format_RGB32);
    const struct
    {
        QRect rect;
        int mode;
    } cases[] = {
        {QRect(-1, 0, 5, 5), ImageLockModeRead},
        {QRect(0, -1, 5, 5), ImageLockModeRead},
        {QRect(6, 0, 5, 5), ImageLockModeRead},
        {QRect(0, 4, 5, 5), ImageLockModeRead},
        {QRect(0, 0, 0, 5), ImageLockModeRead},
        {QRect(0, 0, 11, 8), ImageLockModeWrite},
        {QRect(0, 0, 10, 8), 0},
    };
    for (const auto& c : cases) {
        BitmapData data;
        EXPECT_EQ(bitmap.LockBits(c.rect, c.mode, PixelFormat24bppRGB, &data), Status::InvalidParameter)
            << c.rect.x() << "," << c.rect.y() << " " << c.rect.width() << "x" << c.rect.height();
    }
    BitmapData data;
    EXPECT_EQ(bitmap.LockBits(QRect(0, 0, 10, 8), ImageLockModeRead, PixelFormat24bppRGB, nullptr), Status::InvalidParameter);
    // The last lock succeeds on the same bitmap, which shows that the refused calls did not leave
    // it locked; OneLockAtATime expects WrongState in that case.
    EXPECT_EQ(bitmap.LockBits(QRect(0, 0, 10, 8), ImageLockModeRead, PixelFormat24bppRGB, &data), Status::Ok);
}

// Walks one bitmap through its lock states: unlocking before a lock, a second lock during the
// first, and a second unlock are each refused with WrongState. The refused lock must not end the
// first one, whose unlock still has to succeed.
TEST(LockState, OneLockAtATime)
{
    CBitmap bitmap(4, 4, QImage::Format_RGB32);
    BitmapData first, second;
    EXPECT_EQ(bitmap.UnlockBits(&first), Status::WrongState);
    ASSERT_EQ(bitmap.LockBits(QRect(0, 0, 4, 4), ImageLockModeRead, PixelFormat24bppRGB, &first), Status::Ok);
    EXPECT_EQ(bitmap.LockBits(QRect(0, 0, 2, 2), ImageLockModeRead, PixelFormat24bppRGB, &second), Status::WrongState);
    EXPECT_EQ(bitmap.UnlockBits(&first), Status::Ok);
    EXPECT_EQ(bitmap.UnlockBits(&first), Status::WrongState);
    // Shows that the bitmap can be locked again after the refusals. The lock is still held when
    // the bitmap is destroyed.
    EXPECT_EQ(bitmap.LockBits(QRect(0, 0, 2, 2), ImageLockModeRead, PixelFormat24bppRGB, &second), Status::Ok);
}

TEST(LockState, ReadLockChangesNothing)
{
    const QImage before = patternImage(6, 5, QImage::Format_ARGB32);
    CBitmap bitmap(before);
    BitmapData data;
    ASSERT_EQ(bitmap.LockBits(QRect(0, 0, 6, 5), ImageLockModeRead, PixelFormat24bppRGB, &data), Status::Ok);
    // Overwrites the whole buffer, padding included. Without the write mode this must be dropped
    // on unlock, so that the image stays equal to the one it was made from.
    std::memset(data.Scan0, 0x5a, size_t(data.Stride) * data.Height);
    ASSERT_EQ(bitmap.UnlockBits(&data), Status::Ok);
    EXPECT_EQ(bitmap.ToImage(), before);
}

// An image from ToImage must keep the pixels of the moment it was taken, even if the bitmap shares
// its memory until the next write. The last check makes sure that the write did happen, as
// otherwise an unchanged snapshot would prove nothing.
TEST(LockState, SnapshotsDoNotFollowLaterWrites)
{
    const QImage before = patternImage(6, 5, QImage::Format_RGB32);
    CBitmap bitmap(before);
    const QImage snapshot = bitmap.ToImage();
    BitmapData data;
    ASSERT_EQ(bitmap.LockBits(QRect(0, 0, 6, 5), ImageLockModeRead | ImageLockModeWrite, PixelFormat24bppRGB, &data),
              Status::Ok);
    std::memset(data.Scan0, 0x5a, size_t(data.Stride) * data.Height);
    ASSERT_EQ(bitmap.UnlockBits(&data), Status::Ok);
    EXPECT_EQ(snapshot, before);
    EXPECT_NE(bitmap.ToImage(), before);
}

TEST(MaskLocks, EightBitLocksAreRawBytes)
{
    CBitmap mask(7, 5, PixelFormat8bppIndexed);
    ASSERT_EQ(mask.GetLastStatus(), Status::Ok);
    BitmapData data;
    ASSERT_EQ(mask.LockBits(QRect(0, 0, 7, 5), ImageLockModeWrite, PixelFormat8bppIndexed, &data), Status::Ok);
    // Seven one-byte pixels are padded to the next multiple of 4.
    EXPECT_EQ(data.Stride, 8);
    uchar* rows = static_cast<uchar*>(data.Scan0);
    // The values x * 40 + y reach 6 * 40 + 4 = 244, so they fit into a byte, and they differ for
    // each pixel, so a shifted row or column is noticed.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            rows[y * data.Stride + x] = uchar(x * 40 + y);
    ASSERT_EQ(mask.UnlockBits(&data), Status::Ok);

    // A lock that starts inside the mask must be offset in both directions: its first byte belongs
    // to mask pixel (1, 1) and is 1 * 40 + 1 = 41.
    ASSERT_EQ(mask.LockBits(QRect(1, 1, 3, 3), ImageLockModeRead, PixelFormat8bppIndexed, &data), Status::Ok);
    rows = static_cast<uchar*>(data.Scan0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(rows[y * data.Stride + x], uchar((x + 1) * 40 + y + 1));
    EXPECT_EQ(mask.UnlockBits(&data), Status::Ok);
}

// The buffer holds only grey levels, so writing it back whole would strip the image of its colour.
// Pixels whose grey level is unchanged must therefore keep their full stored value.
TEST(MaskLocks, EightBitLockOfAColourImageWritesGreyOnlyWhereChanged)
{
    const QImage before = patternImage(6, 4, QImage::Format_ARGB32);
    CBitmap bitmap(before);
    BitmapData data;
    ASSERT_EQ(bitmap.LockBits(QRect(0, 0, 6, 4), ImageLockModeRead | ImageLockModeWrite, PixelFormat8bppIndexed, &data),
              Status::Ok);
    uchar* rows = static_cast<uchar*>(data.Scan0);
    EXPECT_EQ(rows[data.Stride + 2], qGray(before.pixel(2, 1)));
    // Flipping the top bit gives a value that is certain to differ from the one read, whatever the
    // pixel's grey level is.
    rows[data.Stride + 2] = uchar(rows[data.Stride + 2] ^ 0x80);
    const int written = rows[data.Stride + 2];
    ASSERT_EQ(bitmap.UnlockBits(&data), Status::Ok);
    const QImage after = bitmap.ToImage();
    ASSERT_EQ(after.format(), QImage::Format_ARGB32);
    // The changed pixel is expected as grey in all three channels with its former alpha; the
    // others are compared with colour and alpha.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(after.pixel(x, y), (x == 2 && y == 1) ? qRgba(written, written, written, qAlpha(before.pixel(x, y)))
                                                            : before.pixel(x, y));
}

// Separates the reasons for failure: sizes or formats that make no sense give InvalidParameter,
// while a valid request that is too large gives OutOfMemory. The last case would need 200000 *
// 200000 * 4 bytes, 160 GB.
TEST(Construction, SizedBitmapsAreZeroFilledOrReportWhy)
{
    const struct
    {
        int width, height;
        QImage::Format format;
        Status status;
    } cases[] = {
        {3, 2, QImage::Format_Indexed8, Status::Ok},
        {3, 2, PixelFormat24bppRGB, Status::Ok},
        {3, 2, QImage::Format_ARGB32, Status::Ok},
        {0, 2, QImage::Format_RGB32, Status::InvalidParameter},
        {3, -1, QImage::Format_RGB32, Status::InvalidParameter},
        {3, 2, QImage::Format_Invalid, Status::InvalidParameter},
        {200000, 200000, QImage::Format_RGB32, Status::OutOfMemory},
    };
    for (const auto& c : cases) {
        CBitmap bitmap(c.width, c.height, c.format);
        EXPECT_EQ(bitmap.GetLastStatus(), c.status) << c.width << "x" << c.height;
        // A bitmap that failed to construct has no pixels to check.
        if (c.status != Status::Ok)
            continue;
        EXPECT_EQ(bitmap.GetPixelFormat(), c.format);
        const QImage image = bitmap.ToImage();
        // Compares raw bytes, so zero means index 0 in the indexed case and fully transparent
        // black in ARGB32.
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                EXPECT_EQ(rawPixel(image, x, y), QByteArray(image.depth() / 8, '\0'));
    }
}

// A clone is expected only for a non-empty area that lies within the bitmap. Columns 5 to 8 of an
// image 8 pixels wide go one too far and give no clone, as does an empty rectangle.
TEST(Construction, CloneCopiesAnAreaInTheSameFormat)
{
    const QImage source = patternImage(8, 6, QImage::Format_Indexed8);
    CBitmap bitmap(source);
    const auto clone = bitmap.Clone(QRect(2, 1, 4, 3));
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetPixelFormat(), QImage::Format_Indexed8);
    EXPECT_EQ(clone->ToImage(), source.copy(2, 1, 4, 3));
    EXPECT_FALSE(bitmap.Clone(QRect(5, 0, 4, 3)));
    EXPECT_FALSE(bitmap.Clone(QRect()));

    // The clone is independent of the original.
    BitmapData data;
    ASSERT_EQ(clone->LockBits(QRect(0, 0, 4, 3), ImageLockModeWrite, PixelFormat24bppRGB, &data), Status::Ok);
    // Blackens the clone's first pixel only. If the two shared pixels, the source's pixel (2, 1)
    // would change with it.
    std::memset(data.Scan0, 0, 3);
    ASSERT_EQ(clone->UnlockBits(&data), Status::Ok);
    EXPECT_EQ(bitmap.ToImage(), source);
}

// The scales are whole numbers, so each source pixel must become a block of equal pixels.
// Smoothing would blend the colours at the block edges and fail the exact comparison.
TEST(Drawing, SourceRectangleIsScaledOntoTheTarget)
{
    QImage image(4, 3, QImage::Format_RGB32);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            image.setPixel(x, y, qRgb(x * 60, y * 100, 7));
    CBitmap bitmap(image);
    const struct
    {
        QRectF target, source;
        int scale;
        QPoint sourceOrigin;
    } cases[] = {
        {QRectF(0, 0, 4, 3), QRectF(0, 0, 4, 3), 1, {0, 0}},
        {QRectF(0, 0, 8, 6), QRectF(0, 0, 4, 3), 2, {0, 0}},
        {QRectF(0, 0, 6, 6), QRectF(1, 1, 2, 2), 3, {1, 1}},
    };
    for (const auto& c : cases) {
        QImage canvas(int(c.target.width()), int(c.target.height()), QImage::Format_RGB32);
        // White does not occur in the source, whose blue is 7 throughout, so a part of the canvas
        // that was not drawn is noticed.
        canvas.fill(Qt::white);
        {
            // The inner block ends the painter before the canvas is read.
            QPainter painter(&canvas);
            bitmap.Draw(painter, c.target, c.source);
        }
        // Whole-number division maps a canvas pixel back to its source: in the third case canvas
        // pixel (5, 5) comes from (1 + 5 / 3, 1 + 5 / 3) = (2, 2).
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x)
                EXPECT_EQ(canvas.pixel(x, y), image.pixel(c.sourceOrigin.x() + x / c.scale, c.sourceOrigin.y() + y / c.scale))
                    << "scale " << c.scale << " at " << x << "," << y;
    }
}

// BMP builders for the run-length encodings.
QByteArray bmpFile(int width, int height, int bitCount, int compression, const QVector<QRgb>& palette,
                   const QByteArray& pixels)
{
    QByteArray out;
    // BMP fields are little-endian, so the low byte goes first; put32 is built from two such
    // halves in the same order.
    auto put16 = [&](int v) { out.append(char(v & 255)).append(char((v >> 8) & 255)); };
    auto put32 = [&](qint64 v) { put16(int(v & 0xffff)); put16(int((v >> 16) & 0xffff)); };
    // File header, info header and four bytes for each palette entry; with four colours that is 14
    // + 40 + 16 = 70. The same number is written as the offset of the pixel data, so the palette
    // must follow the headers directly.
    const int headerSize = 14 + 40 + palette.size() * 4;
    out.append("BM");
    put32(headerSize + pixels.size());
    put32(0);
    put32(headerSize);
    put32(40);
    put32(width);
    // A positive height means that the rows are stored from the bottom up.
    put32(height);
    put16(1);
    put16(bitCount);
    put32(compression);
    put32(pixels.size());
    put32(2835);
    put32(2835);
    // The number of palette entries has to be stated: zero would mean the full palette for the bit
    // depth, 256 entries at 8 bits, and a reader would take pixel data for colours.
    put32(palette.size());
    put32(0);
    // Palette entries are stored as blue, green, red and a zero byte.
    for (QRgb c : palette) {
        out.append(char(qBlue(c))).append(char(qGreen(c))).append(char(qRed(c))).append('\0');
    }
    out.append(pixels);
    return out;
}

// Gives each test a temporary folder of its own, which is removed together with the fixture. Files
// made by write() are therefore usable only during the test.
class FileFixture : public ::testing::Test
{
protected:
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        // The file is local, so it is flushed and closed before the caller can use the returned
        // path.
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    QTemporaryDir m_dir;
};

TEST_F(FileFixture, RunLengthBmpsDecode)
{
    const QVector<QRgb> palette = {qRgb(0, 0, 0), qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255)};
    // 4 x 2 pixels, rows bottom-up. Bottom row: 1 1 2 3; top row: 3 3 3 0.
    const QByteArray rle8("\x02\x01\x01\x02\x01\x03\x00\x00" "\x00\x04\x03\x03\x03\x00\x00\x01", 16);
    // RLE4: a run's count is in pixels, its byte holds two alternating indices.
    const QByteArray rle4("\x02\x11\x02\x23\x00\x00" "\x00\x04\x33\x30\x00\x01", 12);
    // The compression numbers are those of the BMP format, 1 for 8-bit and 2 for 4-bit run
    // lengths, and each must go with its bit depth. Both files encode the same picture, so one
    // table of expected indices serves for both.
    const struct
    {
        const char* name;
        int bitCount, compression;
        QByteArray data;
    } cases[] = {{"rle8.bmp", 8, 1, rle8}, {"rle4.rle", 4, 2, rle4}};
    // The top row comes first here, as in QImage, while the encoded data begins with the bottom
    // row.
    const int expected[2][4] = {{3, 3, 3, 0}, {1, 1, 2, 3}};
    for (const auto& c : cases) {
        // Starts as an error, so a call that leaves the status alone does not pass for a success.
        Status status = Status::GenericError;
        const auto bitmap = CBitmap::FromFile(write(c.name, bmpFile(4, 2, c.bitCount, c.compression, palette, c.data)), &status);
        ASSERT_EQ(status, Status::Ok) << c.name;
        ASSERT_TRUE(bitmap);
        const QImage image = bitmap->ToImage();
        ASSERT_EQ(image.size(), QSize(4, 2));
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(image.pixel(x, y), palette[expected[y][x]]) << c.name << " " << x << "," << y;
    }
}

// A PNG under a .jpg name must load by its content. The pixel checked is the last one, at the
// lower right.
TEST_F(FileFixture, DecodesByContentNotByName)
{
    QImage png(3, 2, QImage::Format_RGB32);
    png.fill(qRgb(10, 20, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(png.save(&buffer, "PNG"));
    Status status = Status::GenericError;
    const auto bitmap = CBitmap::FromFile(write("really-a-png.jpg", bytes), &status);
    ASSERT_EQ(status, Status::Ok);
    EXPECT_EQ(bitmap->ToImage().pixel(2, 1), qRgb(10, 20, 30));
}

// The CRC-32 that PNG uses, worked out bit by bit. The term 0u - (crc & 1u) is all ones if the
// lowest bit is set and zero if not, so the polynomial is applied only in the first case. It
// starts with all bits set and is inverted at the end; without both steps the chunks would not
// match their checksums.
quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffu;
    for (char ch : bytes) {
        crc ^= uchar(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A well-formed PNG that claims the given size but holds a few bytes of data.
QByteArray pngClaiming(quint32 width, quint32 height)
{
    // PNG stores its numbers with the highest byte first, unlike the BMP builder above.
    auto be32 = [](quint32 v) {
        QByteArray out;
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(char((v >> shift) & 255));
        return out;
    };
    // The length counts the data alone, while the CRC covers type and data. Both have to be right,
    // so that a decoder gets as far as the claimed size and does not stop at a damaged chunk.
    auto chunk = [&](const char* type, const QByteArray& data) {
        const QByteArray body = QByteArray(type) + data;
        return be32(quint32(data.size())) + body + be32(crc32(body));
    };
    const QByteArray header = be32(width) + be32(height) + QByteArray("\x08\x06\x00\x00\x00", 5);
    // qCompress puts a four-byte length in front of the zlib stream. PNG expects the bare stream,
    // so those bytes are dropped.
    const QByteArray zlibStream = qCompress(QByteArray(100, '\0')).mid(4);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlibStream) + chunk("IEND", {});
}

// Each case expects no bitmap and one particular status, so that callers can tell a missing file,
// an unreadable one and one that is too large apart. The PNG and JPEG with huge claimed sizes are
// expected as OutOfMemory, the BMP as UnknownImageFormat.
TEST_F(FileFixture, BadFilesFailWithAStatus)
{
    // A header that claims 100000 x 100000 pixels of 24 bits, with no data.
    const QByteArray bmpBomb = bmpFile(100000, 100000, 24, 0, {}, QByteArray(64, '\0'));
    // A JPEG header claiming 60000 x 60000 pixels: SOI, SOF0, SOS and no data.
    const QByteArray jpegBomb = QByteArray::fromHex("ffd8ffc0000b08ea60ea6001011100ffda000801010000003f00ffd9");
    // A file (sparse, nothing read) larger than any picture within the limit.
    const QString huge = m_dir.filePath("huge.png");
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Sets the length to 1200 MiB without writing data, so the file takes hardly any space on
        // file systems that support sparse files.
        ASSERT_TRUE(file.resize(qint64(1200) * 1024 * 1024));
    }
    // The device case matters because /dev/zero exists but never ends: a loader that reads to the
    // end of the file would not return. The write() calls run while this table is built, so the
    // files are there before the first case.
    const struct
    {
        const char* name;
        QString path;
        Status status;
    } cases[] = {
        {"missing", m_dir.filePath("nothing-here.png"), Status::FileNotFound},
        {"empty path", QString(), Status::FileNotFound},
        {"folder", m_dir.path(), Status::FileNotFound},
        {"device", "/dev/zero", Status::UnknownImageFormat},
        {"text named jpg", write("notes.jpg", "just some text, not an image\n"), Status::UnknownImageFormat},
        {"empty file", write("empty.png", QByteArray()), Status::UnknownImageFormat},
        {"truncated png", write("cut.png", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)), Status::UnknownImageFormat},
        {"png size bomb", write("bomb.png", pngClaiming(100000, 100000)), Status::OutOfMemory},
        {"bmp size bomb", write("bomb.bmp", bmpBomb), Status::UnknownImageFormat},
        {"jpeg size bomb", write("bomb.jpg", jpegBomb), Status::OutOfMemory},
        {"file beyond any picture", huge, Status::OutOfMemory},
    };
    for (const auto& c : cases) {
        // Starts as Ok, which no case expects, so a failure that does not set the status is
        // noticed.
        Status status = Status::Ok;
        EXPECT_FALSE(CBitmap::FromFile(c.path, &status)) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
}

// The fill job reads photos as 24-bit pixels: those must be the stored
// colours exactly, with no colour management or grey weighting in between,
// and a write lock that changes nothing must leave the photo as it was.
TEST(RealPhotos, TwentyFourBitLocksShowTheStoredColours)
{
    const QDir photos(VELMORA_PHOTOS_DIR);
    // The photographs are optional, so without the folder the test is skipped and does not fail.
    if (!photos.exists())
        GTEST_SKIP() << "no photographs at " << VELMORA_PHOTOS_DIR;
    for (const char* name : {"grass.png", "cat.png"}) {
        SCOPED_TRACE(name);
        Status status = Status::GenericError;
        const auto bitmap = CBitmap::FromFile(photos.filePath(name), &status);
        ASSERT_EQ(status, Status::Ok);
        // Taken before the lock, it serves both as the reference for the pixels shown and as the
        // state to which the bitmap must be equal after unlocking.
        const QImage stored = bitmap->ToImage();
        BitmapData data;
        const QRect whole(0, 0, bitmap->GetWidth(), bitmap->GetHeight());
        ASSERT_EQ(bitmap->LockBits(whole, ImageLockModeRead | ImageLockModeWrite, PixelFormat24bppRGB, &data), Status::Ok);
        const uchar* rows = static_cast<const uchar*>(data.Scan0);
        // Mismatches are counted and checked once, as a separate check for each pixel of a
        // photograph could flood the output.
        int mismatches = 0;
        for (int y = 0; y < data.Height; ++y)
            for (int x = 0; x < data.Width; ++x) {
                const uchar* p = rows + y * data.Stride + x * 3;
                // For an 8-bit grey photo the stored byte is repeated in all three channels, read
                // straight from the scan line so that no conversion takes part in the expected
                // value.
                const QRgb want = stored.format() == QImage::Format_Grayscale8
                    ? qRgb(stored.constScanLine(y)[x], stored.constScanLine(y)[x], stored.constScanLine(y)[x])
                    : stored.pixel(x, y);
                // A 24-bit lock carries no alpha, and qRgb gives an opaque value, so the expected
                // pixel is made opaque as well before the two are compared.
                mismatches += qRgb(p[2], p[1], p[0]) != (want | 0xff000000u) ? 1 : 0;
            }
        EXPECT_EQ(mismatches, 0);
        ASSERT_EQ(bitmap->UnlockBits(&data), Status::Ok);
        // The lock was opened for writing, so unlocking goes through the write-back, which must
        // find nothing changed.
        EXPECT_EQ(bitmap->ToImage(), stored);
    }
}

// The worker locks and writes while the view draws and copies: neither may
// see a half-written image or crash.
TEST(Threads, LockUnlockRacesNothingWithDraw)
{
    CBitmap bitmap(64, 48, QImage::Format_RGB32);
    // Atomic, because the worker sets it while the loop below reads it on another thread.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // The frames alternate between black for even i and white for odd i. The last i is 299, so
        // the bitmap has to end up white, as the final check expects.
        for (int i = 0; i < 300; ++i) {
            BitmapData data;
            if (bitmap.LockBits(QRect(0, 0, 64, 48), ImageLockModeWrite, PixelFormat24bppRGB, &data) != Status::Ok)
                continue;
            // Each write fills the whole buffer with one byte value, so a copy that mixes two
            // writes shows two different colours.
            std::memset(data.Scan0, (i & 1) ? 0xff : 0x00, size_t(data.Stride) * data.Height);
            bitmap.UnlockBits(&data);
        }
        done = true;
    });
    QImage canvas(64, 48, QImage::Format_RGB32);
    int uniformFrames = 0, frames = 0;
    while (!done) {
        {
            // The canvas itself is not examined; drawing is here to run at the same time as the
            // worker's locks. The check for whole frames is made on the copy.
            QPainter painter(&canvas);
            bitmap.Draw(painter, QRectF(0, 0, 64, 48), QRectF(0, 0, 64, 48));
        }
        const QImage copy = bitmap.ToImage();
        ++frames;
        // Every copy shows one whole state: all black or all white.
        const QRgb first = copy.pixel(0, 0);
        bool uniform = true;
        for (int y = 0; y < copy.height() && uniform; ++y)
            for (int x = 0; x < copy.width(); ++x)
                if (copy.pixel(x, y) != first) {
                    uniform = false;
                    break;
                }
        uniformFrames += uniform ? 1 : 0;
    }
    // After the join no more writes can happen, so the last state can be read and has one definite
    // value.
    worker.join();
    EXPECT_EQ(uniformFrames, frames);
    const QRgb last = bitmap.ToImage().pixel(10, 10);
    EXPECT_EQ(last, qRgb(255, 255, 255));
}

} // namespace
