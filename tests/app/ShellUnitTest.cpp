// The shell's data and plain functions: the resource tables, the command
// routing, the file-dialog filters, the recent-file list and the progress
// bar's layout rule.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include "CCommandRouter.h"
#include "CProgressBar.h"
#include "CRecentFileList.h"
#include "CommandLineFiles.h"
#include "CommandIds.h"
#include "FileDialogFilters.h"
#include "Resources.h"
#include "ToolbarImages.h"

namespace
{

// ---------------------------------------------------------------------------
// Resource tables

TEST(ShellResources, EveryMenuCommandHasAPrompt)
{
    // Every item of the menu names a command with a string (the status-bar
    // prompt); the zoom and tool strings are our own, the rest standard.
    for (const auto& popup : Resources::MainMenu()) {
        for (const auto& item : popup.items) {
            // Separators are skipped first because they stand for no command, so there is no
            // prompt to look up for them.
            if (item.command == ID_SEPARATOR)
                continue;
            // EXPECT rather than ASSERT keeps the loop going, so one run names every command that
            // lacks a prompt.
            EXPECT_FALSE(Resources::CommandPrompt(item.command).isEmpty())
                << "no prompt for " << item.command << " (" << item.text << ")";
        }
    }
}

TEST(ShellResources, EveryKeyHintInTheMenusIsBound)
{
    // A menu item that names a key gets that key: each hint after "\t" is
    // an entry of the table for the item's own command, and the keypad row
    // binds the same zoom keys as the main row.
    const std::map<std::string, QKeyCombination> keyOfHint = {
        { "Ctrl+O", QKeyCombination(Qt::ControlModifier, Qt::Key_O) },
        { "Ctrl+S", QKeyCombination(Qt::ControlModifier, Qt::Key_S) },
        { "Ctrl+Z", QKeyCombination(Qt::ControlModifier, Qt::Key_Z) },
        { "Ctrl+Y", QKeyCombination(Qt::ControlModifier, Qt::Key_Y) },
        { "+", QKeyCombination(Qt::NoModifier, Qt::Key_Plus) },
        { "-", QKeyCombination(Qt::NoModifier, Qt::Key_Minus) },
        { "/", QKeyCombination(Qt::NoModifier, Qt::Key_Slash) },
        { "Ctrl+D", QKeyCombination(Qt::ControlModifier, Qt::Key_D) },
        { "Ctrl+R", QKeyCombination(Qt::ControlModifier, Qt::Key_R) },
    };
    // Modifiers, key and command must all agree in one entry. A key that is in the table but bound
    // to some other command therefore counts as not bound.
    auto bound = [](QKeyCombination key, int command) {
        for (const auto& entry : Resources::MainAccelerators())
            if (entry.modifiers == key.keyboardModifiers() && entry.key == key.key() && entry.command == command)
                return true;
        return false;
    };
    // The count guards against a vacuous pass: if no menu text held a tab, the loop would check
    // nothing and every expectation in it would hold.
    int hints = 0;
    for (const auto& popup : Resources::MainMenu()) {
        for (const auto& item : popup.items) {
            // The null test has to come first, since building a std::string from a null pointer is
            // undefined behaviour.
            if (!item.text || std::string(item.text).find('\t') == std::string::npos)
                continue;
            const std::string hint = std::string(item.text).substr(std::string(item.text).find('\t') + 1);
            // ASSERT, because at() on the next line throws for an unknown hint. A menu item with a
            // new key hint needs an entry in keyOfHint and a higher count at the end of this test.
            ASSERT_EQ(keyOfHint.count(hint), 1u) << hint;
            const QKeyCombination key = keyOfHint.at(hint);
            EXPECT_TRUE(bound(key, item.command)) << hint;
            // Qt marks keys of the numeric keypad with KeypadModifier, so an entry for the plain
            // key does not match them. Of the hints in the map only +, - and / carry no modifier
            // and need this second entry.
            if (key.keyboardModifiers() == Qt::NoModifier)
                EXPECT_TRUE(bound(QKeyCombination(Qt::KeypadModifier, key.key()), item.command)) << "keypad " << hint;
            ++hints;
        }
    }
    EXPECT_EQ(hints, 9);
}

TEST(ShellResources, AcceleratorKeysAreDistinct)
{
    // The command is left out of the pair on purpose: the same modifiers and key may occur once
    // only, even if both entries name the same command. Ctrl+R and a bare R would be two different
    // pairs.
    std::set<std::pair<int, int>> keys;
    for (const auto& entry : Resources::MainAccelerators())
        EXPECT_TRUE(keys.insert({ int(entry.modifiers), int(entry.key) }).second) << "key bound twice: " << entry.key;
    // The fifteen of the original table, the seven keys the menus name, Esc,
    // the selection's three (Ctrl+D, [ and ]) and another result's Ctrl+R.
    EXPECT_EQ(keys.size(), 27u);
}

// One command id with both of its texts, in UTF-8. An empty toolTip expects a command that has a
// prompt but no tooltip, as for ID_VIEW_MOVE; both fields empty expect a command without any
// string.
struct PromptCase
{
    int id;
    const char* prompt;
    const char* toolTip;
};

class CommandStrings : public ::testing::TestWithParam<PromptCase> {};

TEST_P(CommandStrings, SplitAtTheFirstNewline)
{
    const PromptCase& c = GetParam();
    EXPECT_EQ(Resources::CommandPrompt(c.id), QString::fromUtf8(c.prompt));
    EXPECT_EQ(Resources::CommandToolTip(c.id), QString::fromUtf8(c.toolTip));
}

INSTANTIATE_TEST_SUITE_P(ShellResources, CommandStrings, ::testing::Values(
    PromptCase{ ID_VIEW_MOVE, "搬移", "" },
    PromptCase{ ID_FILL_RUN, "Velmora 已選取區功能變數", "Velmora 已選取區功能變數" },
    PromptCase{ ID_FILL_STRUCTURE, "以結構延續填補選取區", "結構填補" },
    PromptCase{ ID_VIEW_ACTUAL_SIZE, "標準檢視 (1:1)", "標準檢視" },
    PromptCase{ ID_FILE_OPEN, "開啟已有文件", "開啟" },
    PromptCase{ ID_FILE_MRU_FILE3, "開啟此文件", "" },
    PromptCase{ ID_APP_EXIT, "結束套用程式; 提示儲存文件", "結束" },
    PromptCase{ ID_SELECT_BRUSH, "以筆刷繪製選取範圍", "筆刷" },
    PromptCase{ ID_EDIT_COPY, "", "" }));   // no string: no prompt

TEST(ShellResources, MnemonicsAreUniqueInEveryMenu)
{
    for (const auto& popup : Resources::MainMenu()) {
        // A fresh set for each popup: a letter may serve again in another menu, but only once
        // within the same one.
        std::set<QChar> seen;
        for (const auto& item : popup.items) {
            if (!item.text)
                continue;
            const QString text = QString::fromUtf8(item.text);
            const int amp = text.indexOf(QLatin1Char('&'));
            // Text without an ampersand, or with one as its last character, has no letter to
            // compare. The check also keeps at(amp + 1) within the string.
            if (amp < 0 || amp + 1 >= text.size())
                continue;
            // Mnemonics ignore case, so both letters are compared in upper case: "&Open" and
            // "t&op" would clash on O.
            const QChar key = text.at(amp + 1).toUpper();
            EXPECT_TRUE(seen.insert(key).second) << popup.text << ": " << item.text;
        }
    }
}

TEST(ShellResources, DocumentTemplateFields)
{
    EXPECT_EQ(Resources::GetDocString(Resources::windowTitle), QStringLiteral("Velmora"));
    EXPECT_TRUE(Resources::GetDocString(Resources::docName).isEmpty());
    EXPECT_EQ(Resources::GetDocString(Resources::filterName), QString::fromUtf8("圖像檔案 (*.jpeg;*.bmp;*.gif;*.tiff;*.png)"));
    // The ten extensions each keep their dot and are separated by semicolons. Their order is also
    // the order of the patterns that EntriesShowTheResourceTexts expects from the image entry.
    EXPECT_EQ(Resources::GetDocString(Resources::filterExt), QStringLiteral(".jpg;.bmp;.dib;.rle;.jpeg;.jpe;.jfif;.tiff;.tif;.png"));
    EXPECT_EQ(Resources::GetDocString(Resources::regFileTypeName), QString::fromUtf8("Velmora.文件"));
    // An index outside the named fields gives a null string. isNull is stricter than the isEmpty
    // used for docName above: an empty string that is not null would fail here.
    EXPECT_TRUE(Resources::GetDocString(static_cast<Resources::DocStringIndex>(7)).isNull());
}

TEST(ShellToolbarImages, TwelveDistinctPicturesOfSixteenByFifteen)
{
    const QImage strip = ToolbarImages::Strip();
    // The pictures lie side by side, so twelve of them, 16 wide, make 12 * 16 = 192.
    ASSERT_EQ(strip.size(), QSize(192, 15));
    // Holds the raw pixels of every picture seen so far. Both loops of this test share it, which
    // is how the extra pictures are compared with the strip's as well.
    std::set<QByteArray> seen;
    for (int i = 0; i < Resources::kButtonImageCount; ++i) {
        const QImage image = ToolbarImages::ButtonImage(i);
        ASSERT_EQ(image.size(), QSize(16, 15)) << i;
        int drawn = 0;
        // Counts the pixels that are not fully transparent. A picture has 16 * 15 = 240 of them,
        // and at least 21 must be drawn to pass.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                drawn += qAlpha(image.pixel(x, y)) != 0;
        EXPECT_GT(drawn, 20) << "image " << i << " is nearly empty";
        // One common format makes equal pictures equal byte for byte. At 32 bits a row takes 16 *
        // 4 = 64 bytes with no padding, so no undefined bytes enter the comparison.
        const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
        EXPECT_TRUE(seen.insert(QByteArray(reinterpret_cast<const char*>(argb.constBits()), int(argb.sizeInBytes()))).second)
            << "image " << i << " repeats another";
    }
    // Valid indexes end at 11. Both the first index past the strip and a negative one must give a
    // null image instead of reading outside the strip.
    EXPECT_TRUE(ToolbarImages::ButtonImage(12).isNull());
    EXPECT_TRUE(ToolbarImages::ButtonImage(-1).isNull());

    // The selection tools' pictures follow the strip's: drawn, and unlike
    // each other and every picture of the strip.
    for (int i = 0; i < Resources::kExtraButtonImageCount; ++i) {
        // Converting a null image gives a null image again, so a missing picture still fails the
        // size check on the next line.
        const QImage image = ToolbarImages::ExtraButtonImage(i).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(16, 15)) << i;
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                drawn += qAlpha(image.pixel(x, y)) != 0;
        EXPECT_GT(drawn, 20) << "extra image " << i;
        EXPECT_TRUE(seen.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), int(image.sizeInBytes()))).second)
            << "extra image " << i;
        // Icons are numbered in one range, the strip's first and the extra ones from
        // kButtonImageCount on. The images are not: ButtonImage stops at the end of the strip, and
        // ExtraButtonImage counts from 0 again.
        EXPECT_FALSE(ToolbarImages::ButtonIcon(Resources::kButtonImageCount + i).isNull());
    }
    EXPECT_TRUE(ToolbarImages::ExtraButtonImage(Resources::kExtraButtonImageCount).isNull());
}

// ---------------------------------------------------------------------------
// Command routing

// A target with a fixed set of handlers and update answers, recording what it ran.
class FakeTarget : public CCmdTarget
{
public:
    // The ids this target accepts. OnCmdMsg and HasHandler both read this set, so the two answers
    // cannot disagree.
    std::set<int> handles;
    std::map<int, std::pair<bool, bool>> updates;   // id -> (enabled, checked)
    // Every command run, in order and with repeats, so a test can tell a command that ran twice
    // from one that ran once.
    std::vector<int> ran;

    bool OnCmdMsg(int id) override
    {
        // False hands the command on to the next target of the chain; true ends the search. Only
        // an accepted command is recorded.
        if (!handles.count(id))
            return false;
        ran.push_back(id);
        return true;
    }
    bool OnUpdateCmdUI(CCmdUI& cmdUI) override
    {
        const auto found = updates.find(cmdUI.ID());
        // No answer for this id is not the same as a refusal: it leaves the decision to the rest
        // of the chain, and nothing in cmdUI has been touched.
        if (found == updates.end())
            return false;
        // Enable is called only to disable. An answer of (true, ...) leaves the state the router
        // started with, so the tests also show what that state is.
        if (!found->second.first)
            cmdUI.Enable(false);
        cmdUI.SetCheck(found->second.second);
        return true;
    }
    // Tells that a handler exists without running it, so the router can ask while it works out a
    // state and nothing is added to ran.
    bool HasHandler(int id) const override { return handles.count(id) != 0; }
};

TEST(ShellCommandRouting, FirstHandlerInChainOrderRuns)
{
    // The targets are declared before the router that receives their addresses, so they are
    // destroyed after it.
    FakeTarget view, doc, app;
    view.handles = { 1 };
    doc.handles = { 1, 2 };
    app.handles = { 2, 3 };
    CCommandRouter router;
    // The null entry stands for a target that is absent; the search has to step over it and still
    // reach doc and app.
    router.SetTargets({ &view, nullptr, &doc, &app });

    EXPECT_TRUE(router.Dispatch(1));
    EXPECT_TRUE(router.Dispatch(2));
    EXPECT_TRUE(router.Dispatch(3));
    // Command 1 is known to view and doc, and command 2 to doc and app. Comparing the whole lists
    // shows not only that the first one ran it, but also that the later one did not run it again.
    EXPECT_EQ(view.ran, std::vector<int>{ 1 });
    EXPECT_EQ(doc.ran, std::vector<int>{ 2 });
    EXPECT_EQ(app.ran, std::vector<int>{ 3 });
}

TEST(ShellCommandRouting, EnablingRules)
{
    FakeTarget doc, app;
    app.handles = { 10, 11, 12 };
    doc.updates[11] = { false, false };   // the document disables 11
    doc.updates[12] = { true, true };     // and checks 12
    doc.updates[13] = { true, false };    // an update handler without any handler
    CCommandRouter router;
    router.SetTargets({ &doc, &app });

    EXPECT_TRUE(router.Update(10).IsEnabled());    // handled, no update handler
    EXPECT_FALSE(router.Update(11).IsEnabled());
    EXPECT_TRUE(router.Update(12).IsEnabled());
    EXPECT_TRUE(router.Update(12).IsChecked());
    // An update answer alone is enough to enable a command: 13 is in neither target's handles.
    EXPECT_TRUE(router.Update(13).IsEnabled());
    EXPECT_FALSE(router.Update(99).IsEnabled());   // nobody handles it

    // A disabled command never reaches its handler.
    EXPECT_FALSE(router.Dispatch(11));
    EXPECT_FALSE(router.Dispatch(99));
    EXPECT_TRUE(router.Dispatch(12));
    // The single entry also shows that none of the Update calls above ran a handler.
    EXPECT_EQ(app.ran, std::vector<int>{ 12 });
}

// ---------------------------------------------------------------------------
// File-dialog filters

struct FilterCase
{
    // A bare file name or a whole path, in UTF-8.
    const char* name;
    bool matches;
};

class ImageFilterMatching : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ImageFilterMatching, TheTenExtensionsOfTheTemplate)
{
    EXPECT_EQ(FileDialogFilters::MatchesImageFilter(QString::fromUtf8(GetParam().name)), GetParam().matches) << GetParam().name;
}

// The cases with capitals show that case does not matter. "jpg" has no dot and so no extension,
// and in "a.jpg.txt" only the last extension counts.
INSTANTIATE_TEST_SUITE_P(ShellFileDialogs, ImageFilterMatching, ::testing::Values(
    FilterCase{ "a.jpg", true }, FilterCase{ "a.bmp", true }, FilterCase{ "a.dib", true },
    FilterCase{ "a.rle", true }, FilterCase{ "a.jpeg", true }, FilterCase{ "a.jpe", true },
    FilterCase{ "a.jfif", true }, FilterCase{ "a.tiff", true }, FilterCase{ "a.tif", true },
    FilterCase{ "a.png", true }, FilterCase{ "PHOTO.JPG", true }, FilterCase{ "/x/y/相片.Png", true },
    // The shown name lists .gif, the extension field does not.
    FilterCase{ "a.gif", false }, FilterCase{ "a.txt", false }, FilterCase{ "jpg", false },
    FilterCase{ "a.jpg.txt", false }));

TEST(ShellFileDialogs, EntriesShowTheResourceTexts)
{
    const QStringList filters = FileDialogFilters::OpenFilters();
    // ASSERT, because the checks below index both entries.
    ASSERT_EQ(filters.size(), 2);
    // QFileDialog's rule: the shown name is what precedes the last parentheses.
    const auto shown = [](const QString& filter) { return filter.left(filter.lastIndexOf(QLatin1Char('('))).trimmed(); };
    // Takes what lies between the last opening parenthesis and the final character, which has to
    // be the closing one. For "X (*)" open is 2 and the size 5, so mid(3, 1) gives "*".
    const auto patterns = [](const QString& filter) {
        const int open = filter.lastIndexOf(QLatin1Char('('));
        return filter.mid(open + 1, filter.size() - open - 2).split(QLatin1Char(' '));
    };
    // The shown name has parentheses of its own, so the whole entry holds two groups. Only the
    // last one is used for matching, and .gif appears in the first alone.
    EXPECT_EQ(shown(filters[0]), QString::fromUtf8("圖像檔案 (*.jpeg;*.bmp;*.gif;*.tiff;*.png)"));
    EXPECT_EQ(patterns(filters[0]), (QStringList{ "*.jpg", "*.bmp", "*.dib", "*.rle", "*.jpeg", "*.jpe", "*.jfif", "*.tiff", "*.tif", "*.png" }));
    EXPECT_EQ(shown(filters[1]), QString::fromUtf8("所有檔案 (*.*)"));
    // The pattern is "*" although the name shows *.*, because *.* as a pattern asks for a dot and
    // would hide files without an extension.
    EXPECT_EQ(patterns(filters[1]), QStringList{ "*" });
}

struct ExtensionCase
{
    const char* typed;
    bool imageEntry;
    const char* written;
};

class DefaultExtension : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(DefaultExtension, AppendedOnlyToANameWithoutOne)
{
    const ExtensionCase& c = GetParam();
    // The entry picked in the dialog decides: the same "/tmp/photo" becomes "/tmp/photo.jpg" under
    // the image entry and stays as it is under the one for all files.
    const QString filter = c.imageEntry ? FileDialogFilters::ImageFilter() : FileDialogFilters::AllFilesFilter();
    EXPECT_EQ(FileDialogFilters::ApplyDefaultExtension(QString::fromUtf8(c.typed), filter), QString::fromUtf8(c.written));
}

// The empty name must stay empty. QFileDialog returns one when the user cancels, and adding the
// extension would turn that into a file called ".jpg".
INSTANTIATE_TEST_SUITE_P(ShellFileDialogs, DefaultExtension, ::testing::Values(
    ExtensionCase{ "/tmp/photo", true, "/tmp/photo.jpg" },
    ExtensionCase{ "/tmp/photo.png", true, "/tmp/photo.png" },
    ExtensionCase{ "/tmp/my.dir/photo", true, "/tmp/my.dir/photo.jpg" },   // the dot of a folder is no extension
    ExtensionCase{ "/tmp/photo", false, "/tmp/photo" },
    ExtensionCase{ "", true, "" }));

// ---------------------------------------------------------------------------
// Recent-file list

TEST(ShellRecentFiles, MostRecentFirstAtMostFourNoRepeats)
{
    CRecentFileList list(4);
    // After the first five the list is e, d, c, b, and a has dropped out. Adding c again moves it
    // to the front instead of repeating it, which gives c, e, d, b.
    for (const char* path : { "/p/a.jpg", "/p/b.jpg", "/p/c.jpg", "/p/d.jpg", "/p/e.jpg", "/p/c.jpg" })
        list.Add(QString::fromUtf8(path));
    EXPECT_EQ(list.Paths(), (QStringList{ "/p/c.jpg", "/p/e.jpg", "/p/d.jpg", "/p/b.jpg" }));
    // Indexes count from 0, so this removes e. The menu text below counts from 1, so index 0 shows
    // as 1.
    list.Remove(1);
    EXPECT_EQ(list.Paths(), (QStringList{ "/p/c.jpg", "/p/d.jpg", "/p/b.jpg" }));
    list.Remove(7);   // out of range: nothing
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.MenuText(0), QStringLiteral("&1 /p/c.jpg"));
}

TEST(ShellRecentFiles, MenuTextKeepsAmpersandsLiteral)
{
    CRecentFileList list(4);
    list.Add(QStringLiteral("/p/R&D.png"));
    // In menu text a single ampersand marks the next letter as the mnemonic and a doubled one
    // shows as itself. Only the one before the number may stay single.
    EXPECT_EQ(list.MenuText(0), QStringLiteral("&1 /p/R&&D.png"));
    EXPECT_TRUE(list.MenuText(1).isEmpty());
}

TEST(ShellRecentFiles, RelativePathsAreStoredAbsolute)
{
    CRecentFileList list(4);
    // The folder sub need not exist: the name is cleaned as text, and "sub/.." cancels out.
    list.Add(QStringLiteral("sub/../x.png"));
    EXPECT_EQ(list[0], QDir::cleanPath(QDir::current().absoluteFilePath(QStringLiteral("x.png"))));
}

TEST(ShellRecentFiles, WrittenAndReadUnderFileOneToFour)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ini = dir.filePath(QStringLiteral("Velmora.conf"));
    {
        CRecentFileList list(4);
        for (const char* path : { "/p/a.jpg", "/p/b.jpg", "/p/c.jpg" })
            list.Add(QString::fromUtf8(path));
        QSettings settings(ini, QSettings::IniFormat);
        // The list holds three paths, so writing File1 to File3 alone would leave this fourth
        // entry behind. It is planted to show that WriteList clears old entries too.
        settings.setValue(QStringLiteral("Recent File List/File4"), QStringLiteral("/stale.jpg"));
        list.WriteList(settings);
    }
    // The first QSettings was destroyed at the end of the block, which writes its changes out, so
    // the checks below start from a finished write.
    QSettings settings(ini, QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("Recent File List/File1")).toString(), QStringLiteral("/p/c.jpg"));
    EXPECT_EQ(settings.value(QStringLiteral("Recent File List/File3")).toString(), QStringLiteral("/p/a.jpg"));
    EXPECT_FALSE(settings.contains(QStringLiteral("Recent File List/File4")));   // rewritten whole

    // A hand-edited list with a gap and a repeat reads in order, each path once.
    settings.setValue(QStringLiteral("Recent File List/File2"), QString());
    // The section now reads c, empty, a, c. The gap must not end the reading, and the second c
    // must not displace the first.
    settings.setValue(QStringLiteral("Recent File List/File4"), QStringLiteral("/p/c.jpg"));
    CRecentFileList read(4);
    read.ReadList(settings);
    EXPECT_EQ(read.Paths(), (QStringList{ "/p/c.jpg", "/p/a.jpg" }));
}

// ---------------------------------------------------------------------------
// Progress-bar layout

struct BarCase
{
    const char* what;
    QRect pane;
    int labelWidth;
    int blankWidth;
    int widthPercent;
    QRect expected;
};

class BarLayout : public ::testing::TestWithParam<BarCase> {};

TEST_P(BarLayout, AfterTheLabelInsideThePane)
{
    const BarCase& c = GetParam();
    // The rule is a static function of plain numbers, so it can be checked without creating a bar
    // or a window.
    EXPECT_EQ(CProgressBar::ComputeBarRect(c.pane, c.labelWidth, c.blankWidth, c.widthPercent), c.expected) << c.what;
}

// Without a label the four blanks are dropped too, so the bar starts at the pane's edge. The
// narrow pane has 30 - 48 = -18 left, which becomes width 0. The percentage applies to what the
// label leaves: 118 - 18 = 100, and half of that is 50.
INSTANTIATE_TEST_SUITE_P(ShellProgressBar, BarLayout, ::testing::Values(
    // label 36 + 4 blanks of 3 = 48 from the left; 20 high leaves 2 above and below
    BarCase{ "label", QRect(2, 1, 400, 20), 36, 3, 100, QRect(50, 3, 352, 16) },
    BarCase{ "no label", QRect(2, 1, 400, 20), 0, 3, 100, QRect(2, 3, 400, 16) },
    BarCase{ "narrow pane", QRect(0, 0, 30, 20), 36, 3, 100, QRect(48, 2, 0, 16) },
    BarCase{ "height 25 truncates to 2", QRect(0, 0, 100, 25), 10, 2, 100, QRect(18, 2, 82, 21) },
    BarCase{ "height 9 leaves nothing free", QRect(0, 0, 100, 9), 10, 2, 100, QRect(18, 0, 82, 9) },
    BarCase{ "half width", QRect(0, 0, 118, 20), 10, 2, 50, QRect(18, 2, 50, 16) }));

// ---------------------------------------------------------------------------
// Command line

TEST(ShellCommandLine, FilesAreTheArgumentsThatAreNotSwitches)
{
    // The arguments come without the program's own path, since anything that is not a switch is
    // returned as a file. A switch does not claim the argument after it: "b c.jpg" follows "--x"
    // and is still a file.
    const struct {
        QStringList arguments;
        QStringList files;
    } cases[] = {
        { {}, {} },
        { { "-platform", "--style=fusion" }, {} },
        { { "a.png" }, { "a.png" } },
        { { "a.png", "--x", "b c.jpg", "d.tif" }, { "a.png", "b c.jpg", "d.tif" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommandLineFiles(c.arguments), c.files) << c.arguments.join(' ').toStdString();
}

TEST(ShellCommandLine, EachFurtherFileGetsAProcessOfItsOwnWithItsNameAsItIs)
{
    // touch makes exactly the file it is given: one file per process, and a
    // name a shell would split or expand arrives whole. A relative name is
    // made absolute against the folder the program was started in.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The current folder belongs to the whole process, so it is put back right after the call,
    // before any check, and later tests do not run in a folder that is about to be deleted.
    const QString kept = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const QStringList files = { dir.filePath("two words.png"), dir.filePath("semi;colon $HOME *.png"), "relative.png" };
    const QStringList failed = OpenEachInNewProcess(QStringLiteral("/usr/bin/touch"), files);
    QDir::setCurrent(kept);
    EXPECT_TRUE(failed.isEmpty()) << failed.join(", ").toStdString();

    // In the order of QDir::Name, because the lists are compared entry by entry.
    const QStringList expected = { "relative.png", "semi;colon $HOME *.png", "two words.png" };
    QDeadlineTimer deadline(10000);
    // The call does not wait for the processes it starts, so the files may appear a little later.
    // The folder is read every 20 ms for up to 10 seconds.
    while (QDir(dir.path()).entryList(QDir::Files, QDir::Name) != expected && !deadline.hasExpired())
        QThread::msleep(20);
    // Compares once more after the loop, so that a timeout fails with the names that were found.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name), expected);
}

TEST(ShellCommandLine, AProgramThatCannotStartReturnsEveryFile)
{
    const QStringList files = { "/tmp/a.png", "/tmp/b.png" };
    // The files that could not be opened come back unchanged and in their order. With no files
    // there is nothing to fail, even for a program that does not exist.
    EXPECT_EQ(OpenEachInNewProcess(QStringLiteral("/nonexistent/velmora"), files), files);
    EXPECT_TRUE(OpenEachInNewProcess(QStringLiteral("/nonexistent/velmora"), {}).isEmpty());
}

} // namespace

int main(int argc, char** argv)
{
    // Test discovery runs this without the test environment; no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication loads its platform plugin in the constructor, so the variable must be set
    // before this line. A platform chosen from outside is kept. The object lives until the tests
    // have run, as the code under test uses Qt's GUI classes.
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
