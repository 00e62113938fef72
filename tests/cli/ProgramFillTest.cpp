// velmora-fill doing its job: each kind of selection, the source band, the
// seed, every output format, the progress line, and the example images.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainterPath>
#include <QPolygonF>
#include <QProcess>
#include <QTemporaryDir>

#include "CliTestSupport.h"
#include "FillColours.h"

namespace {

// The selections below are written for this size. The mask at the bottom right, for example,
// starts at 52,43 and so takes the last 8 columns and 5 rows.
constexpr int kWidth = 60;
constexpr int kHeight = 48;

// Which pixels a request selects and which it allows as sources, worked out
// here independently of the program.
struct Expectation
{
    std::function<bool(int, int)> selected;
    QRect sourceRect;   // before clipping to the image
    // The structure method may also compose a colour of its own, where no
    // colour of the band lies within its snap.
    bool composes = false;
};

bool insideSourceBand(const Expectation& e, int x, int y)
{
    // The rectangle may reach past the image without harm, because the positions tested here are
    // those of real pixels. QRect(14, 10, 22, 20) holds columns 14 to 35 and rows 10 to 29.
    return e.sourceRect.contains(x, y) && !e.selected(x, y);
}

// Checks a result against the original: outside the selection every pixel
// keeps its colour; inside every pixel holds the original colour of a pixel
// of the source band (or, where it composes, a colour far from all of
// them). The unique colours tell where each one came from.
void expectFilledFrom(const QImage& original, const QImage& result, const Expectation& e)
{
    ASSERT_EQ(result.size(), original.size());
    std::vector<uint32_t> band;
    for (int y = 0; y < original.height(); ++y)
        for (int x = 0; x < original.width(); ++x)
            if (insideSourceBand(e, x, y))
                band.push_back(original.pixel(x, y) & 0xFFFFFFu);
    std::sort(band.begin(), band.end());
    int filled = 0;
    for (int y = 0; y < original.height(); ++y) {
        for (int x = 0; x < original.width(); ++x) {
            const QRgb now = result.pixel(x, y) | 0xFF000000u;
            if (!e.selected(x, y)) {
                ASSERT_EQ(now, original.pixel(x, y) | 0xFF000000u) << "outside pixel " << x << "," << y << " changed";
                continue;
            }
            ++filled;
            int sx = -1;
            int sy = -1;
            positionOfColour(now, &sx, &sy);
            if (sx < 0 && e.composes) {
                ASSERT_TRUE(fillcolours::TakenOrComposed(band, now & 0xFFFFFFu))
                    << "pixel " << x << "," << y << " holds a composed colour near a colour of the band";
                continue;
            }
            ASSERT_GE(sx, 0) << "pixel " << x << "," << y << " holds a colour the original does not have";
            ASSERT_TRUE(insideSourceBand(e, sx, sy))
                << "pixel " << x << "," << y << " was copied from " << sx << "," << sy << ", outside the source band";
        }
    }
    EXPECT_GT(filled, 0);
}

// Holds a selection twice, as arguments for the program and as a predicate for the check, so that
// the program's own masks are never the measure of its result.
struct SelectionCase
{
    const char* name;
    std::vector<std::string> selectionArgs;   // $MASK is replaced by the mask file
    std::function<bool(int, int)> selected;
    // Worked out by hand from the bounds of the selection: the rectangle 20,16,10,8 grown by 6 on
    // every side starts at 14,10 and measures 22 by 20.
    QRect sourceRect;                         // with the margin of 6
    bool writeMask;                           // a mask file of `selected` is made
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

// Pixel centres inside the polygon, even-odd; the polygons below have no edge
// through a pixel centre, so the boundary convention plays no part.
std::function<bool(int, int)> insidePolygon(QPolygonF polygon)
{
    // The polygon is captured by copy because the parameter is gone once this function returns.
    // Pixel 20,14 is tested at the point 20.5,14.5.
    return [polygon](int x, int y) { return polygon.containsPoint(QPointF(x + 0.5, y + 0.5), Qt::OddEvenFill); };
}

// The strict comparison with 49 gives offsets of at most 6, so the disc spans columns 38 to 50 and
// rows 24 to 36. With the lone pixel at 10,40 the common bounds are columns 10 to 50 and rows 24
// to 40, the 41 by 17 used in the case below.
bool inDisc(int x, int y) { return (x - 44) * (x - 44) + (y - 30) * (y - 30) < 49 || (x == 10 && y == 40); }

const std::vector<SelectionCase>& selectionCases()
{
    // Built on the first call and kept, so the returned reference stays valid. The case at the top
    // left keeps the negative part of its band while the one at the bottom right is already cut at
    // the image's edge; the check accepts both.
    static const std::vector<SelectionCase> cases = {
        {"rect", {"--rect", "20,16,10,8"}, [](int x, int y) { return x >= 20 && x < 30 && y >= 16 && y < 24; },
         QRect(14, 10, 22, 20), false},
        {"rect_at_top_left_corner", {"--rect", "0,0,7,5"}, [](int x, int y) { return x < 7 && y < 5; },
         QRect(-6, -6, 19, 17), false},
        {"lasso", {"--lasso", "20,14 36,14 40,22 32,26 20,26"},
         insidePolygon(QPolygonF({QPointF(20, 14), QPointF(36, 14), QPointF(40, 22), QPointF(32, 26),
                                  QPointF(20, 26)})),
         QRect(14, 8, 32, 24), false},
        // Two separate areas: a disc and a lone pixel far from it; the band is
        // their common bounds grown by the margin.
        {"mask", {"--mask", "$MASK"}, inDisc, QRect(10 - 6, 24 - 6, 41 + 12, 17 + 12), true},
        {"mask_at_bottom_right", {"--mask", "$MASK"}, [](int x, int y) { return x >= 52 && y >= 43; },
         QRect(46, 37, 14, 11), true},
    };
    return cases;
}

class ProgramFill : public ::testing::TestWithParam<SelectionCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_original = uniqueColourImage(kWidth, kHeight);
        // PNG keeps the pixels exactly, which the lookup by colour relies on.
        ASSERT_TRUE(m_original.save(path("in.png")));
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString path(const char* name) const { return path(QString::fromUtf8(name)); }

    // Also writes mask.png when the case needs one, so the arguments are ready to run. Calling it
    // again for the same case writes the same mask again.
    QStringList argsFor(const SelectionCase& c, const QString& output, const char* seed)
    {
        if (c.writeMask) {
            QImage mask(kWidth, kHeight, QImage::Format_RGB32);
            // The blue value 1 + (x * 7) % 255 lies between 1 and 255, so no selected pixel turns
            // out black. Column 0 gives the faintest, 1, and column 52 gives 110.
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x)
                    // Any colour but black selects, even a faint one.
                    mask.setPixel(x, y, c.selected(x, y) ? qRgb(0, 0, 1 + (x * 7) % 255) : qRgb(0, 0, 0));
            // A function that returns a value cannot use the fatal ASSERT macros, so a failed save
            // is recorded and the run goes on.
            EXPECT_TRUE(mask.save(path("mask.png")));
        }
        // The margin of 6 belongs to the source rectangles in the case table; changing one means
        // working out the other again.
        QStringList args = {path("in.png"), QStringLiteral("-o"), output, QStringLiteral("--margin"),
                            QStringLiteral("6"), QStringLiteral("--seed"), QString::fromUtf8(seed)};
        for (const std::string& a : c.selectionArgs)
            args << QString::fromStdString(a).replace(QStringLiteral("$MASK"), path("mask.png"));
        return args;
    }

    QTemporaryDir m_dir;
    QImage m_original;
};

TEST_P(ProgramFill, FillsOnlyTheSelectionFromTheBand)
{
    const SelectionCase& c = GetParam();
    const QString output = path("out.png");
    const ProgramRun run = runFill(argsFor(c, output, "7"));
    ASSERT_FALSE(run.crashed);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << "no progress bar off a terminal: " << run.err.toStdString();
    // Standard output must hold a single line, and it gives the absolute path of the result even
    // if the argument was relative.
    EXPECT_EQ(run.out.count(QLatin1Char('\n')), 1);
    EXPECT_TRUE(run.out.contains(QFileInfo(output).absoluteFilePath())) << run.out.toStdString();

    QImage result(output);
    ASSERT_FALSE(result.isNull());
    expectFilledFrom(m_original, result, Expectation{c.selected, c.sourceRect});
}

TEST_P(ProgramFill, SameSeedSameBytesOtherSeedOtherResult)
{
    const SelectionCase& c = GetParam();
    ASSERT_EQ(runFill(argsFor(c, path("a.png"), "11")).exitCode, 0);
    // The same request under another name, so equal bytes mean that neither the run nor the
    // output's name leaves a trace in the file.
    ASSERT_EQ(runFill(argsFor(c, path("b.png"), "11")).exitCode, 0);
    ASSERT_EQ(runFill(argsFor(c, path("c.png"), "12")).exitCode, 0);
    const QByteArray a = fileBytes(path("a.png"));
    // Two files that could not be read might both give empty bytes and compare as equal.
    ASSERT_FALSE(a.isEmpty());
    EXPECT_EQ(a, fileBytes(path("b.png")));
    // Compares the decoded pictures, so a difference in how the file was encoded would not be
    // enough; the other seed has to change pixels.
    EXPECT_NE(QImage(path("a.png")), QImage(path("c.png")));
}

INSTANTIATE_TEST_SUITE_P(Selections, ProgramFill, ::testing::ValuesIn(selectionCases()),
                         [](const ::testing::TestParamInfo<SelectionCase>& info) {
                             return std::string(info.param.name);
                         });

// The plain fixture for tests that choose their own arguments. It also serves as the base of the
// output format tests, which add a parameter to it.
class ProgramFillOptions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_original = uniqueColourImage(kWidth, kHeight);
        ASSERT_TRUE(m_original.save(path("in.png")));
    }
    QString path(const char* name) const { return m_dir.filePath(QString::fromUtf8(name)); }

    QTemporaryDir m_dir;
    QImage m_original;
};

TEST_F(ProgramFillOptions, MarginSetsTheWidthOfTheBand)
{
    const auto selected = [](int x, int y) { return x >= 24 && x < 34 && y >= 18 && y < 28; };
    // The widest band still fits: with 15 it starts at 9,3 and is 40 by 40, so it ends before
    // column 60 and row 48. With 1 it is a ring one pixel wide, and a copy from further out would
    // be caught.
    for (int margin : {1, 3, 15}) {
        const ProgramRun run = runFill({path("in.png"), QStringLiteral("-o"), path("out.png"), QStringLiteral("--rect"),
                                        QStringLiteral("24,18,10,10"), QStringLiteral("--margin"),
                                        QString::number(margin), QStringLiteral("--seed"), QStringLiteral("5")});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        SCOPED_TRACE(margin);
        expectFilledFrom(m_original, QImage(path("out.png")),
                         Expectation{selected, QRect(24 - margin, 18 - margin, 10 + 2 * margin, 10 + 2 * margin)});
    }
}

TEST_F(ProgramFillOptions, StructureMethodTakesOnlyFromTheBandOrTheSourceRect)
{
    // Wide enough for whole 11 x 11 patches of sources, so the patch method runs.
    const auto selected = [](int x, int y) { return x >= 22 && x < 36 && y >= 16 && y < 30; };
    const struct
    {
        QStringList args;
        QRect sources;
    } cases[] = {
        {{QStringLiteral("--margin"), QStringLiteral("12")}, QRect(22 - 12, 16 - 12, 14 + 24, 14 + 24)},
        {{QStringLiteral("--source-rect"), QStringLiteral("36,0,24,20")}, QRect(36, 0, 24, 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        QStringList args = {path("in.png"), QStringLiteral("-o"), path("out.png"), QStringLiteral("--rect"),
                            QStringLiteral("22,16,14,14"), QStringLiteral("--method"), QStringLiteral("structure"),
                            QStringLiteral("--seed"), QStringLiteral("3")};
        args << c.args;
        const ProgramRun run = runFill(args);
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        expectFilledFrom(m_original, QImage(path("out.png")), Expectation{selected, c.sources, true});
    }
    // And it is another method than the default one.
    ASSERT_EQ(runFill({path("in.png"), QStringLiteral("-o"), path("exact.png"), QStringLiteral("--rect"),
                       QStringLiteral("22,16,14,14"), QStringLiteral("--margin"), QStringLiteral("12"),
                       QStringLiteral("--seed"), QStringLiteral("3")}).exitCode, 0);
    ASSERT_EQ(runFill({path("in.png"), QStringLiteral("-o"), path("structure.png"), QStringLiteral("--rect"),
                       QStringLiteral("22,16,14,14"), QStringLiteral("--margin"), QStringLiteral("12"),
                       QStringLiteral("--seed"), QStringLiteral("3"), QStringLiteral("--method=structure")}).exitCode, 0);
    EXPECT_NE(QImage(path("exact.png")), QImage(path("structure.png")));
}

TEST_F(ProgramFillOptions, ExcludedPixelsAreNeverCopiedFrom)
{
    // The band's left half excluded (grey, with alpha: anything but black).
    QImage exclusion(kWidth, kHeight, QImage::Format_ARGB32);
    exclusion.fill(qRgba(0, 0, 0, 255));
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < 29; ++x)
            exclusion.setPixel(x, y, qRgba(40, 40, 40, 10));
    ASSERT_TRUE(exclusion.save(path("exclude.png")));
    const auto selected = [](int x, int y) { return x >= 24 && x < 34 && y >= 18 && y < 28; };
    for (const char* method : {"exact", "structure"}) {
        SCOPED_TRACE(method);
        const ProgramRun run = runFill({path("in.png"), QStringLiteral("-o"), path("out.png"), QStringLiteral("--rect"),
                                        QStringLiteral("24,18,10,10"), QStringLiteral("--margin"), QStringLiteral("12"),
                                        QStringLiteral("--exclude"), path("exclude.png"), QStringLiteral("--method"),
                                        QString::fromLatin1(method), QStringLiteral("--seed"), QStringLiteral("5")});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        // Every filled pixel came from the band right of column 29.
        expectFilledFrom(m_original, QImage(path("out.png")),
                         Expectation{selected, QRect(29, 6, 17, 34), std::strcmp(method, "structure") == 0});
    }
    // Everything excluded: nothing to take from, said so, nothing written.
    exclusion.fill(qRgba(255, 255, 255, 255));
    ASSERT_TRUE(exclusion.save(path("all.png")));
    ProgramRun run = runFill({path("in.png"), QStringLiteral("-o"), path("none.png"), QStringLiteral("--rect"),
                              QStringLiteral("24,18,10,10"), QStringLiteral("--exclude"), path("all.png")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("may serve as a source"))) << run.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("none.png")));
    // Of another size: refused with both sizes.
    ASSERT_TRUE(exclusion.copy(0, 0, 20, 10).save(path("small.png")));
    run = runFill({path("in.png"), QStringLiteral("-o"), path("none.png"), QStringLiteral("--rect"),
                   QStringLiteral("24,18,10,10"), QStringLiteral("--exclude"), path("small.png")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("20x10")) && run.err.contains(QStringLiteral("60x48")))
        << run.err.toStdString();
}

// Any number of threads gives the bytes of one.
TEST_F(ProgramFillOptions, ThreadCountChangesNothingInTheResult)
{
    QByteArray first;
    // The run with one thread comes first and becomes the reference for 2 and 16. All three use
    // the same seed, without which a difference would prove nothing about threads.
    for (const char* threads : {"1", "2", "16"}) {
        SCOPED_TRACE(threads);
        const ProgramRun run = runFill({path("in.png"), QStringLiteral("-o"), path("out.png"), QStringLiteral("--rect"),
                                        QStringLiteral("12,10,30,24"), QStringLiteral("--seed"), QStringLiteral("21"),
                                        QStringLiteral("--threads"), QString::fromUtf8(threads)});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QByteArray bytes = fileBytes(path("out.png"));
        ASSERT_FALSE(bytes.isEmpty());
        // In the first round the bytes are compared with themselves; the comparison starts to
        // count from the second.
        if (first.isEmpty())
            first = bytes;
        EXPECT_EQ(bytes, first);
    }
    EXPECT_NE(QImage(path("out.png")), m_original);
}

TEST_F(ProgramFillOptions, SourceRectReplacesTheBand)
{
    // The sources lie in a corner away from the selection; with the default
    // margin the band would be elsewhere entirely.
    const ProgramRun run = runFill({path("in.png"), QStringLiteral("-o"), path("out.png"), QStringLiteral("--rect"),
                                    QStringLiteral("40,30,8,8"), QStringLiteral("--source-rect"),
                                    QStringLiteral("2,3,12,10"), QStringLiteral("--seed"), QStringLiteral("9")});
    // The expected rectangle holds columns 2 to 13 and rows 3 to 12, the same area the argument
    // 2,3,12,10 names.
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    expectFilledFrom(m_original, QImage(path("out.png")),
                     Expectation{[](int x, int y) { return x >= 40 && x < 48 && y >= 30 && y < 38; },
                                 QRect(2, 3, 12, 10)});
}

TEST_F(ProgramFillOptions, QuietPrintsNothingAndInputOnlyReplacedWhenNamed)
{
    // Read before the first run, as it is the measure for the input staying untouched when another
    // output is named.
    const QByteArray before = fileBytes(path("in.png"));
    const ProgramRun toOther = runFill({path("in.png"), QStringLiteral("-o"), path("out.png"), QStringLiteral("--rect"),
                                        QStringLiteral("10,10,5,5"), QStringLiteral("--quiet")});
    ASSERT_EQ(toOther.exitCode, 0) << toOther.err.toStdString();
    EXPECT_TRUE(toOther.out.isEmpty());
    EXPECT_TRUE(toOther.err.isEmpty());
    EXPECT_EQ(fileBytes(path("in.png")), before);

    const ProgramRun inPlace = runFill({path("in.png"), QStringLiteral("-o"), path("in.png"), QStringLiteral("--rect"),
                                        QStringLiteral("10,10,5,5"), QStringLiteral("-q"), QStringLiteral("--seed"),
                                        QStringLiteral("1")});
    ASSERT_EQ(inPlace.exitCode, 0) << inPlace.err.toStdString();
    // The selection starts at 10,10 and the band 50 before it, at -40. Its far edges are the
    // image's own, -40 + 100 = 60 and -40 + 88 = 48, so every pixel outside the selection may be a
    // source.
    expectFilledFrom(m_original, QImage(path("in.png")),
                     Expectation{[](int x, int y) { return x >= 10 && x < 15 && y >= 10 && y < 15; },
                                 QRect(-40, -40, 100, 88)});
    // After a run over its own input the folder holds the two named files, listed in order of
    // name.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), (QStringList{QStringLiteral("in.png"),
                                                                       QStringLiteral("out.png")}));
}

TEST_F(ProgramFillOptions, HelpAndVersion)
{
    const ProgramRun version = runFill({QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0);
    // Compares the whole text including the newline, so a new version number has to be entered
    // here too.
    EXPECT_EQ(version.out, QStringLiteral("velmora-fill 1.0.0.2\n"));
    const ProgramRun help = runFill({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: velmora-fill INPUT -o OUTPUT"))) << help.out.toStdString();
    EXPECT_TRUE(help.err.isEmpty());
}

// Every format the output's extension can pick. Lossless ones must hold the
// very pixels of the PNG result; the others the right size and a close image.
struct FormatCase
{
    // With its leading dot, as it is appended to out to make the file name.
    const char* extension;
    // TIFF has two valid openings, one for each byte order, so a single expected head would not
    // do.
    std::vector<QByteArray> heads;   // the file starts with one of these
    bool lossless;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.extension; }

// Takes the folder and the input from the options fixture. The parameter comes through
// WithParamInterface because TestWithParam would bring in the Test base class a second time.
class ProgramOutputFormat : public ProgramFillOptions, public ::testing::WithParamInterface<FormatCase>
{
};

TEST_P(ProgramOutputFormat, WritesTheFormatOfTheExtension)
{
    const FormatCase& c = GetParam();
    const QStringList common = {QStringLiteral("--rect"), QStringLiteral("20,16,10,8"), QStringLiteral("--seed"),
                                QStringLiteral("4"), QStringLiteral("-q")};
    // Made with the same selection and seed, so what differs between the two files is the format
    // they were written in.
    ASSERT_EQ(runFill(QStringList{path("in.png"), QStringLiteral("-o"), path("reference.png")} + common).exitCode, 0);
    const QString output = m_dir.filePath(QStringLiteral("out") + QString::fromUtf8(c.extension));
    const ProgramRun run = runFill(QStringList{path("in.png"), QStringLiteral("-o"), output} + common);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    const QByteArray bytes = fileBytes(output);
    EXPECT_TRUE(std::any_of(c.heads.begin(), c.heads.end(),
                            [&](const QByteArray& head) { return bytes.startsWith(head); }))
        << bytes.left(8).toHex().toStdString();
    const QImage reference = QImage(path("reference.png")).convertToFormat(QImage::Format_RGB32);
    // .dib and .rle are not names the readers know: decide by content.
    QImageReader reader(output);
    // Must be set before read(), since the reader would otherwise go by the file's name.
    reader.setDecideFormatFromContent(true);
    const QImage written = reader.read().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(written.size(), reference.size());
    if (c.lossless) {
        EXPECT_EQ(written, reference);
        return;
    }
    // The mean difference per channel over red and green. For 60 by 48 pixels the sum is divided
    // by 5760, so it has to stay below 69120 to meet the limit of 12.
    double difference = 0;
    for (int y = 0; y < reference.height(); ++y)
        for (int x = 0; x < reference.width(); ++x)
            difference += std::abs(qRed(written.pixel(x, y)) - qRed(reference.pixel(x, y)))
                          + std::abs(qGreen(written.pixel(x, y)) - qGreen(reference.pixel(x, y)));
    EXPECT_LT(difference / (2.0 * reference.width() * reference.height()), 12.0);
}

// The lengths are given because the TIFF heads contain a zero byte, at which a plain C string
// would end: MM would then be all that is compared.
INSTANTIATE_TEST_SUITE_P(Formats, ProgramOutputFormat,
                         ::testing::Values(FormatCase{".png", {QByteArray("\x89PNG", 4)}, true},
                                           FormatCase{".PNG", {QByteArray("\x89PNG", 4)}, true},
                                           FormatCase{".bmp", {QByteArray("BM")}, true},
                                           FormatCase{".dib", {QByteArray("BM")}, true},
                                           FormatCase{".rle", {QByteArray("BM")}, true},
                                           FormatCase{".tif", {QByteArray("II*\0", 4), QByteArray("MM\0*", 4)}, true},
                                           FormatCase{".tiff", {QByteArray("II*\0", 4), QByteArray("MM\0*", 4)}, true},
                                           FormatCase{".jpg", {QByteArray("\xFF\xD8\xFF", 3)}, false},
                                           FormatCase{".jpeg", {QByteArray("\xFF\xD8\xFF", 3)}, false},
                                           FormatCase{".gif", {QByteArray("GIF8")}, false}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             // Skips the dot, which GoogleTest does not accept in a test name.
                             std::string name = info.param.extension + 1;
                             // Otherwise the names of two cases would differ in nothing but upper
                             // and lower case.
                             if (name == "PNG")
                                 name = "png_upper_case";
                             return name;
                         });

// A BMP filled into a BMP keeps its rows as stored and has the rows the fill
// cannot reach written while it runs: the same picture as the fill of the
// same file into a PNG, in the file Qt's own writer makes of that picture.
TEST_F(ProgramFillOptions, BmpToBmpIsThePictureOfAnyOtherResult)
{
    // Tall enough that rows above and below the fill's reach remain; an odd
    // width pads every row.
    ASSERT_TRUE(uniqueColourImage(61, 220).save(path("tall.bmp"), "BMP"));
    // The selection covers rows 100 to 108 and the margin of 5 widens that to 95 to 113, so most
    // of the 220 rows lie outside the fill's band under both methods.
    for (const char* method : {"exact", "structure"}) {
        SCOPED_TRACE(method);
        const QStringList common = {QStringLiteral("--rect"), QStringLiteral("20,100,12,9"), QStringLiteral("--margin"),
                                    QStringLiteral("5"), QStringLiteral("--method"), QString::fromLatin1(method),
                                    QStringLiteral("--seed"), QStringLiteral("6"), QStringLiteral("-q")};
        // The same request with a PNG output gives the picture that the BMP result is measured
        // against.
        ASSERT_EQ(runFill(QStringList{path("tall.bmp"), QStringLiteral("-o"), path("out.png")} + common).exitCode, 0);
        const ProgramRun run = runFill(QStringList{path("tall.bmp"), QStringLiteral("-o"), path("out.bmp")} + common);
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

        const QImage bmp(path("out.bmp"));
        const QImage png(path("out.png"));
        ASSERT_FALSE(bmp.isNull());
        EXPECT_EQ(bmp.convertToFormat(QImage::Format_RGB32), png.convertToFormat(QImage::Format_RGB32));
        // Shows that the fill changed the picture; a plain copy of the input to both outputs would
        // pass the comparison above.
        EXPECT_NE(bmp.convertToFormat(QImage::Format_RGB32), QImage(path("tall.bmp")).convertToFormat(QImage::Format_RGB32));
        // Saving the decoded result again gives the file Qt would write for it, so the byte
        // comparison also covers the header and the padding of the rows, which a comparison of
        // pixels cannot see.
        ASSERT_TRUE(bmp.save(path("again.bmp"), "BMP"));
        EXPECT_TRUE(fileBytes(path("out.bmp")) == fileBytes(path("again.bmp")));
    }
}

TEST_F(ProgramFillOptions, TiffFilesStartWithATiffHeader)
{
    ASSERT_EQ(runFill({path("in.png"), QStringLiteral("-o"), path("out.tif"), QStringLiteral("--rect"),
                       QStringLiteral("3,3,4,4"), QStringLiteral("-q")})
                  .exitCode,
              0);
    // The first four bytes hold the byte order mark and the number 42 in that order, so a file of
    // another format under a .tif name is found out.
    const QByteArray head = fileBytes(path("out.tif")).left(4);
    EXPECT_TRUE(head == QByteArray("II*\0", 4) || head == QByteArray("MM\0*", 4)) << head.toHex().toStdString();
}

TEST_F(ProgramFillOptions, ProgressBarOnlyOnATerminal)
{
    int exitCode = -1;
    // The captured bytes are expected to hold both the progress text and the closing message of a
    // normal run.
    const QByteArray terminal = runFillOnTerminal({path("in.png"), QStringLiteral("-o"), path("out.png"),
                                                   QStringLiteral("--rect"), QStringLiteral("20,16,10,8")},
                                                  &exitCode);
    EXPECT_EQ(exitCode, 0) << terminal.toStdString();
    // These literals are compared as bytes, so this source file has to keep the encoding in which
    // the program prints them.
    EXPECT_TRUE(terminal.contains("准备中...")) << terminal.toStdString();
    EXPECT_TRUE(terminal.contains("重建中 [")) << terminal.toStdString();
    EXPECT_TRUE(terminal.contains("%")) << terminal.toStdString();
    EXPECT_TRUE(terminal.contains("the result is in")) << terminal.toStdString();

    // The same request with --quiet must leave the terminal empty, closing message included.
    const QByteArray quiet = runFillOnTerminal({path("in.png"), QStringLiteral("-o"), path("out.png"),
                                                QStringLiteral("--rect"), QStringLiteral("20,16,10,8"),
                                                QStringLiteral("--quiet")},
                                               &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(quiet.isEmpty()) << quiet.toStdString();
}

// Ctrl-C during the fill stops it: exit status 130, one line, and neither
// the output nor a temporary file beside it, also for a BMP result whose
// rows are being written while the fill runs.
class ProgramInterrupt : public ::testing::TestWithParam<const char*>
{
};

TEST_P(ProgramInterrupt, CtrlCDuringTheFillWritesNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString output = dir.filePath(QString::fromLatin1(GetParam()));
    int exitCode = -1;
    const QByteArray terminal = runFillOnTerminal(
        {QStringLiteral(VELMORA_EXAMPLES_DIR "/scene.png"), QStringLiteral("-o"), output, QStringLiteral("--rect"),
         QStringLiteral("100,100,700,500")},
        &exitCode, QRegularExpression(QStringLiteral("重建中")));
    EXPECT_EQ(exitCode, 130) << terminal.toStdString();
    EXPECT_TRUE(terminal.contains("velmora-fill: interrupted; nothing was written")) << terminal.toStdString();
    EXPECT_FALSE(terminal.contains("the result is in"));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Results, ProgramInterrupt, ::testing::Values("out.png", "out.bmp"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Drops the four characters of out. so that the tests are called png
                             // and bmp; a dot is not allowed in a test name.
                             return std::string(info.param).substr(4);
                         });

// The committed example images are what the generator draws.
TEST(ExampleImages, GeneratorReproducesTheCommittedFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess generator;
    generator.start(QStringLiteral(VELMORA_MAKE_EXAMPLES), {dir.path()});
    // Waits at most two minutes. The call also returns false if the generator could not be
    // started, so the exit code below is read from a process that really ran.
    ASSERT_TRUE(generator.waitForFinished(120000));
    ASSERT_EQ(generator.exitCode(), 0) << generator.readAllStandardError().toStdString();
    const QDir committed(QStringLiteral(VELMORA_EXAMPLES_DIR));
    for (const char* name : {"scene", "scene-small"}) {
        SCOPED_TRACE(name);
        const QString png = QString::fromUtf8(name) + QStringLiteral(".png");
        const QString lasso = QString::fromUtf8(name) + QStringLiteral(".lasso");
        const QImage drawn(dir.filePath(png));
        const QImage kept(committed.filePath(png));
        // Checking the committed image is enough: if the drawn one is missing, the comparison
        // below fails against a real picture.
        ASSERT_FALSE(kept.isNull());
        // Compares pixels and not file bytes, as the same picture can be compressed in different
        // ways. The lasso files are plain data and are compared byte by byte.
        EXPECT_EQ(drawn.convertToFormat(QImage::Format_RGB32), kept.convertToFormat(QImage::Format_RGB32));
        const QByteArray keptLasso = fileBytes(committed.filePath(lasso));
        ASSERT_FALSE(keptLasso.isEmpty()) << "missing or empty: " << committed.filePath(lasso).toStdString();
        EXPECT_EQ(fileBytes(dir.filePath(lasso)), keptLasso);
    }
    // The interrupt test selects up to column 800 and row 600 of this image, so it needs at least
    // that size.
    EXPECT_EQ(QImage(committed.filePath(QStringLiteral("scene.png"))).size(), QSize(1024, 768));
}

// The example's red ball disappears: inside the lasso no strongly red pixel
// is left, and every filled colour is one the band around it had.
TEST(ExampleImages, LassoFileRemovesTheBall)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir examples(QStringLiteral(VELMORA_EXAMPLES_DIR));
    const QString output = dir.filePath(QStringLiteral("filled.png"));
    const ProgramRun run = runFill({examples.filePath(QStringLiteral("scene-small.png")), QStringLiteral("-o"), output,
                                    QStringLiteral("--lasso-file"), examples.filePath(QStringLiteral("scene-small.lasso")),
                                    QStringLiteral("--seed"), QStringLiteral("1")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    const QImage before = QImage(examples.filePath(QStringLiteral("scene-small.png"))).convertToFormat(QImage::Format_RGB32);
    const QImage after = QImage(output).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(after.size(), before.size());
    // Red has to be bright and more than twice the green: (200, 60, 40) counts, (200, 120, 40)
    // does not, and neither does any grey.
    const auto isRed = [](QRgb c) { return qRed(c) > 120 && qRed(c) > 2 * qGreen(c); };
    int redBefore = 0;
    int redAfter = 0;
    int changed = 0;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x) {
            // A true comparison adds 1. The counts run over the whole image, so the rest of the
            // scene must hold no pixel that passes as red either.
            redBefore += isRed(before.pixel(x, y));
            redAfter += isRed(after.pixel(x, y));
            changed += before.pixel(x, y) != after.pixel(x, y);
        }
    // A lower bound on the red before the fill proves that the ball was there; without it, no red
    // afterwards would mean nothing.
    EXPECT_GT(redBefore, 300);
    EXPECT_EQ(redAfter, 0);
    // The ball's pixels must really have been replaced, so a similar number of changes is asked
    // for.
    EXPECT_GT(changed, 300);
}

// Real photographs, colour and 8-bit grey: outside the rectangle nothing
// changes, inside every value is one the band held.
struct PhotoCase
{
    const char* file;
    QRect selection;
};

void PrintTo(const PhotoCase& c, std::ostream* os) { *os << c.file; }

class ProgramOnPhoto : public ::testing::TestWithParam<PhotoCase>
{
};

TEST_P(ProgramOnPhoto, FillsFromTheBandOfThePhoto)
{
    const PhotoCase& c = GetParam();
    // The folder's path is set when the tests are built. The photographs may be absent, in which
    // case the test is skipped and does not fail.
    const QString photo = QDir(QStringLiteral(VELMORA_PHOTOS_DIR)).filePath(QString::fromUtf8(c.file));
    if (!QFileInfo::exists(photo))
        GTEST_SKIP() << "photographs folder absent: " << photo.toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString output = dir.filePath(QStringLiteral("out.png"));
    const QRect& s = c.selection;
    const ProgramRun run = runFill({photo, QStringLiteral("-o"), output, QStringLiteral("--rect"),
                                    QStringLiteral("%1,%2,%3,%4").arg(s.x()).arg(s.y()).arg(s.width()).arg(s.height()),
                                    QStringLiteral("--seed"), QStringLiteral("2")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << "decoder remarks are not shown: " << run.err.toStdString();

    // Turning both pictures into RGB32 lets a grey photograph be compared in the same way as a
    // colour one.
    const QImage before = QImage(photo).convertToFormat(QImage::Format_RGB32);
    const QImage after = QImage(output).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(after.size(), before.size());
    // Allows 50 pixels on every side, matching a run without --margin. Cutting the band at the
    // image's edge keeps pixel() from being asked for positions outside it.
    const QRect band = s.adjusted(-50, -50, 50, 50).intersected(before.rect());
    // Colours repeat in a photograph, so a filled pixel cannot be traced to one place as in the
    // tests above. The set proves that its colour occurs in the band, not which pixel it came
    // from.
    std::set<QRgb> bandColours;
    // bottom() and right() are the last row and column inside a QRect, hence the comparison with
    // <=.
    for (int y = band.top(); y <= band.bottom(); ++y)
        for (int x = band.left(); x <= band.right(); ++x)
            if (!s.contains(x, y))
                bandColours.insert(before.pixel(x, y));
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x) {
            if (s.contains(x, y))
                ASSERT_EQ(bandColours.count(after.pixel(x, y)), 1u) << "pixel " << x << "," << y;
            else
                ASSERT_EQ(after.pixel(x, y), before.pixel(x, y)) << "pixel " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Photos, ProgramOnPhoto,
                         ::testing::Values(PhotoCase{"cat.png", QRect(200, 120, 40, 30)},
                                           PhotoCase{"grass.png", QRect(240, 250, 30, 24)}),
                         [](const ::testing::TestParamInfo<PhotoCase>& info) {
                             // Cuts the name at the dot, so cat.png gives the test name cat.
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

} // namespace
