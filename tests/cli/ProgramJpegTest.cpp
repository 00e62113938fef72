// velmora-fill on JPEG input: coordinates in the upright picture, masks in
// that frame too, and a JPEG result that keeps every block the fill did not
// reach together with the file's tables and segments.
#include <gtest/gtest.h>

#include <QImageReader>
#include <QTemporaryDir>

#include "CliTestSupport.h"
#include "JpegFixtures.h"

namespace {

bool within(const std::vector<QPoint>& part, const std::vector<QPoint>& whole)
{
    for (const QPoint& p : part)
        if (std::find(whole.begin(), whole.end(), p) == whole.end())
            return false;
    return true;
}

class ProgramJpeg : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }

    // 96 x 64 stored, shown turned a quarter clockwise (64 x 96) under orientation 6.
    QByteArray makeInput(int orientation)
    {
        JpegFixtureOptions options;
        options.progressive = true;
        options.restartInterval = 4;
        options.segments = {{0xE1, ExifWithOrientation(orientation)},
                            {0xE2, QByteArray("ICC_PROFILE\0\x01\x01", 14) + QByteArray(300, '\x11')},
                            {0xFE, "from the camera"}};
        const QByteArray bytes = MakeJpeg(FixturePicture(96, 64), options);
        EXPECT_TRUE(WriteFileBytes(path("in.jpg"), bytes));
        return bytes;
    }
};

TEST_F(ProgramJpeg, KeepsEveryBlockOutsideTheFill)
{
    const QByteArray original = makeInput(1);
    const QRect rect(40, 20, 12, 10);
    const ProgramRun run = runFill({path("in.jpg"), "-o", path("out.jpg"), "--rect", "40,20,12,10", "--seed", "3", "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const JpegContents before = ReadJpegContents(original);
    const JpegContents after = ReadJpegContents(ReadFileBytes(path("out.jpg")));
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.quantTables, before.quantTables);
    EXPECT_TRUE(after.scans == before.scans);
    EXPECT_EQ(after.restartInterval, 4);
    EXPECT_TRUE(after.segments == before.segments);
    const std::vector<QPoint> changed = DifferingMcus(before, after);
    EXPECT_FALSE(changed.empty());
    EXPECT_TRUE(within(changed, McusOfRect(before, rect))) << changed.size() << " MCUs changed";
}

// Every MCU the fill reaches is written again: the save compares only where
// the fill wrote, so an area it left out would keep the removed object.
TEST_F(ProgramJpeg, EveryMcuTheFillReachesIsWrittenAgain)
{
    for (const int orientation : {1, 6}) {
        const QByteArray original = makeInput(orientation);
        const JpegContents before = ReadJpegContents(original);
        // Upright (20, 24, 14, 12); under orientation 6 stored (24, 30, 12, 14).
        const QRect stored = orientation == 1 ? QRect(20, 24, 14, 12) : QRect(24, 64 - 20 - 14, 12, 14);
        for (const char* method : {"exact", "structure"}) {
            SCOPED_TRACE(std::string(method) + ", orientation " + std::to_string(orientation));
            const ProgramRun run = runFill({path("in.jpg"), "-o", path("out.jpg"), "--rect", "20,24,14,12",
                                            "--method", method, "--seed", "3", "-q"});
            ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
            const JpegContents after = ReadJpegContents(ReadFileBytes(path("out.jpg")));
            ASSERT_TRUE(after.ok);
            EXPECT_EQ(DifferingMcus(before, after), McusOfRect(before, stored));
        }
    }
}

// Under orientation 6 the stored 96 x 64 picture shows as 64 x 96; a
// rectangle low in the shown picture lies beyond the stored height.
TEST_F(ProgramJpeg, CoordinatesAreInThePictureAsShown)
{
    const QByteArray original = makeInput(6);
    const ProgramRun run = runFill({path("in.jpg"), "-o", path("out.jpg"), "--rect", "10,80,12,10", "--seed", "3", "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const JpegContents before = ReadJpegContents(original);
    const JpegContents after = ReadJpegContents(ReadFileBytes(path("out.jpg")));
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.width, 96);
    EXPECT_TRUE(after.segments == before.segments);
    // Shown (x, y) is stored (y, 63 - x): the rectangle's stored pixels are
    // columns 80..89 and rows 42..53.
    const std::vector<QPoint> changed = DifferingMcus(before, after);
    EXPECT_FALSE(changed.empty());
    EXPECT_TRUE(within(changed, McusOfRect(before, QRect(80, 42, 10, 12))));

    // A lasso and a source rectangle that reach below the stored height.
    const ProgramRun lasso = runFill({path("in.jpg"), "-o", path("lasso.jpg"), "--lasso", "10,80 22,80 16,92",
                                      "--source-rect", "0,66,64,30", "--seed", "3", "-q"});
    EXPECT_EQ(lasso.exitCode, 0) << lasso.err.toStdString();
    const ProgramRun outside = runFill({path("in.jpg"), "-o", path("outside.jpg"), "--rect", "70,10,5,5", "-q"});
    EXPECT_EQ(outside.exitCode, 1);
    EXPECT_TRUE(outside.err.contains("64x96")) << outside.err.toStdString();

    // As PNG the result is upright and looks like the JPEG one.
    ASSERT_EQ(runFill({path("in.jpg"), "-o", path("out.png"), "--rect", "10,80,12,10", "--seed", "3", "-q"}).exitCode, 0);
    QImageReader reader(path("out.png"));
    reader.setAutoTransform(true);
    EXPECT_EQ(reader.read().size(), QSize(64, 96));
}

// A damaged EXIF block: the picture opens, nothing is said, and the result
// keeps what can be kept (an EXIF segment, the comment).
TEST_F(ProgramJpeg, ACorruptExifBlockWarnsNothingAndIsKept)
{
    JpegFixtureOptions options;
    const QByteArray exif = QByteArray("Exif\0\0MM\0*\0\0\xff\xf0", 14) + QByteArray(40, '\xee');
    options.segments = {{0xE1, exif}, {0xFE, "still here"}};
    const QByteArray original = MakeJpeg(FixturePicture(64, 48), options);
    ASSERT_TRUE(WriteFileBytes(path("in.jpg"), original));
    const ProgramRun run = runFill({path("in.jpg"), "-o", path("out.jpg"), "--rect", "20,20,8,8", "--seed", "1", "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    const JpegContents after = ReadJpegContents(ReadFileBytes(path("out.jpg")));
    ASSERT_TRUE(after.ok);
    const auto has = [&](int marker, const QByteArray& start) {
        return std::any_of(after.segments.begin(), after.segments.end(), [&](const JpegSegment& s) {
            return s.marker == marker && s.payload.startsWith(start);
        });
    };
    EXPECT_TRUE(has(0xE1, QByteArray("Exif\0\0", 6)));
    EXPECT_TRUE(has(0xFE, "still here"));
}

TEST_F(ProgramJpeg, AMaskOfTheStoredFrameIsRefused)
{
    makeInput(6);
    QImage stored(96, 64, QImage::Format_RGB32);
    stored.fill(Qt::black);
    stored.setPixel(50, 30, qRgb(255, 255, 255));
    ASSERT_TRUE(stored.save(path("stored.png")));
    const ProgramRun refused = runFill({path("in.jpg"), "-o", path("out.jpg"), "--mask", path("stored.png"), "-q"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("as stored")) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("EXIF orientation 6")) << refused.err.toStdString();
    EXPECT_FALSE(QFile::exists(path("out.jpg")));

    QImage upright(64, 96, QImage::Format_RGB32);
    upright.fill(Qt::black);
    upright.setPixel(30, 50, qRgb(255, 255, 255));
    ASSERT_TRUE(upright.save(path("upright.png")));
    const ProgramRun run = runFill({path("in.jpg"), "-o", path("out.jpg"), "--mask", path("upright.png"), "-q"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
}

} // namespace
