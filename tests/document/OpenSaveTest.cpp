// Opening and saving through the document on real codecs: every format
// round-trips, bad files and bad names get their messages and lose nothing.
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include "CommandIds.h"
#include "DocTestSupport.h"
#include "RunAsNobody.h"

namespace
{
// The tests compare these texts for equality with what reached the sink, so a change of wording in
// the document must be made here too. In English: cannot open the image, image format unknown,
// saving the image failed.
const QString kCannotOpenImage = QStringLiteral("无法打开图像!");
const QString kUnknownFormat = QStringLiteral("图像格式未知!");
const QString kSaveFailed = QStringLiteral("保存图像失败!");

// Each test starts with its own temporary folder, one PNG on disk and a document with nothing
// opened yet, so a test that needs an image opens picturePath itself.
class OpenSave : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The odd size is useful: at three bytes a pixel a row takes 37 * 3 = 111 bytes, not a
        // multiple of four, so a format that pads its rows, such as BMP, shows any mix-up of
        // stride and width.
        picture = MakePattern(37, 21);
        picturePath = WritePng(dir, "picture.png", picture);
        ASSERT_FALSE(picturePath.isEmpty());
        doc.SetMessageSink(&sink);
    }

    QTemporaryDir dir;
    QImage picture;
    QString picturePath;
    RecordingSink sink;
    // Declared last and so destroyed first: the sink it points to and the folder it read from are
    // still there when it goes.
    CVelmoraDoc doc;
};

// The first bytes that tell which encoder wrote a file.
QString Signature(const QByteArray& bytes)
{
    if (bytes.startsWith("BM"))
        return "bmp";
    // The hex escape ends at P, which is no hex digit, so this is the byte 0x89 followed by the
    // three letters.
    if (bytes.startsWith("\x89PNG"))
        return "png";
    if (bytes.startsWith("\xFF\xD8"))
        return "jpeg";
    // Four characters cover both GIF87a and GIF89a.
    if (bytes.startsWith("GIF8"))
        return "gif";
    // TIFF has a little-endian and a big-endian header, each with a zero byte. The explicit length
    // 4 keeps that byte in the comparison; as a plain C string the second would end after "MM".
    if (bytes.startsWith(QByteArray("II*\0", 4)) || bytes.startsWith(QByteArray("MM\0*", 4)))
        return "tiff";
    // No case expects this word, so an unrecognised file fails the comparison instead of passing
    // by chance.
    return "unknown";
}

// One file name to save under and the encoder its extension must select. The name becomes part of
// the test's name, so it must be unique and made of letters and digits.
struct FormatCase
{
    const char* name;
    const char* fileName;
    const char* signature;
    int tolerance;   // largest channel difference after the round trip
};

// GoogleTest finds this by its name and argument types and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// OpenSave already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FormatRoundTrip : public OpenSave, public ::testing::WithParamInterface<FormatCase>
{
};

TEST_P(FormatRoundTrip, SavedFileReopensWithTheSamePixels)
{
    const FormatCase& c = GetParam();
    // GIF holds 256 colours at most; give every format a picture it can hold exactly.
    QImage source = picture;
    // The std::string makes this a comparison of characters; two const char pointers would be
    // compared by address.
    if (std::string(c.signature) == "gif") {
        source = QImage(37, 21, QImage::Format_RGB888);
        // At most 6 * 5 * 4 = 120 different colours, well under 256, so a palette can hold each
        // one exactly. The largest channel values are 5 * 51 = 255, 4 * 63 = 252 and 3 * 85 = 255.
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width(); ++x)
                source.setPixel(x, y, qRgb((x % 6) * 51, (y % 5) * 63, ((x + y) % 4) * 85));
        // Repointing picturePath is what makes the open below read this picture instead of the
        // fixture's.
        picturePath = WritePng(dir, "few-colours.png", source);
    }
    // A lossy codec is held to a tolerance that only a smooth picture can meet.
    if (c.tolerance > 0) {
        source = QImage(37, 21, QImage::Format_RGB888);
        // With x up to 36 and y up to 20 the channels run over 40..184, 60..180 and 128..200.
        // Nothing wraps or clips, and neighbours differ by at most 6 a channel.
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width(); ++x)
                source.setPixel(x, y, qRgb(40 + x * 4, 60 + y * 6, 200 - x * 2));
        picturePath = WritePng(dir, "smooth.png", source);
    }
    ASSERT_TRUE(doc.OnOpenDocument(picturePath));
    // Set by hand so that the check for a cleared flag proves the save cleared it; straight after
    // an open it would be false anyway.
    doc.SetModifiedFlag(true);

    const QString target = dir.filePath(c.fileName);
    ASSERT_TRUE(doc.OnSaveDocument(target));
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_FALSE(doc.IsModified());
    // The extension alone does not show which encoder ran, so the written bytes are checked.
    EXPECT_EQ(Signature(ReadAll(target)), c.signature);

    // A fresh document, so the pixels compared can come only from the file.
    CVelmoraDoc reopened;
    RecordingSink reopenedSink;
    reopened.SetMessageSink(&reopenedSink);
    ASSERT_TRUE(reopened.OnOpenDocument(target));
    EXPECT_TRUE(reopenedSink.messages.empty());
    EXPECT_LE(MaxChannelDiff(CurrentAsRgb(reopened), source), c.tolerance);

    // And once more from the reopened file, to catch a format that only
    // survives the first trip (a paletted image saved again, say).
    const QString again = dir.filePath(QStringLiteral("again-") + c.fileName);
    ASSERT_TRUE(reopened.OnSaveDocument(again));
    CVelmoraDoc third;
    ASSERT_TRUE(third.OnOpenDocument(again));
    // Losses of two trips may add up, hence twice the tolerance: 32 for JPEG. For the lossless
    // formats it stays 0, still an exact match.
    EXPECT_LE(MaxChannelDiff(CurrentAsRgb(third), source), c.tolerance * 2);
}

// Tolerance 0 demands identical pixels and also selects the picture used above. The dib and rle
// names must give ordinary BMP files, and OUT.JPG checks that the case of the extension does not
// matter.
INSTANTIATE_TEST_SUITE_P(
    Codecs, FormatRoundTrip,
    ::testing::Values(FormatCase{"Png", "out.png", "png", 0}, FormatCase{"Bmp", "out.bmp", "bmp", 0},
                      FormatCase{"Dib", "out.dib", "bmp", 0}, FormatCase{"Rle", "out.rle", "bmp", 0},
                      FormatCase{"Gif", "out.gif", "gif", 0}, FormatCase{"Tiff", "out.tiff", "tiff", 0},
                      FormatCase{"Tif", "out.tif", "tiff", 0}, FormatCase{"Jpg", "out.jpg", "jpeg", 16},
                      FormatCase{"JpgUpper", "OUT.JPG", "jpeg", 16}, FormatCase{"Jpeg", "out.jpeg", "jpeg", 16},
                      FormatCase{"Jpe", "out.jpe", "jpeg", 16},
                      // Only part of the JPEG encoder's list, which still picks it.
                      FormatCase{"JpPartial", "out.JP", "jpeg", 16}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST_F(OpenSave, OpenLeavesAFreshFirstStateAndZeroMasks)
{
    // Dirty every field that an open resets or keeps.
    ASSERT_TRUE(doc.OnOpenDocument(picturePath));
    // Two pushes move the history to index 2, so the next open has later states to drop and an
    // index to bring back to 0.
    doc.PushHistoryState();
    doc.PushHistoryState();
    doc.ZoomFactor = 4.0f;
    doc.LassoCount = 12;
    doc.SourceRect = SourceRectangle{3, 4, 50, 60};
    doc.ToolMode = 1;
    doc.SetModifiedFlag(true);
    int updates = 0;
    // Connected after the first open, so the count covers the second one alone.
    QObject::connect(&doc, &CVelmoraDoc::viewsUpdated, [&updates]() { ++updates; });

    const QImage other = MakePattern(20, 30, 5);
    ASSERT_TRUE(doc.OnOpenDocument(WritePng(dir, "other.png", other)));
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_EQ(doc.historyIndex, 0u);
    EXPECT_EQ(doc.historyTop, 0u);
    // Slot 0 holds the new image; a pointer left in a later slot would be a state of the previous
    // picture.
    for (int k = 1; k < 8; ++k)
        EXPECT_EQ(doc.ImageHistory[k], nullptr) << k;
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(doc), other), 0);
    EXPECT_EQ(doc.ZoomFactor, 1.0f);
    EXPECT_EQ(doc.LassoCount, 0);
    // An open clears only the size of the source rectangle. Its position, 3 and 4, and the tool
    // mode must come through unchanged.
    EXPECT_EQ(doc.SourceRect.Width, 0);
    EXPECT_EQ(doc.SourceRect.Height, 0);
    EXPECT_EQ(doc.SourceRect.X, 3);
    EXPECT_EQ(doc.SourceRect.Y, 4);
    EXPECT_EQ(doc.ToolMode, 1);
    EXPECT_FALSE(doc.IsModified());
    EXPECT_EQ(updates, 1);

    // Both masks must have been made anew for the 20 x 30 picture; the ones from the first open
    // were 37 x 21.
    for (CBitmap* mask : {doc.SelectionMask.get(), doc.SourceMask.get()}) {
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(mask->GetWidth(), 20);
        EXPECT_EQ(mask->GetHeight(), 30);
        EXPECT_EQ(mask->GetPixelFormat(), PixelFormat8bppIndexed);
        BitmapData data;
        ASSERT_EQ(mask->LockBits(QRect(0, 0, 20, 30), ImageLockModeRead, PixelFormat8bppIndexed, &data), Status::Ok);
        int nonzero = 0;
        // Rows are stepped by Stride, which may exceed the width. Counting first and asserting
        // once gives one failure with a total, and lets the bits be unlocked before any check can
        // fail.
        for (int y = 0; y < data.Height; ++y)
            for (int x = 0; x < data.Width; ++x)
                nonzero += static_cast<const uint8_t*>(data.Scan0)[y * data.Stride + x] != 0;
        mask->UnlockBits(&data);
        EXPECT_EQ(nonzero, 0);
    }
}

TEST_F(OpenSave, PalettedImageKeepsItsColours)
{
    // An 8-bit paletted PNG: the first state must carry the colour table.
    QImage indexed(11, 7, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(250, 10, 10), qRgb(10, 240, 10), qRgb(20, 20, 230), qRgb(200, 200, 0)});
    // For an Indexed8 image setPixel takes a palette index, not a colour; the remainder by 4 stays
    // within the four entries set above.
    for (int y = 0; y < indexed.height(); ++y)
        for (int x = 0; x < indexed.width(); ++x)
            indexed.setPixel(x, y, uint((x + 2 * y) % 4));
    const QString path = dir.filePath("paletted.png");
    ASSERT_TRUE(indexed.save(path, "PNG"));
    ASSERT_TRUE(doc.OnOpenDocument(path));
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(doc), indexed), 0);
    // A run's copy of it, too.
    ASSERT_TRUE(doc.PushHistoryState());
    // Pushing makes the current state a copy, so this fails if copying keeps the indices but loses
    // the colour table.
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(doc), indexed), 0);
}

TEST_F(OpenSave, TextFileNamedJpgGivesTwoMessagesAndEmptiesTheDocument)
{
    ASSERT_TRUE(doc.OnOpenDocument(picturePath));
    // A second state, so that emptying the document has more than one slot to release.
    doc.PushHistoryState();
    const QString fake = dir.filePath("notes.jpg");
    {
        // The inner block closes the file, and so flushes it, before the document reads it.
        QFile file(fake);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("these are words, not pixels\n");
    }
    EXPECT_FALSE(doc.OnOpenDocument(fake));
    // The path can be read, so the failure comes only at decoding, when the old image is already
    // given up: first the message about the image, then the internal error. Paths that cannot be
    // opened at all give one message and keep the old image.
    ASSERT_EQ(sink.messages.size(), 2u);
    EXPECT_EQ(sink.messages[0].text, kCannotOpenImage);
    EXPECT_EQ(sink.messages[1].text, kInternalError);
    for (const RecordedMessage& m : sink.messages)
        EXPECT_EQ(m.icon, IMessageSink::Icon::Stop);
    EXPECT_FALSE(doc.IsImageLoaded());
    for (const auto& slot : doc.ImageHistory)
        EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(doc.SelectionMask, nullptr);
    EXPECT_EQ(doc.SourceMask, nullptr);
    EXPECT_EQ(doc.historyIndex, 0u);
    // The file itself is untouched.
    EXPECT_EQ(ReadAll(fake), QByteArray("these are words, not pixels\n"));

    // The prompt to save changes may still call a save now: it writes nothing.
    const QString target = dir.filePath("after-failure.png");
    doc.SetModifiedFlag(true);
    // With no image loaded a save reports success and clears the flag without creating a file, so
    // closing the document is not held up.
    EXPECT_TRUE(doc.OnSaveDocument(target));
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_FALSE(doc.IsModified());
}

TEST_F(OpenSave, FirstStateThatCannotBeMadeEmptiesTheDocumentWithOneMessage)
{
    ASSERT_TRUE(doc.OnOpenDocument(picturePath));
    int updates = 0;
    QObject::connect(&doc, &CVelmoraDoc::viewsUpdated, [&updates]() { ++updates; });
    // A copy function that returns null makes the open fail after a good file has been read, a
    // point no bad file could reach.
    doc.CloneImage = [](const CBitmap&) { return std::unique_ptr<CBitmap>(); };
    EXPECT_FALSE(doc.OnOpenDocument(picturePath));
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, kInternalError);
    EXPECT_EQ(sink.messages[0].icon, IMessageSink::Icon::Stop);
    EXPECT_FALSE(doc.IsImageLoaded());
    EXPECT_EQ(doc.SelectionMask, nullptr);
    EXPECT_EQ(doc.SourceMask, nullptr);
    // The views are told, so none keeps showing the image that is gone.
    EXPECT_EQ(updates, 1);
    // An empty function brings back the normal copying, as the successful open below shows; it
    // also proves the document is usable after the failure.
    doc.CloneImage = nullptr;
    EXPECT_TRUE(doc.OnOpenDocument(picturePath));
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(doc), picture), 0);
}

TEST_F(OpenSave, UnopenablePathsLeaveTheDocumentUntouched)
{
    ASSERT_TRUE(doc.OnOpenDocument(picturePath));
    doc.PushHistoryState();
    // The tag marks the pixels, so the checks below cover the content of the current state as well
    // as its address.
    TagCurrent(doc, 1);
    doc.LassoCount = 6;
    doc.ZoomFactor = 2.0f;
    doc.SetModifiedFlag(true);
    CBitmap* current = doc.CurrentImage();
    CBitmap* selection = doc.SelectionMask.get();

    QDir(dir.path()).mkdir("a folder");
    // A missing file, a folder and an empty path: three ways to fail before any decoding starts.
    const QString paths[] = {dir.filePath("missing.png"), dir.filePath("a folder"), QString()};
    for (const QString& path : paths) {
        // Messages would otherwise pile up over the loop and the count of one would hold only for
        // the first path.
        sink.messages.clear();
        EXPECT_FALSE(doc.OnOpenDocument(path)) << path.toStdString();
        ASSERT_EQ(sink.messages.size(), 1u) << path.toStdString();
        // Any string contains the empty string, so the check would say nothing for the empty path.
        if (!path.isEmpty()) {
            EXPECT_TRUE(sink.messages[0].text.contains(QDir::toNativeSeparators(path))) << path.toStdString();
        }
        // The same pointer shows that the image was never released, not merely that an equal one
        // was put back.
        EXPECT_EQ(doc.CurrentImage(), current);
        EXPECT_EQ(CurrentTag(doc), 1);
        EXPECT_EQ(doc.SelectionMask.get(), selection);
        EXPECT_EQ(doc.historyIndex, 1u);
        EXPECT_EQ(doc.historyTop, 1u);
        EXPECT_EQ(doc.LassoCount, 6);
        EXPECT_EQ(doc.ZoomFactor, 2.0f);
        EXPECT_TRUE(doc.IsModified());
    }
}

// Root reads any file whatever its mode: as root the case runs as nobody.
TEST_F(OpenSave, UnreadableFileIsRefusedBeforeAnythingIsReleased)
{
    VELMORA_RUN_AS_NOBODY_WHEN_ROOT();
    const QString locked = WritePng(dir, "locked.png", picture);
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::WriteOwner));
    QFile probe(locked);
    // Some users can read the file in spite of its mode; the open would then succeed, so the case
    // is skipped.
    if (probe.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "this user can read a file without read permission";
    ASSERT_TRUE(doc.OnOpenDocument(picturePath));
    doc.PushHistoryState();
    TagCurrent(doc, 4);
    doc.SetModifiedFlag(true);
    CBitmap* current = doc.CurrentImage();
    CBitmap* selection = doc.SelectionMask.get();
    EXPECT_FALSE(doc.OnOpenDocument(locked));
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_TRUE(sink.messages[0].text.contains(QDir::toNativeSeparators(locked)));
    EXPECT_EQ(doc.CurrentImage(), current);
    EXPECT_EQ(CurrentTag(doc), 4);
    EXPECT_EQ(doc.SelectionMask.get(), selection);
    EXPECT_EQ(doc.historyIndex, 1u);
    EXPECT_EQ(doc.historyTop, 1u);
    EXPECT_TRUE(doc.IsModified());
}

struct BadNameCase
{
    const char* name;
    const char* relative;   // below the test folder
    bool message;           // whether "图像格式未知!" is shown
};

void PrintTo(const BadNameCase& c, std::ostream* os) { *os << c.name; }

class BadSaveNames : public OpenSave, public ::testing::WithParamInterface<BadNameCase>
{
};

TEST_P(BadSaveNames, FailWithoutWriting)
{
    const BadNameCase& c = GetParam();
    ASSERT_TRUE(doc.OnOpenDocument(picturePath));
    doc.SetModifiedFlag(true);
    // The folder has to exist, or the save could fail for want of it and not because of the name.
    QDir(dir.path()).mkpath("photos.2024");
    const QString target = dir.filePath(c.relative);
    // Listed after the folder is made, so the later comparison finds only what the save added. The
    // listing does not go into subfolders, which is why photos.2024 is checked separately.
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    EXPECT_FALSE(doc.OnSaveDocument(target));
    if (c.message) {
        ASSERT_EQ(sink.messages.size(), 1u);
        EXPECT_EQ(sink.messages[0].text, c.message ? kUnknownFormat : QString());
        EXPECT_EQ(sink.messages[0].icon, IMessageSink::Icon::Stop);
    } else {
        EXPECT_TRUE(sink.messages.empty());
    }
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    EXPECT_TRUE(QDir(dir.filePath("photos.2024")).entryList(QDir::Files).isEmpty());
    // A failed save must leave the flag set, or the changes could be dropped without a prompt.
    EXPECT_TRUE(doc.IsModified());
    EXPECT_TRUE(doc.IsImageLoaded());
}

// A dot in a folder's name counts as a dot in the path: the first case expects the unknown-format
// message, while a path with no dot at all fails without one.
INSTANTIATE_TEST_SUITE_P(
    Names, BadSaveNames,
    ::testing::Values(BadNameCase{"DotInFolderOnly", "photos.2024/picture", true},
                      BadNameCase{"UnknownExtension", "picture.xyz", true}),
    [](const ::testing::TestParamInfo<BadNameCase>& info) { return info.param.name; });

TEST_F(OpenSave, PathWithoutAnyDotFailsSilently)
{
    ASSERT_TRUE(doc.OnOpenDocument(picturePath));
    // The temporary folder's own name must not hold a dot for this case.
    QString base = QDir::tempPath() + "/velmora-nodot-" + QString::number(::getpid());
    if (base.contains('.'))
        GTEST_SKIP() << "the temporary folder's path holds a dot";
    ASSERT_TRUE(QDir().mkpath(base));
    const QString target = base + "/picture";
    EXPECT_FALSE(doc.OnSaveDocument(target));
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    // This folder lies outside the fixture's temporary one, so nothing else removes it. The checks
    // above are EXPECTs, which do not return early, so a failure still gets here.
    QDir(base).removeRecursively();
}

TEST_F(OpenSave, SavingOverTheOpenedFileWorks)
{
    ASSERT_TRUE(doc.OnOpenDocument(picturePath));
    // Change the image so the overwrite shows.
    doc.PushHistoryState();
    TagCurrent(doc, 9);
    // Taken before the save, so the file is compared with what was in memory at that moment.
    const QImage changed = CurrentAsRgb(doc);
    ASSERT_TRUE(doc.OnSaveDocument(picturePath));
    EXPECT_TRUE(sink.messages.empty());
    CVelmoraDoc reopened;
    ASSERT_TRUE(reopened.OnOpenDocument(picturePath));
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(reopened), changed), 0);
    EXPECT_EQ(CurrentTag(reopened), 9);
    // No temporary file left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"picture.png"});
}

TEST_F(OpenSave, EncoderFailureBehindARegularFileShowsSaveFailed)
{
    ASSERT_TRUE(doc.OnOpenDocument(picturePath));
    doc.SetModifiedFlag(true);
    // A "folder" that is a regular file: nothing can be created below it.
    const QString target = picturePath + "/out.png";
    const QByteArray before = ReadAll(picturePath);
    EXPECT_FALSE(doc.OnSaveDocument(target));
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, kSaveFailed);
    EXPECT_EQ(sink.messages[0].icon, IMessageSink::Icon::Stop);
    EXPECT_EQ(ReadAll(picturePath), before);
    EXPECT_TRUE(doc.IsModified());
}

// Makes a folder refuse new entries for as long as it lives: by its mode, and
// for root, who ignores the mode, by the file system's immutable flag.
class UnwritableFolder
{
public:
    explicit UnwritableFolder(const QString& path) : m_path(path)
    {
        // Reading and entering stay allowed, so the tests can still list the folder and read its
        // files.
        QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // Tried by really creating a file, because the mode alone does not tell what root may do.
        // The flag is set only if the mode was not enough.
        if (canWrite())
            setImmutable(true);
    }
    ~UnwritableFolder()
    {
        // The flag has to go first: while a folder is immutable its mode cannot be changed and its
        // entries cannot be deleted, so the temporary folder could not be cleaned up.
        if (m_immutable)
            setImmutable(false);
        QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    bool canWrite() const
    {
        QFile probe(m_path + "/probe");
        if (!probe.open(QIODevice::WriteOnly))
            return false;
        probe.close();
        // Removed at once, so a successful probe does not show up in a later listing of the
        // folder.
        probe.remove();
        return true;
    }

private:
    // Failure is not reported, as when the file system has no such flag or the user lacks the
    // right. The caller finds out by asking canWrite again.
    void setImmutable(bool on)
    {
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return;
        int flags = 0;
        // The current flags are read first and only one bit is changed, so the folder's other
        // attributes survive.
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            // Recorded only once the call has worked, so the destructor clears the flag only if
            // this object set it.
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0)
                m_immutable = on;
        }
        ::close(fd);
    }

    QString m_path;
    bool m_immutable = false;
};

TEST_F(OpenSave, EncoderFailureLeavesAnExistingFileByteIdentical)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("readonly"));
    const QString folder = dir.filePath("readonly");
    const QString target = folder + "/existing.png";
    // The old file must be written before the folder is locked.
    ASSERT_TRUE(MakePattern(5, 5, 3).save(target, "PNG"));
    const QByteArray before = ReadAll(target);
    ASSERT_TRUE(doc.OnOpenDocument(picturePath));
    doc.SetModifiedFlag(true);

    // A local object, so the folder is unlocked when the body ends, also on a skip or a failed
    // ASSERT, and before the fixture deletes its folder.
    UnwritableFolder locked(folder);
    if (locked.canWrite())
        GTEST_SKIP() << "cannot make a folder unwritable for this user";
    // The existing file itself stays writable, so this failure depends on the save needing a new
    // entry in the folder instead of overwriting the file in place.
    EXPECT_FALSE(doc.OnSaveDocument(target));
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, kSaveFailed);
    EXPECT_EQ(ReadAll(target), before);
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"existing.png"});
    EXPECT_TRUE(doc.IsModified());
}

TEST_F(OpenSave, SaveWithoutImageWritesNothingAndSucceeds)
{
    doc.SetModifiedFlag(true);
    const QString target = dir.filePath("nothing.png");
    EXPECT_TRUE(doc.OnSaveDocument(target));
    EXPECT_FALSE(doc.IsModified());
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(OpenSave, PathAndTitleFollowSuccessfulOperationsOnly)
{
    ASSERT_TRUE(doc.OpenDocumentFile(picturePath));
    EXPECT_EQ(doc.GetPathName(), picturePath);
    // The unknown extension makes the save fail, and the document must keep the path it had.
    EXPECT_FALSE(doc.DoSave(dir.filePath("x.unknown")));
    EXPECT_EQ(doc.GetPathName(), picturePath);
    const QString copy = dir.filePath("copy.bmp");
    ASSERT_TRUE(doc.DoSave(copy));
    EXPECT_EQ(doc.GetPathName(), copy);
    // The title is the file name with its extension, without the folder.
    EXPECT_EQ(doc.GetTitle(), QStringLiteral("copy.bmp"));
    EXPECT_FALSE(doc.OpenDocumentFile(dir.filePath("missing.png")));
    EXPECT_EQ(doc.GetPathName(), copy);
}

// ---------------------------------------------------------------------------
// Real photographs

class Photos : public ::testing::TestWithParam<const char*>
{
};

TEST_P(Photos, OpenAndSaveKeepEveryPixel)
{
    const QString path = QStringLiteral(VELMORA_PHOTOS_DIR) + "/" + GetParam();
    // The photographs may be absent on a machine, which skips the case instead of failing it.
    if (!QFileInfo::exists(path))
        GTEST_SKIP() << "no test photographs at " << VELMORA_PHOTOS_DIR;
    QTemporaryDir dir;
    RecordingSink sink;
    CVelmoraDoc doc;
    doc.SetMessageSink(&sink);
    ASSERT_TRUE(doc.OnOpenDocument(path));
    // Qt decodes the file by itself here, giving a reference that does not pass through the
    // document.
    const QImage original(path);
    EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(doc), original), 0);
    // Only lossless formats, so the difference must be exactly 0; JPEG could not meet that.
    for (const char* name : {"copy.png", "copy.bmp", "copy.tiff"}) {
        const QString target = dir.filePath(name);
        ASSERT_TRUE(doc.OnSaveDocument(target)) << name;
        CVelmoraDoc reopened;
        ASSERT_TRUE(reopened.OnOpenDocument(target)) << name;
        EXPECT_EQ(MaxChannelDiff(CurrentAsRgb(reopened), original), 0) << name;
    }
    EXPECT_TRUE(sink.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Shared, Photos, ::testing::Values("cat.png", "grass.png", "coffee.png"));
} // namespace
