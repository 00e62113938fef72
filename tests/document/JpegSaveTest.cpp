// The document's Save and Save As write a picture opened from a JPEG through
// the same save as velmora-fill: the stored orientation, every untouched
// block, every segment; after Undo back to the opened state, every block.
#include <gtest/gtest.h>

#include "CommandIds.h"
#include "DocTestSupport.h"
#include "ImageCodecs.h"
#include "JpegFixtures.h"

namespace {

class DocJpegSave : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        JpegFixtureOptions options;
        options.hSampling = 2;
        options.vSampling = 1;
        options.segments = {{0xE1, ExifWithOrientation(8)}, {0xFE, "document test"}};
        original = MakeJpeg(FixturePicture(72, 40), options);
        ASSERT_TRUE(WriteFileBytes(path("photo.jpg"), original));
        doc.SetMessageSink(&sink);
        ASSERT_TRUE(doc.OpenDocumentFile(path("photo.jpg")));
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    QByteArray original;
    RecordingSink sink;
    CVelmoraDoc doc;
};

TEST_F(DocJpegSave, SaveAndSaveAsKeepTheUntouchedBlocksAndUndoKeepsThemAll)
{
    // Orientation 8: the stored 72 x 40 picture shows as 40 x 72.
    ASSERT_EQ(doc.CurrentImage()->GetWidth(), 40);
    ASSERT_EQ(doc.CurrentImage()->GetHeight(), 72);
    ASSERT_TRUE(doc.PushHistoryState());
    // Shown (x, y) is stored (71 - y, x): shown 2..9 x 60..69 is stored
    // columns 2..11, rows 2..9.
    PaintBitmap(*doc.CurrentImage(), QRect(2, 60, 8, 10), qRgb(0x30, 0x30, 0x30));

    ASSERT_TRUE(doc.DoSave(path("saved.jpg")));        // Save As
    ASSERT_TRUE(doc.OnSaveDocument(doc.GetPathName()));  // Save
    ASSERT_TRUE(doc.DoSave(path("again.jpg")));
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_EQ(ReadFileBytes(path("saved.jpg")), ReadFileBytes(path("again.jpg")));

    const JpegContents before = ReadJpegContents(original);
    const JpegContents after = ReadJpegContents(ReadFileBytes(path("saved.jpg")));
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.width, 72);
    EXPECT_EQ(after.quantTables, before.quantTables);
    EXPECT_TRUE(after.segments == before.segments);
    EXPECT_EQ(DifferingMcus(before, after), McusOfRect(before, QRect(2, 2, 10, 8)));

    // The same bytes as a save straight through the codec layer.
    ASSERT_EQ(SaveImageToFile(*doc.CurrentImage(), path("direct.jpg"), "jpeg"), Status::Ok);
    EXPECT_EQ(ReadFileBytes(path("direct.jpg")), ReadFileBytes(path("saved.jpg")));

    ASSERT_TRUE(doc.OnCmdMsg(ID_EDIT_UNDO));
    ASSERT_TRUE(doc.DoSave(path("undone.jpg")));
    const JpegContents undone = ReadJpegContents(ReadFileBytes(path("undone.jpg")));
    ASSERT_TRUE(undone.ok);
    EXPECT_TRUE(DifferingMcus(before, undone).empty());
    EXPECT_TRUE(undone.segments == before.segments);
}

} // namespace
