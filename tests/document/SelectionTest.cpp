// The document's selection: saved and loaded as an image, grown and shrunk,
// emptied, and left alone while a job runs.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>

#include "CommandIds.h"
#include "DocTestSupport.h"

namespace
{
// Each test starts with a 40 × 30 picture open in a fresh document, a temporary folder for its
// files and a sink that records the messages the document raises. The tests change the selection
// through the document's own calls, then compare the mask byte for byte, so a refused call must
// leave both the mask and the recorded messages exactly as expected.
class Selection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        doc.SetMessageSink(&sink);
        ASSERT_TRUE(doc.OnOpenDocument(WritePng(dir, "picture.png", MakePattern(40, 30))));
    }

    QByteArray maskBytes() const
    {
        const QImage mask = doc.SelectionMask->ToImage();
        QByteArray bytes;
        // Rows are copied one by one at the image's width, since QImage may pad its scan lines.
        // Pixel (x, y) is therefore at y * width + x, which the tests index as y * 40 + x.
        for (int y = 0; y < mask.height(); ++y)
            bytes.append(reinterpret_cast<const char*>(mask.constScanLine(y)), mask.width());
        return bytes;
    }

    // Counts only bytes of exactly 255; a mask byte of any other nonzero value would be missed.
    int selectedCount() const { return int(maskBytes().count(char(255))); }

    void paint(QPoint from, QPoint to, int size)
    {
        doc.SetBrushSize(size);
        doc.PaintSelection(from, to, false);
        doc.SelectionChanged();
    }

    // Members are destroyed in reverse order, so the document goes before the sink it holds a
    // pointer to, and the folder goes last.
    QTemporaryDir dir;
    RecordingSink sink;
    CVelmoraDoc doc;
};

TEST_F(Selection, SavedAsAGreyPngOfThePicturesSizeAndLoadedBack)
{
    paint(QPoint(5, 5), QPoint(30, 20), 5);
    const QByteArray painted = maskBytes();
    const QString path = dir.filePath("selection.png");
    ASSERT_TRUE(doc.SaveSelection(path));
    const QImage file(path);
    ASSERT_EQ(file.size(), QSize(40, 30));
    // For a grey pixel qGray returns the grey value itself, so the file can be compared directly
    // with the mask bytes.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(qGray(file.pixel(x, y)), uchar(painted[y * 40 + x])) << x << "," << y;

    // Emptied first, so that the equal bytes below can only come from the file.
    doc.ClearSelection();
    EXPECT_FALSE(doc.HasSelection());
    ASSERT_TRUE(doc.LoadSelection(path));
    EXPECT_EQ(maskBytes(), painted);
    EXPECT_TRUE(CommandEnabled(doc, ID_FILL_RUN));
    // The source rectangle follows the loaded selection: its bounds grown by 50.
    const QRect bounds = doc.SelectionBounds();
    // The stroke starts at (5, 5), so left and top come out negative: they are not clipped to the
    // picture.
    EXPECT_EQ(doc.SourceRect.X, bounds.x() - 50);
    EXPECT_EQ(doc.SourceRect.Y, bounds.y() - 50);
    // The right edge is clipped: the stroke reaches x = 30, and 50 more would pass the picture's
    // width of 40.
    EXPECT_EQ(doc.SourceRect.X + doc.SourceRect.Width, 40);
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(Selection, AnythingButPureBlackIsSelectedWhateverTheAlpha)
{
    // This format is not premultiplied, so a colour under zero alpha survives; the (3, 1) case
    // depends on that.
    QImage mask(40, 30, QImage::Format_ARGB32);
    mask.fill(qRgba(0, 0, 0, 255));
    // A blue of 1 is the sharpest case: its qGray is 5 / 32, which rounds down to 0, so a test on
    // grey would lose it.
    const struct
    {
        QPoint at;
        QRgb colour;
        bool selected;
    } cases[] = {
        {{1, 1}, qRgba(255, 255, 255, 255), true}, {{2, 1}, qRgba(0, 0, 1, 255), true},
        {{3, 1}, qRgba(9, 0, 0, 0), true},          // colour under full transparency
        {{4, 1}, qRgba(0, 0, 0, 0), false},         // black, transparent
        {{5, 1}, qRgba(0, 0, 0, 128), false},       {{6, 1}, qRgba(0, 200, 0, 255), true},
    };
    for (const auto& c : cases)
        mask.setPixel(c.at, c.colour);
    const QString path = dir.filePath("colour.png");
    ASSERT_TRUE(mask.save(path));
    ASSERT_TRUE(doc.LoadSelection(path));
    const QByteArray bytes = maskBytes();
    for (const auto& c : cases)
        EXPECT_EQ(uchar(bytes[c.at.y() * 40 + c.at.x()]), c.selected ? 255 : 0) << c.at.x();
    EXPECT_EQ(selectedCount(), 4);
}

TEST_F(Selection, AFileOfAnotherSizeOrNoImageIsRefusedAndTheSelectionKept)
{
    paint(QPoint(10, 10), QPoint(10, 10), 7);
    const QByteArray before = maskBytes();
    // Only the width differs, and by a single pixel.
    const QString wrongSize = WritePng(dir, "wide.png", MakePattern(41, 30));
    EXPECT_FALSE(doc.LoadSelection(wrongSize));
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_TRUE(sink.messages[0].text.contains(QStringLiteral("41 × 30"))) << sink.messages[0].text.toStdString();
    EXPECT_TRUE(sink.messages[0].text.contains(QStringLiteral("40 × 30"))) << sink.messages[0].text.toStdString();
    EXPECT_EQ(maskBytes(), before);

    const QString garbage = dir.filePath("garbage.png");
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The bytes open with the PNG signature, so the file looks like a PNG until it is decoded.
    file.write("\x89PNG\r\n\x1a\n not really");
    file.close();
    EXPECT_FALSE(doc.LoadSelection(garbage));
    EXPECT_FALSE(doc.LoadSelection(dir.filePath("missing.png")));
    // One message for each refusal: wrong size, undecodable, missing.
    EXPECT_EQ(sink.messages.size(), 3u);
    EXPECT_EQ(maskBytes(), before);
}

TEST_F(Selection, ASaveThatCannotBeWrittenSaysSo)
{
    paint(QPoint(10, 10), QPoint(12, 10), 3);
    EXPECT_FALSE(doc.SaveSelection(dir.filePath("no/such/folder/selection.png")));
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_TRUE(sink.messages[0].text.contains(QStringLiteral("selection.png")));
}

TEST_F(Selection, GrowingAPixelGivesTheDiscAndShrinkingTakesItBack)
{
    paint(QPoint(20, 15), QPoint(20, 15), 1);
    ASSERT_EQ(selectedCount(), 1);
    ASSERT_TRUE(doc.GrowSelection(5));
    // The lattice points within 5 of a point: 81.
    EXPECT_EQ(selectedCount(), 81);
    // Radius 5 around (20, 15) spans x 15 to 25 and y 10 to 20, hence 11 each way.
    EXPECT_EQ(doc.SelectionBounds(), QRect(15, 10, 11, 11));
    EXPECT_EQ(doc.SourceRect.X, 15 - 50);
    // The source mask follows: the ring between the disc and the rectangle.
    const QImage source = doc.SourceMask->ToImage();
    EXPECT_EQ(source.constScanLine(15)[20], 255);
    // (26, 15) is 6 from the centre: outside the disc but inside the rectangle, so it is allowed
    // as a source (0), while the selected centre is not (255).
    EXPECT_EQ(source.constScanLine(15)[26], 0);
    // Every pixel of the disc but its centre has an unselected pixel within 5.
    ASSERT_TRUE(doc.ShrinkSelection(5));
    EXPECT_EQ(selectedCount(), 1);
    EXPECT_EQ(doc.SelectionBounds(), QRect(20, 15, 1, 1));
    ASSERT_TRUE(doc.ShrinkSelection(1));
    EXPECT_FALSE(doc.HasSelection());
    EXPECT_FALSE(CommandEnabled(doc, ID_SELECT_GROW));
    EXPECT_FALSE(doc.GrowSelection(3));
}

TEST_F(Selection, NothingChangesItWhileAJobRuns)
{
    paint(QPoint(10, 10), QPoint(20, 12), 5);
    const QByteArray before = maskBytes();
    const QString other = dir.filePath("other.png");
    // Saved before the job starts, so the load refused below has a valid file and fails only
    // because of the job.
    ASSERT_TRUE(doc.SaveSelection(other));
    GatedStarter gate;
    gate.Install(doc);
    InstallRecordingBar(doc);
    doc.OnCmdMsg(ID_FILL_RUN);
    ASSERT_TRUE(doc.IsJobRunning());
    EXPECT_TRUE(doc.PaintSelection(QPoint(1, 1), QPoint(5, 5), false).isEmpty());
    EXPECT_FALSE(doc.GrowSelection(2));
    EXPECT_FALSE(doc.ShrinkSelection(2));
    EXPECT_FALSE(doc.LoadSelection(other));
    for (int id : {ID_SELECT_GROW, ID_SELECT_SHRINK, ID_SELECT_NONE, ID_SELECT_SAVE, ID_SELECT_LOAD, ID_SELECT_BRUSH,
                   ID_SELECT_ADD, ID_SELECT_SUBTRACT, ID_BRUSH_LARGER})
        EXPECT_FALSE(CommandEnabled(doc, id)) << id;
    // Sends the command despite its being disabled: the handler must hold back too.
    doc.OnCmdMsg(ID_SELECT_NONE);
    EXPECT_EQ(maskBytes(), before);
    gate.Release();
    ASSERT_TRUE(WaitFor([&] { return !doc.IsJobRunning(); }));
    EXPECT_EQ(maskBytes(), before);
    EXPECT_TRUE(CommandEnabled(doc, ID_SELECT_GROW));
}
} // namespace
