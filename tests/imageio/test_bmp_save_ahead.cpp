// CBmpSaveAhead: the file written while a part of the picture changes, then
// the same file SaveImageToFile writes, and nothing to see before that.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "CBitmap.h"
#include "CBmpSaveAhead.h"
#include "ImageCodecs.h"

namespace {

QImage patterned(int width, int height, QImage::Format format)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 7 + y) & 255, (y * 13) & 255, (x ^ y) & 255));
    image.setDotsPerMeterX(2835);
    image.setDotsPerMeterY(1000);
    return image.convertToFormat(format);
}

// Paints an area through a write lock, as a fill does.
void paintArea(CBitmap& bitmap, const QRect& area)
{
    BitmapData data;
    ASSERT_EQ(bitmap.LockBits(area, ImageLockModeRead | ImageLockModeWrite, PixelFormat24bppRGB, &data), Status::Ok);
    for (int y = 0; y < data.Height; ++y)
        for (int x = 0; x < data.Width * 3; ++x)
            static_cast<uchar*>(data.Scan0)[y * data.Stride + x] = uchar(200 - x - y);
    ASSERT_EQ(bitmap.UnlockBits(&data), Status::Ok);
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class SaveAhead : public ::testing::TestWithParam<QImage::Format>
{
protected:
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    QStringList entries() const { return QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }
    // An earlier result in the target's place.
    void writeTarget(const QByteArray& bytes) const
    {
        QFile old(path("out.bmp"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        ASSERT_EQ(old.write(bytes), bytes.size());
    }
    QTemporaryDir m_dir;
};

TEST_P(SaveAhead, WritesWhatASaveOfTheFinalPictureWrites)
{
    const QByteArray earlier = "an earlier result\n";
    ASSERT_NO_FATAL_FAILURE(writeTarget(earlier));
    // Odd width: every row padded; the area away from the left edge.
    CBitmap bitmap(patterned(37, 29, GetParam()));
    const std::unique_ptr<CBmpSaveAhead> save = CBmpSaveAhead::Begin(bitmap, path("out.bmp"));
    ASSERT_TRUE(save);
    save->ReleasePicture();
    // Until the commit the target is the old file and nothing stands beside it.
    EXPECT_EQ(entries(), QStringList{QStringLiteral("out.bmp")});
    EXPECT_EQ(fileBytes(path("out.bmp")), earlier);
    const QRect changed(5, 11, 23, 9);
    paintArea(bitmap, changed);
    ASSERT_EQ(save->Finish(bitmap, changed), Status::Ok);

    ASSERT_EQ(SaveImageToFile(bitmap, path("whole.bmp"), "bmp"), Status::Ok);
    const QByteArray want = fileBytes(path("whole.bmp"));
    ASSERT_FALSE(want.isEmpty());
    EXPECT_TRUE(fileBytes(path("out.bmp")) == want);
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("out.bmp"), QStringLiteral("whole.bmp")}));
}

TEST_P(SaveAhead, WithoutFinishLeavesTheTargetAndNoFile)
{
    const QByteArray earlier = "an earlier result\n";
    ASSERT_NO_FATAL_FAILURE(writeTarget(earlier));
    CBitmap bitmap(patterned(16, 8, GetParam()));
    std::unique_ptr<CBmpSaveAhead> save = CBmpSaveAhead::Begin(bitmap, path("out.bmp"));
    ASSERT_TRUE(save);
    save.reset();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("out.bmp")});
    EXPECT_EQ(fileBytes(path("out.bmp")), earlier);

    // And a new target is never made.
    save = CBmpSaveAhead::Begin(bitmap, path("new.bmp"));
    ASSERT_TRUE(save);
    save.reset();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("out.bmp")});
}

INSTANTIATE_TEST_SUITE_P(Formats, SaveAhead, ::testing::Values(QImage::Format_BGR888, QImage::Format_RGB32));

// Pictures the 24-bit writer does not take as they are, and a folder as the
// target: the caller saves as usual afterwards.
TEST(SaveAheadRefused, OtherPicturesAndFolders)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("out.bmp"));
    CBitmap alpha(patterned(8, 8, QImage::Format_ARGB32));
    CBitmap grey(patterned(8, 8, QImage::Format_Grayscale8));
    CBitmap plain(patterned(8, 8, QImage::Format_RGB32));
    EXPECT_FALSE(CBmpSaveAhead::Begin(alpha, target));
    EXPECT_FALSE(CBmpSaveAhead::Begin(grey, target));
    EXPECT_FALSE(CBmpSaveAhead::Begin(plain, dir.path()));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

} // namespace
