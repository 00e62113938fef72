// CBitmapFillSurface: what the fill job sees of the image and the masks.
#include <cstring>

#include <gtest/gtest.h>

#include "CBitmapFillSurface.h"

namespace {

// Holds an image and two 8-bit masks of one size. The selection has a single set pixel, (2, 1), so
// a swapped axis or a wrong stride shows at once. The source mask holds x + 10 * y, for example 23
// at (3, 2), which differs for every pixel as long as the width is at most 10 and the values fit a
// byte.
struct Bitmaps
{
    Bitmaps(int width, int height, QImage::Format imageFormat)
        : image(width, height, imageFormat)
        , selection(width, height, PixelFormat8bppIndexed)
        , source(width, height, PixelFormat8bppIndexed)
    {
        fillMask(selection, [](int x, int y) { return uchar((x == 2 && y == 1) ? 255 : 0); });
        fillMask(source, [](int x, int y) { return uchar(x + 10 * y); });
    }

    // A separate void function because the ASSERT macros return from the function they stand in,
    // which a constructor does not allow. A failed lock ends only this fill; the constructor
    // carries on and the test is marked as failed.
    template <typename F>
    static void fillMask(CBitmap& mask, F value)
    {
        BitmapData data;
        ASSERT_EQ(mask.LockBits(QRect(0, 0, mask.GetWidth(), mask.GetHeight()), ImageLockModeWrite,
                                PixelFormat8bppIndexed, &data),
                  Status::Ok);
        for (int y = 0; y < data.Height; ++y)
            for (int x = 0; x < data.Width; ++x)
                static_cast<uchar*>(data.Scan0)[y * data.Stride + x] = value(x, y);
        ASSERT_EQ(mask.UnlockBits(&data), Status::Ok);
    }

    CBitmap image;
    CBitmap selection;
    CBitmap source;
};

TEST(FillSurface, MasksComeWholeWithTheirRowStride)
{
    Bitmaps b(5, 3, QImage::Format_RGB32);
    CBitmapFillSurface surface(&b.image, &b.selection, &b.source);
    PixelRows selection, source;
    ASSERT_TRUE(surface.LockMasks(selection, source));
    EXPECT_EQ(selection.width, 5);
    EXPECT_EQ(selection.height, 3);
    // Rows may be padded, so the stride is only bounded from below, and the loop finds row y at y
    // * stride rather than y * width.
    EXPECT_GE(selection.stride, 5);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(selection.scan0[y * selection.stride + x], (x == 2 && y == 1) ? 255 : 0);
            EXPECT_EQ(source.scan0[y * source.stride + x], x + 10 * y);
        }
    PixelRows again, again2;
    // The first lock is still held here, so this one has to fail; the same call succeeds after
    // UnlockMasks.
    EXPECT_FALSE(surface.LockMasks(again, again2)) << "masks are locked once at a time";
    surface.UnlockMasks();
    EXPECT_TRUE(surface.LockMasks(again, again2));
    surface.UnlockMasks();
}

TEST(FillSurface, ImageWriteIsStoredAndReported)
{
    Bitmaps b(5, 3, QImage::Format_ARGB32);
    CBitmapFillSurface surface(&b.image, &b.selection, &b.source);
    PixelRows rows;
    ASSERT_TRUE(surface.LockImage(FillRect{0, 0, 5, 3}, true, rows));
    // The image is ARGB32 but is locked as 24-bit rows: 5 pixels * 3 bytes = 15, rounded up to a
    // multiple of four.
    EXPECT_EQ(rows.stride, 16);
    rows.scan0[rows.stride * 2 + 4 * 3 + 2] = 200; // red of pixel (4, 2)
    PixelRows second;
    EXPECT_FALSE(surface.LockImage(FillRect{0, 0, 5, 3}, false, second));
    EXPECT_TRUE(surface.UnlockImage());
    EXPECT_FALSE(surface.UnlockImage()) << "nothing is locked any more";
    const QImage stored = b.image.ToImage();
    // Alpha stays 0 because the 24-bit rows carry none: storing them must not turn the pixel
    // opaque. The neighbour checked next shows that nothing else was changed.
    EXPECT_EQ(stored.pixel(4, 2), qRgba(200, 0, 0, 0));
    EXPECT_EQ(stored.pixel(3, 2), qRgba(0, 0, 0, 0));

    ASSERT_TRUE(surface.LockImage(FillRect{1, 1, 2, 2}, false, rows));
    rows.scan0[0] = 99; // a read lock stores nothing
    EXPECT_TRUE(surface.UnlockImage());
    EXPECT_EQ(b.image.ToImage(), stored);
}

TEST(FillSurface, MissingOrMissizedBitmapsFailTheLocks)
{
    Bitmaps b(6, 4, QImage::Format_RGB32);
    CBitmap smallMask(6, 3, PixelFormat8bppIndexed);
    CBitmap otherImage(7, 4, QImage::Format_RGB32);
    // The two flags are the expected results of LockMasks and LockImage. They are independent: a
    // bad mask leaves the image lockable, and a missing image leaves the masks lockable. The 7x4
    // image fails the mask lock for its size, yet still has room for the 6x4 area.
    const struct
    {
        const char* name;
        CBitmap* image;
        CBitmap* selection;
        CBitmap* source;
        bool masks;
        bool imageLocks;
    } cases[] = {
        {"no image", nullptr, &b.selection, &b.source, true, false},
        {"no selection", &b.image, nullptr, &b.source, false, true},
        {"no source mask", &b.image, &b.selection, nullptr, false, true},
        {"short source mask", &b.image, &b.selection, &smallMask, false, true},
        {"image of another size", &otherImage, &b.selection, &b.source, false, true},
    };
    for (const auto& c : cases) {
        CBitmapFillSurface surface(c.image, c.selection, c.source);
        PixelRows selection, source, rows;
        EXPECT_EQ(surface.LockMasks(selection, source), c.masks) << c.name;
        if (c.masks)
            surface.UnlockMasks();
        EXPECT_EQ(surface.LockImage(FillRect{0, 0, 6, 4}, false, rows), c.imageLocks) << c.name;
        if (c.imageLocks) {
            EXPECT_TRUE(surface.UnlockImage());
        }
    }
    CBitmapFillSurface surface(&b.image, &b.selection, &b.source);
    PixelRows rows;
    EXPECT_FALSE(surface.LockImage(FillRect{0, 0, 7, 4}, false, rows)) << "area outside the image";
}

TEST(FillSurface, MasksOfAPartShiftTheImageLocks)
{
    CBitmap image(10, 8, QImage::Format_RGB32);
    Bitmaps part(4, 3, QImage::Format_RGB32);   // masks for columns 5..8, rows 2..4
    const QRect area(5, 2, 4, 3);
    CBitmapFillSurface surface(&image, &part.selection, &part.source, area);
    PixelRows selection, source, rows;
    ASSERT_TRUE(surface.LockMasks(selection, source));
    surface.UnlockMasks();
    // The rectangle is relative to the part: column 1 + 5 = 6 and row 2 + 2 = 4 in the image.
    // scan0 points at the first pixel of the locked area, not of the image.
    ASSERT_TRUE(surface.LockImage(FillRect{1, 2, 3, 1}, true, rows));
    rows.scan0[2] = 77;   // red of the part's pixel (1, 2), the image's (6, 4)
    ASSERT_TRUE(surface.UnlockImage());
    EXPECT_EQ(image.ToImage().pixel(6, 4), qRgb(77, 0, 0));
    // Columns 1..4 leave the part, which is 4 wide, although the image itself has room for them at
    // 6..9. The part sets the limit.
    EXPECT_FALSE(surface.LockImage(FillRect{1, 1, 4, 1}, false, rows)) << "area beyond the part";

    // The first area has 2 rows against masks of 3; the second ends at column 7 + 4 = 11 in an
    // image 10 wide.
    const struct
    {
        const char* name;
        QRect area;
    } refused[] = {
        {"part of another size than the masks", QRect(5, 2, 4, 2)},
        {"part reaching past the image", QRect(7, 2, 4, 3)},
    };
    for (const auto& c : refused) {
        CBitmapFillSurface wrong(&image, &part.selection, &part.source, c.area);
        EXPECT_FALSE(wrong.LockMasks(selection, source)) << c.name;
    }
}

TEST(FillSurface, DestroyingTheSurfaceReleasesItsLocks)
{
    Bitmaps b(4, 4, QImage::Format_RGB32);
    {
        // Declared in an inner scope so that it is destroyed with both locks held, while the
        // bitmaps it points to still exist.
        CBitmapFillSurface surface(&b.image, &b.selection, &b.source);
        PixelRows selection, source, rows;
        ASSERT_TRUE(surface.LockMasks(selection, source));
        ASSERT_TRUE(surface.LockImage(FillRect{0, 0, 4, 4}, true, rows));
    }
    BitmapData data;
    for (CBitmap* bitmap : {&b.image, &b.selection, &b.source}) {
        // Succeeds only if the destructor gave the lock back, for the image as well as for both
        // masks.
        EXPECT_EQ(bitmap->LockBits(QRect(0, 0, 4, 4), ImageLockModeRead, PixelFormat24bppRGB, &data), Status::Ok);
        bitmap->UnlockBits(&data);
    }
}

} // namespace
