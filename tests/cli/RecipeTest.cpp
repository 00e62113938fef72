// velmora-fill --recipe: the steps replayed give the bytes the program saves
// after the same steps (each a fill on the whole image with full-size masks,
// then one save), and what is refused: another photo, another size, a newer
// or damaged recipe.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "CBitmap.h"
#include "CBitmapFillSurface.h"
#include "CFillEngine.h"
#include "CStructureFill.h"
#include "CliTestSupport.h"
#include "ImageCodecs.h"

namespace {

QImage photo(int width, int height, int tone) { return grainyPhoto(width, height, tone); }

// One step as the test knows it: its masks as predicates over the picture.
struct Step
{
    const char* method;
    uint32_t seed;
    int margin;
    QRect sourceRect;
    QRect selectionBounds;
    std::function<bool(int, int)> selected;
    QRect excludedBounds;                     // empty: no "excluded"
    std::function<bool(int, int)> excluded;
};

// The "bits" of a mask as the format says: rows of bits, most significant
// first, each row padded to bytes, a zlib stream, base64.
QString maskBits(const QRect& bounds, const std::function<bool(int, int)>& inside)
{
    const int rowBytes = (bounds.width() + 7) / 8;
    QByteArray rows(rowBytes * bounds.height(), '\0');
    for (int y = 0; y < bounds.height(); ++y)
        for (int x = 0; x < bounds.width(); ++x)
            if (inside(bounds.x() + x, bounds.y() + y))
                rows[y * rowBytes + x / 8] = char(uchar(rows[y * rowBytes + x / 8]) | (0x80 >> (x % 8)));
    return QString::fromLatin1(qCompress(rows).mid(4).toBase64());
}

QJsonArray rectJson(const QRect& r) { return QJsonArray{r.x(), r.y(), r.width(), r.height()}; }

QByteArray recipeJson(const QString& name, const QByteArray& file, int width, int height, const std::vector<Step>& steps,
                      int version = 1)
{
    QJsonArray list;
    for (const Step& s : steps) {
        QJsonObject step{{QStringLiteral("method"), QString::fromLatin1(s.method)},
                         {QStringLiteral("seed"), double(s.seed)},
                         {QStringLiteral("margin"), s.margin},
                         {QStringLiteral("sourceRect"), rectJson(s.sourceRect)},
                         {QStringLiteral("selection"),
                          QJsonObject{{QStringLiteral("bounds"), rectJson(s.selectionBounds)},
                                      {QStringLiteral("bits"), maskBits(s.selectionBounds, s.selected)}}}};
        step.insert(QStringLiteral("excluded"),
                    s.excludedBounds.isEmpty()
                        ? QJsonValue()
                        : QJsonValue(QJsonObject{{QStringLiteral("bounds"), rectJson(s.excludedBounds)},
                                                 {QStringLiteral("bits"), maskBits(s.excludedBounds, s.excluded)}}));
        list.append(step);
    }
    const QJsonObject root{
        {QStringLiteral("format"), QStringLiteral("velmora-recipe")},
        {QStringLiteral("version"), version},
        {QStringLiteral("source"),
         QJsonObject{{QStringLiteral("name"), name},
                     {QStringLiteral("width"), width},
                     {QStringLiteral("height"), height},
                     {QStringLiteral("orientation"), 1},
                     {QStringLiteral("sha256"),
                      QString::fromLatin1(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex())}}},
        {QStringLiteral("steps"), list}};
    return QJsonDocument(root).toJson();
}

// The program's way: the photo opened, each step a job on the whole image
// with masks of its size, then the save.
QByteArray programSave(const QString& input, const QString& output, const std::vector<Step>& steps)
{
    Status status = Status::Ok;
    std::unique_ptr<CBitmap> image = CBitmap::FromFile(input, &status);
    EXPECT_TRUE(image && status == Status::Ok);
    if (!image)
        return {};
    const int width = image->GetWidth();
    const int height = image->GetHeight();
    for (const Step& s : steps) {
        CBitmap selectionMask(width, height, PixelFormat8bppIndexed);
        CBitmap sourceMask(width, height, PixelFormat8bppIndexed);
        BitmapData sel;
        BitmapData src;
        const QRect whole(0, 0, width, height);
        EXPECT_EQ(selectionMask.LockBits(whole, ImageLockModeWrite, PixelFormat8bppIndexed, &sel), Status::Ok);
        EXPECT_EQ(sourceMask.LockBits(whole, ImageLockModeWrite, PixelFormat8bppIndexed, &src), Status::Ok);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const bool in = s.selected(x, y);
                const bool excluded = !s.excludedBounds.isEmpty() && s.excluded(x, y);
                static_cast<uchar*>(sel.Scan0)[std::ptrdiff_t(y) * sel.Stride + x] = in ? 255 : 0;
                static_cast<uchar*>(src.Scan0)[std::ptrdiff_t(y) * src.Stride + x] =
                    !in && s.sourceRect.contains(x, y) && !excluded ? 0 : 255;
            }
        sourceMask.UnlockBits(&src);
        selectionMask.UnlockBits(&sel);
        CBitmapFillSurface surface(image.get(), &selectionMask, &sourceMask);
        FillJobOptions options;
        options.seed = s.seed;
        int done = -2;
        const FillCompletion completion = [&done](int r) { done = r; };
        if (std::string(s.method) == "structure") {
            CStructureFill fill;
            EXPECT_EQ(fill.FillJobProc(&surface, nullptr, completion, options), 0);
        } else {
            CFillEngine fill;
            EXPECT_EQ(fill.FillJobProc(&surface, nullptr, completion, options), 0);
        }
        EXPECT_EQ(done, 0);
    }
    QByteArray clsid;
    EXPECT_GE(FindEncoderByExtension(QLatin1Char('.') + QFileInfo(output).suffix(), &clsid), 0);
    EXPECT_EQ(SaveImageToFile(*image, output, clsid), Status::Ok);
    return fileBytes(output);
}

// Three steps on a 120 x 90 picture: a rectangle by the exact method; a disc
// by the structure method with part of its source band excluded; and a
// rectangle near the top-left corner, whose band starts above and left of
// the picture as the program keeps it (grown by the margin, cut back at the
// right and bottom edges only).
std::vector<Step> threeSteps()
{
    const QRect rect(30, 20, 16, 12);
    const QRect corner(3, 2, 8, 6);
    const auto disc = [](int x, int y) { return (x - 80) * (x - 80) + (y - 50) * (y - 50) <= 90; };
    return {Step{"exact", 7, 10, rect.adjusted(-10, -10, 10, 10), rect, [rect](int x, int y) { return rect.contains(x, y); },
                 QRect(), {}},
            Step{"structure", 99, 20, QRect(60, 30, 40, 41), QRect(71, 41, 19, 19), disc, QRect(60, 30, 12, 41),
                 [](int x, int) { return x < 72; }},
            Step{"exact", 3, 10, corner.adjusted(-10, -10, 10, 10), corner,
                 [corner](int x, int y) { return corner.contains(x, y); }, QRect(), {}}};
}

struct ReplayCase
{
    const char* name;
    const char* inputName;
    const char* outputName;
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class RecipeReplay : public ::testing::TestWithParam<ReplayCase>
{
};

TEST_P(RecipeReplay, GivesTheBytesTheProgramSaves)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString input = dir.filePath(QString::fromLatin1(GetParam().inputName));
    ASSERT_TRUE(photo(120, 90, 0).save(input));
    const std::vector<Step> steps = threeSteps();
    const QString recipe = dir.filePath(QStringLiteral("edit.json"));
    ASSERT_TRUE(writeFile(recipe, recipeJson(QFileInfo(input).fileName(), fileBytes(input), 120, 90, steps)));

    const QString output = dir.filePath(QString::fromLatin1(GetParam().outputName));
    const ProgramRun run = runFill({input, QStringLiteral("-o"), output, QStringLiteral("--recipe"), recipe});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const int filled = 16 * 12 + 293 + 8 * 6;   // the rectangles, and the disc's 293 pixel centres
    EXPECT_EQ(run.out, QStringLiteral("velmora-fill: filled %1 pixels of %2; the result is in %3\n")
                           .arg(filled)
                           .arg(input, QFileInfo(output).absoluteFilePath()));
    const QByteArray expected =
        programSave(input, dir.filePath(QStringLiteral("program.") + QFileInfo(output).suffix()), steps);
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_TRUE(fileBytes(output) == expected);
    EXPECT_FALSE(fileBytes(output) == fileBytes(input));
}

INSTANTIATE_TEST_SUITE_P(Formats, RecipeReplay,
                         ::testing::Values(ReplayCase{"png", "slide.png", "out.png"},
                                           ReplayCase{"jpeg_keeps_its_blocks", "slide.jpg", "out.jpg"},
                                           ReplayCase{"tiff_to_bmp", "slide.tif", "out.bmp"}),
                         [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

TEST(RecipeDisc, HasThePixelsTheTestCounts)
{
    int count = 0;
    const Step disc = threeSteps()[1];
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x)
            if (disc.selected(x, y)) {
                ++count;
                EXPECT_TRUE(disc.selectionBounds.contains(x, y));
            }
    EXPECT_EQ(count, 293);
}

struct RefusedRecipe
{
    const char* name;
    int exitCode;
    const char* message;   // $R the recipe, $I the input, $O the other photo
    bool otherPhoto;       // replayed on another photo of the same size
    QStringList extra;
    std::function<QByteArray(const QByteArray&)> alter;   // of the recipe's text
};

void PrintTo(const RefusedRecipe& c, std::ostream* os) { *os << c.name; }

class RecipeRefused : public ::testing::TestWithParam<RefusedRecipe>
{
};

TEST_P(RecipeRefused, WithItsReasonAndNothingWritten)
{
    const RefusedRecipe& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString input = dir.filePath(QStringLiteral("slide.png"));
    const QString other = dir.filePath(QStringLiteral("other.png"));
    ASSERT_TRUE(photo(120, 90, 0).save(input));
    ASSERT_TRUE(photo(120, 90, 50).save(other));
    const QString recipe = dir.filePath(QStringLiteral("edit.json"));
    ASSERT_TRUE(writeFile(recipe, c.alter(recipeJson(QStringLiteral("slide.png"), fileBytes(input), 120, 90, threeSteps()))));
    const QString output = dir.filePath(QStringLiteral("out.png"));
    QStringList args = {c.otherPhoto ? other : input, QStringLiteral("-o"), output, QStringLiteral("--recipe"), recipe};
    args << c.extra;
    const ProgramRun run = runFill(args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    QString message = QString::fromUtf8(c.message);
    message.replace(QStringLiteral("$R"), recipe).replace(QStringLiteral("$I"), input).replace(QStringLiteral("$O"), other);
    message.replace(QStringLiteral("$N"), QString::number(fileBytes(recipe).size()));
    EXPECT_EQ(run.err.toStdString(), (QStringLiteral("velmora-fill: ") + message + QLatin1Char('\n')).toStdString());
    EXPECT_FALSE(QFile::exists(output));
}

QByteArray replaced(const QByteArray& text, const char* from, const char* to)
{
    QByteArray copy = text;
    return copy.replace(from, to);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RecipeRefused,
    ::testing::Values(
        RefusedRecipe{"another_photo", 1,
                      "$O is not the photo recipe $R was made from (slide.png): its SHA-256 differs; --recipe-any "
                      "applies the recipe to it all the same",
                      true, {}, [](const QByteArray& t) { return t; }},
        RefusedRecipe{"another_size", 1, "recipe $R is for a 120x91 picture, but $I is 120x90 (as shown): its masks do not fit",
                      false, {QStringLiteral("--recipe-any")},
                      [](const QByteArray& t) { return replaced(t, "\"height\": 90", "\"height\": 91"); }},
        RefusedRecipe{"newer_version", 2,
                      "recipe $R: written by a newer Velmora (recipe version 2; this velmora-fill reads version 1 and "
                      "older)",
                      false, {}, [](const QByteArray& t) { return replaced(t, "\"version\": 1", "\"version\": 2"); }},
        RefusedRecipe{"damaged_bits", 2, "recipe $R: damaged: step 1: the selection: its \"bits\" do not inflate to 24 bytes of rows",
                      false, {}, [](const QByteArray& t) {
                          const int at = t.indexOf("\"bits\": \"") + 9;
                          QByteArray copy = t;
                          return copy.replace(at, 8, "AAAAAAAA");
                      }},
        RefusedRecipe{"cut_short_before_its_steps", 2, "recipe $R: not JSON (unterminated object at byte $N)", false, {},
                      [](const QByteArray& t) { return t.left(t.indexOf("\"steps\"")); }},
        RefusedRecipe{"mask_outside_the_picture", 2,
                      "recipe $R: damaged: step 2: the selection: its \"bounds\" are not [x, y, w, h] inside the 120x90 "
                      "picture",
                      false, {}, [](const QByteArray& t) { return replaced(t, "71,\n", "110,\n"); }},
        RefusedRecipe{"not_a_recipe", 2, "recipe $R: not a Velmora recipe (its \"format\" is not \"velmora-recipe\")",
                      false, {}, [](const QByteArray&) { return QByteArray("{\"steps\": []}"); }},
        RefusedRecipe{"with_a_seed", 2,
                      "--seed cannot be given with --recipe: each step of the recipe has its own (see velmora-fill --help)",
                      false, {QStringLiteral("--seed"), QStringLiteral("3")}, [](const QByteArray& t) { return t; }}),
    [](const ::testing::TestParamInfo<RefusedRecipe>& info) { return std::string(info.param.name); });

// One recipe's selections on a folder of slides of its size, as with a date
// stamp in the same corner of each: every result is that slide's own replay.
TEST(RecipeOverAFolder, AppliesToEveryPhotoOfItsSizeWithRecipeAny)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString in = dir.filePath(QStringLiteral("slides"));
    ASSERT_TRUE(QDir().mkpath(in));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(photo(120, 90, 20 * i).save(in + QStringLiteral("/s%1.png").arg(i)));
    ASSERT_TRUE(photo(100, 90, 9).save(in + QStringLiteral("/wrong-size.png")));
    const std::vector<Step> steps = threeSteps();
    const QString recipe = dir.filePath(QStringLiteral("stamp.json"));
    ASSERT_TRUE(writeFile(recipe, recipeJson(QStringLiteral("s0.png"), fileBytes(in + QStringLiteral("/s0.png")), 120, 90, steps)));
    const QString out = dir.filePath(QStringLiteral("out"));
    const ProgramRun run = runFill({in, QStringLiteral("--out-dir"), out, QStringLiteral("--recipe"), recipe,
                                    QStringLiteral("--recipe-any")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, QStringLiteral("velmora-fill: recipe %1 is for a 120x90 picture, but %2/wrong-size.png is 100x90 (as "
                                      "shown): its masks do not fit\n")
                           .arg(recipe, in));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QString name = QStringLiteral("/s%1.png").arg(i);
        const QByteArray expected = programSave(in + name, dir.filePath(QStringLiteral("program%1.png").arg(i)), steps);
        EXPECT_TRUE(fileBytes(out + name) == expected);
    }
}

} // namespace
