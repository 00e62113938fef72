// velmora-fill works on the part of the image around the selection only.
// These tests run the same request the way the application does, with
// full-size masks over the whole image, and demand the very same pixels.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <QPoint>
#include <QTemporaryDir>

#include "CBitmap.h"
#include "CBitmapFillSurface.h"
#include "CFillEngine.h"
#include "CliTestSupport.h"
#include "SelectionMasks.h"

namespace {

// A textured picture: smooth bands with fine grain, so matches are not trivial.
QImage texturedImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The casts make the arithmetic unsigned, so large products wrap instead of
            // overflowing a signed int. At x = 1, y = 0 the hash is 2654435761 ^ 17, its bits 13
            // to 17 give a grain of 27, and the pixel becomes (30, 27, 82).
            const uint32_t h = (uint32_t(x) * 2654435761u) ^ (uint32_t(y) * 40503u + 17u);
            const int grain = int((h >> 13) & 31);
            image.setPixel(x, y, qRgb((x * 3 + grain) & 0xFF, (y * 2 + (x / 7) * 5 + grain) & 0xFF, (x + y + grain * 3) & 0xFF));
        }
    return image;
}

struct IdentityCase
{
    const char* name;
    std::vector<std::string> args;      // the selection as velmora-fill takes it
    std::vector<QPoint> polygon;        // the same selection as a polygon
    int margin;
    std::optional<SourceRectangle> sourceRect;
    int width = 300;
    int height = 220;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

// The application's way: masks of the image's size, the engine on the whole
// image. *attempts, when given, gets the attempts the job took.
QImage fillWholeImage(const QImage& original, const IdentityCase& c, uint32_t seed,
                      int32_t firstMargin = CFillEngine::kDefaultMargin, int32_t* attempts = nullptr)
{
    CBitmap image(original);
    CBitmap selection(original.width(), original.height(), PixelFormat8bppIndexed);
    CBitmap source(original.width(), original.height(), PixelFormat8bppIndexed);
    SourceRectangle used;
    BuildSelectionMasks(c.polygon, original.width(), original.height(), c.margin,
                        c.sourceRect ? &*c.sourceRect : nullptr, selection, source, &used);
    CBitmapFillSurface surface(&image, &selection, &source);
    CFillEngine engine;
    engine.SetFirstMargin(firstMargin);
    FillJobOptions options;
    options.seed = seed;
    int done = -2;
    EXPECT_EQ(engine.FillJobProc(&surface, nullptr, [&done](int r) { done = r; }, options), 0);
    EXPECT_EQ(done, 0);
    if (attempts != nullptr)
        *attempts = engine.LastJob().attempts;
    return image.ToImage().convertToFormat(QImage::Format_RGB32);
}

// The hole of one row along the top whose targets at its left end find their
// known neighbours only left of the box of targets and sources.
const IdentityCase kOneRow{"one_row_known_only_left_of_the_box",
                           {"--rect", "60,0,50,1", "--source-rect", "60,0,60,1"},
                           {QPoint(60, 0), QPoint(110, 0), QPoint(110, 1), QPoint(60, 1)},
                           0,
                           SourceRectangle{60, 0, 60, 1},
                           140,
                           1};

class CropIdentity : public ::testing::TestWithParam<IdentityCase>
{
};

TEST_P(CropIdentity, SamePixelsAsAFillOnTheWholeImage)
{
    const IdentityCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QImage original = texturedImage(c.width, c.height);
    const QString input = dir.filePath(QStringLiteral("in.png"));
    const QString output = dir.filePath(QStringLiteral("out.png"));
    ASSERT_TRUE(original.save(input));

    for (uint32_t seed : {1u, 77u}) {
        SCOPED_TRACE(seed);
        QStringList args = {input, QStringLiteral("-o"), output, QStringLiteral("--seed"), QString::number(seed),
                            QStringLiteral("--margin"), QString::number(c.margin), QStringLiteral("-q")};
        for (const std::string& a : c.args)
            args << QString::fromStdString(a);
        const ProgramRun run = runFill(args);
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QImage cropped = QImage(output).convertToFormat(QImage::Format_RGB32);
        const QImage whole = fillWholeImage(original, c, seed);
        ASSERT_NE(whole, original) << "the reference fill changed nothing";
        EXPECT_EQ(cropped, whole);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Selections, CropIdentity,
    ::testing::Values(
        IdentityCase{"rect_in_the_middle", {"--rect", "130,90,24,18"},
                     {QPoint(130, 90), QPoint(154, 90), QPoint(154, 108), QPoint(130, 108)}, 20, std::nullopt},
        IdentityCase{"thin_band", {"--rect", "60,60,30,20"},
                     {QPoint(60, 60), QPoint(90, 60), QPoint(90, 80), QPoint(60, 80)}, 2, std::nullopt},
        IdentityCase{"lasso_near_the_bottom_right", {"--lasso", "250,170 296,180 290,219 240,212"},
                     {QPoint(250, 170), QPoint(296, 180), QPoint(290, 219), QPoint(240, 212)}, 12, std::nullopt},
        IdentityCase{"lasso_at_the_top_left", {"--lasso", "0,0 30,4 12,26"},
                     {QPoint(0, 0), QPoint(30, 4), QPoint(12, 26)}, 50, std::nullopt},
        IdentityCase{"source_rect_far_away", {"--rect", "200,40,16,16", "--source-rect", "20,150,60,40"},
                     {QPoint(200, 40), QPoint(216, 40), QPoint(216, 56), QPoint(200, 56)}, 50,
                     SourceRectangle{20, 150, 60, 40}},
        // Reaches all 15 pixels a job can need beyond its box (see below).
        kOneRow),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

// The one-row case is as tight as a job gets: with a first margin of 14 it
// falls short and needs its rerun on the whole image, which must give what
// the engine's own first attempt gives. The crop keeps more than the 15
// pixels beyond the box that any job can read (see CFillRunner).
TEST(CropIdentityCases, OneRowNeedsTheFifteenPixelsBeyondItsBox)
{
    const QImage original = texturedImage(kOneRow.width, kOneRow.height);
    for (uint32_t seed : {1u, 77u}) {
        SCOPED_TRACE(seed);
        int32_t tight = 0;
        int32_t usual = 0;
        const QImage rerun = fillWholeImage(original, kOneRow, seed, 14, &tight);
        const QImage first = fillWholeImage(original, kOneRow, seed, CFillEngine::kDefaultMargin, &usual);
        EXPECT_EQ(tight, 2);
        EXPECT_EQ(usual, 1);
        EXPECT_EQ(rerun, first);
    }
}

} // namespace
