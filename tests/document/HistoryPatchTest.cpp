// The history keeps whole only the current picture: after a fill the state
// it started from holds just the pixels the fill changed, and Undo and Redo
// give back the very same pictures; the picture as opened stays at hand.
#include <gtest/gtest.h>

#include <vector>

#include "CommandIds.h"
#include "DocTestSupport.h"
#include "SelectionMasks.h"

namespace
{
class HistoryPatches : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        doc.SetMessageSink(&sink);
        InstallRecordingBar(doc);
        doc.FillSeed = 99u;
        QObject::connect(&doc, &CVelmoraDoc::fillJobFinished, [this](int) { ++finished; });
        opened = MakePattern(301, 200, 4);
        ASSERT_TRUE(doc.OnOpenDocument(WritePng(dir, "picture.png", opened)));
    }

    // A rectangle selected as the view does it, then 運行 to the end.
    void fill(const QRect& box)
    {
        const std::vector<QPoint> polygon = {box.topLeft(), QPoint(box.right() + 1, box.top()),
                                             QPoint(box.right() + 1, box.bottom() + 1), QPoint(box.left(), box.bottom() + 1)};
        doc.LassoCount = int32_t(polygon.size());
        std::copy(polygon.begin(), polygon.end(), doc.LassoPoints.begin());
        BuildSelectionMasks(polygon, 301, 200, doc.SourceMargin, nullptr, *doc.SelectionMask, *doc.SourceMask,
                            &doc.SourceRect);
        const int before = finished;
        doc.OnCmdMsg(ID_FILL_RUN);
        ASSERT_TRUE(WaitFor([&] { return finished > before; }));
    }

    QTemporaryDir dir;
    RecordingSink sink;
    int finished = 0;
    QImage opened;
    CVelmoraDoc doc;
};

TEST_F(HistoryPatches, StatesKeepWhatTheFillChangedAndComeBackTheSame)
{
    std::vector<QImage> states{CurrentAsRgb(doc)};
    std::vector<QRect> boxes;
    for (int i = 0; i < 10; ++i) {
        const QRect box(10 + 25 * i, 20 + (i % 4) * 40, 14, 12);
        boxes.push_back(box);
        fill(box);
        states.push_back(CurrentAsRgb(doc));
        // The state the fill started from is a patch inside the filled box.
        const QRect patch = doc.HistoryPatch(int((doc.historyIndex - 1) % 8));
        ASSERT_FALSE(patch.isNull()) << i;
        EXPECT_TRUE(box.contains(patch)) << i;
        EXPECT_EQ(doc.ImageHistory[(doc.historyIndex - 1) % 8]->GetWidth(), patch.width());
    }
    // Only the current state is whole.
    int whole = 0;
    for (int k = 0; k < 8; ++k)
        whole += doc.ImageHistory[k] && doc.HistoryPatch(k).isNull();
    EXPECT_EQ(whole, 1);
    // Seven undos, each the picture of its state exactly, then seven redos.
    for (int k = 9; k >= 3; --k) {
        ASSERT_TRUE(CommandEnabled(doc, ID_EDIT_UNDO)) << k;
        doc.OnCmdMsg(ID_EDIT_UNDO);
        EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(doc), states[size_t(k)]), 0) << "state " << k;
    }
    EXPECT_FALSE(CommandEnabled(doc, ID_EDIT_UNDO));
    for (int k = 4; k <= 10; ++k) {
        doc.OnCmdMsg(ID_EDIT_REDO);
        EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(doc), states[size_t(k)]), 0) << "state " << k;
    }
    EXPECT_FALSE(CommandEnabled(doc, ID_EDIT_REDO));
    // Back three and fill anew: the redo states go, the rest still come back.
    for (int i = 0; i < 3; ++i)
        doc.OnCmdMsg(ID_EDIT_UNDO);
    fill(QRect(200, 150, 20, 20));
    const QImage branch = CurrentAsRgb(doc);
    EXPECT_FALSE(CommandEnabled(doc, ID_EDIT_REDO));
    doc.OnCmdMsg(ID_EDIT_UNDO);
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(doc), states[7]), 0);
    doc.OnCmdMsg(ID_EDIT_REDO);
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(doc), branch), 0);
}

TEST_F(HistoryPatches, TheOpenedPictureOutlivesItsState)
{
    for (int i = 0; i < 10; ++i)
        fill(QRect(10 + 25 * i, 60, 14, 12));
    EXPECT_FALSE(doc.HistoryPatch(0).isNull() && doc.historyIndex == 0);
    EXPECT_NE(MaxChannelDiff(CurrentAsRgb(doc), opened.convertToFormat(QImage::Format_RGB32)), 0);
    const QImage picture = doc.OpenedPicture().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(MaxChannelDiff(picture, opened.convertToFormat(QImage::Format_RGB32)), 0);
}
} // namespace
