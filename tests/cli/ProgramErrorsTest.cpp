// velmora-fill refusing bad requests: the exit code, one clear line naming
// the file, no output written, nothing left behind, the input untouched.
#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include "CBitmap.h"
#include "CliTestSupport.h"
#include "ImageCodecs.h"

namespace {

// One refused request. The strings in args and names go through expand() in the test, so a case
// can name files in a folder whose path is not known until it runs.
struct ErrorCase
{
    const char* name;
    std::vector<std::string> args;   // $IN, $OUT and $DIR/ are replaced
    int exitCode;
    const char* message;             // must appear in the line
    const char* names;               // this argument ($IN, ...) must appear too, or ""
};

// GoogleTest finds this overload by the argument's type and prints the case's name in reports.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a new fixture for every case, so each request meets its own folder with the
// same starting files, and what one case leaves there cannot reach the next.
class ProgramErrors : public ::testing::TestWithParam<ErrorCase>
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no case is judged on a
        // half-prepared folder.
        ASSERT_TRUE(m_dir.isValid());
        // The size is part of the cases: 30,5,11,4 reaches column 41 and is refused because the
        // image is 40 wide, and one expected message quotes 40x30. Changing it means going through
        // the Failure list again.
        ASSERT_TRUE(uniqueColourImage(40, 30).save(path("in.png")));
        ASSERT_TRUE(writeFile(path("text.png"), "this is no image\n"));
        // The expected message for this mask quotes its size, 20x15.
        ASSERT_TRUE(uniqueColourImage(20, 15).save(path("small-mask.png")));
        QImage black(40, 30, QImage::Format_RGB32);
        // A new QImage has undefined pixels, so the fill is what makes this a mask that selects
        // nothing.
        black.fill(Qt::black);
        ASSERT_TRUE(black.save(path("black-mask.png")));
        // The comment line and the good points come before the bad one, so the reader has to get
        // past them before it meets 9;9, the text the case looks for in the message.
        ASSERT_TRUE(writeFile(path("bad.lasso"), "# outline\n1,1 9,1\n9;9 1,9\n"));
        // A folder with an image extension: as an output it gets past the check of the extension
        // and is refused for being a folder. Another case uses it as a parent, where the dot in
        // the folder's name must not pass for the extension of the file.
        ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("folder.png")));
        // Stands for a result of an earlier run. Its content need not be an image, since the test
        // compares bytes.
        ASSERT_TRUE(writeFile(path("earlier.png"), "an earlier result\n"));
        // The snapshot comes last, because a file made after it would look like something the
        // program left behind. Hidden entries are included so that a temporary file with a leading
        // dot is noticed as well.
        m_before = QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        // Filled in the order of m_before, so the same index in both lists means the same entry.
        for (const QString& name : m_before)
            m_bytes << fileBytes(m_dir.filePath(name));
    }

    QString path(const char* name) const { return m_dir.filePath(QString::fromUtf8(name)); }

    // Replaces the placeholders wherever they stand in the argument: $DIR/bad.lasso becomes the
    // path of bad.lasso in this case's folder. Text without a placeholder, such as 1,1,4,4, comes
    // back as it is.
    QString expand(const std::string& arg) const
    {
        QString a = QString::fromStdString(arg);
        a.replace(QStringLiteral("$IN"), path("in.png"));
        a.replace(QStringLiteral("$OUT"), path("out.png"));
        // The placeholder includes its slash while the folder's path ends without one, so the
        // slash is put back here.
        a.replace(QStringLiteral("$DIR/"), m_dir.path() + QLatin1Char('/'));
        return a;
    }

    // Deletes the folder and its content when the fixture is destroyed.
    QTemporaryDir m_dir;
    QStringList m_before;
    QList<QByteArray> m_bytes;   // of every file in m_before
};

TEST_P(ProgramErrors, ExitCodeAndOneLineAndNothingWritten)
{
    const ErrorCase& c = GetParam();
    QStringList args;
    for (const std::string& a : c.args)
        args << expand(a);
    const ProgramRun run = runFill(args);

    // Checked first, because the exit code of a crashed process says nothing about how the request
    // was judged.
    ASSERT_FALSE(run.crashed);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("velmora-fill: "))) << run.err.toStdString();
    // Exactly one newline, together with the prefix above, means one message and nothing printed
    // around it.
    EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << "one line: " << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.message))) << run.err.toStdString();
    // Cases skip this when the message does not hold the path word for word. The name with control
    // characters is one: it is printed with question marks in place of the newline and the escape.
    if (*c.names) {
        EXPECT_TRUE(run.err.contains(expand(c.names))) << run.err.toStdString();
    }

    EXPECT_FALSE(QFileInfo::exists(path("out.png")));
    // entryList sorts by name, so the two lists can be compared directly. This also covers the
    // cases whose output is not out.png, such as out.xyz or a name without an extension.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), m_before)
        << "no temporary or partial file may stay behind";
    // Comparing bytes matters for the requests that name an existing file as output, in.png in one
    // case and earlier.png in another: the name would still be there even if the content had been
    // overwritten.
    for (int i = 0; i < m_before.size(); ++i)
        EXPECT_EQ(fileBytes(m_dir.filePath(m_before[i])), m_bytes[i]) << m_before[i].toStdString() << " changed";
}

// Requests refused for how they are written: a missing part, two selections at once, or a value
// that cannot be parsed. All of them end with exit code 2.
INSTANTIATE_TEST_SUITE_P(
    Usage, ProgramErrors,
    ::testing::Values(
        ErrorCase{"no_arguments", {}, 2, "no input image", ""},
        ErrorCase{"no_output", {"$IN", "--rect", "1,1,4,4"}, 2, "no output file", ""},
        ErrorCase{"no_selection", {"$IN", "-o", "$OUT"}, 2, "no selection", ""},
        ErrorCase{"two_selections", {"$IN", "-o", "$OUT", "--rect", "1,1,4,4", "--lasso", "1,1 5,1 5,5"}, 2,
                  "only one of", ""},
        ErrorCase{"unknown_option", {"$IN", "-o", "$OUT", "--rect", "1,1,4,4", "--colour"}, 2, "'--colour'", ""},
        ErrorCase{"malformed_rect", {"$IN", "-o", "$OUT", "--rect", "1,1,4"}, 2, "--rect", ""},
        ErrorCase{"malformed_source_rect", {"$IN", "-o", "$OUT", "--rect", "1,1,4,4", "--source-rect", "0,0,a,9"}, 2,
                  "--source-rect", ""},
        ErrorCase{"malformed_point", {"$IN", "-o", "$OUT", "--lasso", "1,1 5,x 5,5"}, 2, "'5,x'", ""},
        ErrorCase{"too_few_points", {"$IN", "-o", "$OUT", "--lasso", "1,1 5,5"}, 2, "at least 3 points", ""},
        ErrorCase{"malformed_margin", {"$IN", "-o", "$OUT", "--rect", "1,1,4,4", "--margin", "5.5"}, 2, "--margin",
                  ""},
        ErrorCase{"malformed_seed", {"$IN", "-o", "$OUT", "--rect", "1,1,4,4", "--seed", "-1"}, 2, "--seed", ""},
        ErrorCase{"malformed_lasso_file", {"$IN", "-o", "$OUT", "--lasso-file", "$DIR/bad.lasso"}, 2, "'9;9' is not",
                  "$DIR/bad.lasso"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Mostly well-formed requests that fail on the files or the geometry, with exit code 1; the
// negative sizes are the exception and give 2. A zero size counts as an empty rectangle and gives
// 1. Selecting 0,0,40,30 takes the whole image and leaves no source, and the source rectangle
// 6,6,3,3 lies wholly inside the selection 5,5,10,10, so it offers none either.
INSTANTIATE_TEST_SUITE_P(
    Failure, ProgramErrors,
    ::testing::Values(
        ErrorCase{"missing_input", {"$DIR/none.png", "-o", "$OUT", "--rect", "1,1,4,4"}, 1, "no such file",
                  "$DIR/none.png"},
        ErrorCase{"control_characters_in_name", {"$DIR/line\nbreak\x1b[2J.png", "-o", "$OUT", "--rect", "1,1,4,4"},
                  1, "line?break?[2J.png: no such file", ""},
        ErrorCase{"input_not_an_image", {"$DIR/text.png", "-o", "$OUT", "--rect", "1,1,4,4"}, 1, "not an image",
                  "$DIR/text.png"},
        ErrorCase{"input_is_a_folder", {"$DIR/folder.png", "-o", "$OUT", "--rect", "1,1,4,4"}, 1, "cannot open",
                  "$DIR/folder.png"},
        ErrorCase{"missing_mask", {"$IN", "-o", "$OUT", "--mask", "$DIR/none.png"}, 1, "cannot open mask",
                  "$DIR/none.png"},
        ErrorCase{"mask_of_another_size", {"$IN", "-o", "$OUT", "--mask", "$DIR/small-mask.png"}, 1,
                  "is 20x15 but", "$DIR/small-mask.png"},
        ErrorCase{"mask_selects_nothing", {"$IN", "-o", "$OUT", "--mask", "$DIR/black-mask.png"}, 1,
                  "covers no pixel", "$IN"},
        ErrorCase{"rect_of_zero_width", {"$IN", "-o", "$OUT", "--rect", "5,5,0,4"}, 1, "is empty", ""},
        ErrorCase{"rect_of_zero_height", {"$IN", "-o", "$OUT", "--rect", "5,5,4,0"}, 1, "is empty", ""},
        ErrorCase{"rect_of_zero_size", {"$IN", "-o", "$OUT", "--rect", "5,5,0,0"}, 1, "is empty", ""},
        // A negative size is no rectangle going up or left: rows 10 to 19
        // stay as they are.
        ErrorCase{"rect_of_negative_height", {"$IN", "-o", "$OUT", "--rect", "10,20,8,-10"}, 2,
                  "must not be negative", ""},
        ErrorCase{"rect_of_negative_width", {"$IN", "-o", "$OUT", "--rect", "20,10,-8,6"}, 2,
                  "must not be negative", ""},
        ErrorCase{"rect_of_negative_height_below_the_image", {"$IN", "-o", "$OUT", "--rect", "40,40,20,-10"}, 2,
                  "must not be negative", ""},
        ErrorCase{"source_rect_of_negative_height", {"$IN", "-o", "$OUT", "--rect", "5,5,4,4", "--source-rect", "0,20,40,-20"},
                  2, "must not be negative", ""},
        ErrorCase{"straight_lasso", {"$IN", "-o", "$OUT", "--lasso", "1,1 5,5 9,9"}, 1, "covers no pixel", "$IN"},
        ErrorCase{"rect_past_right_edge", {"$IN", "-o", "$OUT", "--rect", "30,5,11,4"}, 1, "outside the 40x30 image",
                  "$IN"},
        ErrorCase{"rect_left_of_image", {"$IN", "-o", "$OUT", "--rect", "-1,5,4,4"}, 1, "outside", "$IN"},
        ErrorCase{"lasso_past_bottom", {"$IN", "-o", "$OUT", "--lasso", "1,1 9,1 9,31"}, 1, "point 9,31", "$IN"},
        ErrorCase{"source_rect_outside", {"$IN", "-o", "$OUT", "--rect", "5,5,4,4", "--source-rect", "0,0,41,30"}, 1,
                  "source rectangle 0,0,41,30 lies outside", "$IN"},
        ErrorCase{"no_margin_no_source", {"$IN", "-o", "$OUT", "--rect", "5,5,4,4", "--margin", "0"}, 1,
                  "may serve as a source", "$IN"},
        ErrorCase{"source_rect_inside_selection",
                  {"$IN", "-o", "$OUT", "--rect", "5,5,10,10", "--source-rect", "6,6,3,3"}, 1,
                  "may serve as a source", "$IN"},
        ErrorCase{"empty_source_rect", {"$IN", "-o", "$OUT", "--rect", "5,5,4,4", "--source-rect", "0,0,0,10"}, 1,
                  "is empty", "$IN"},
        ErrorCase{"whole_image_selected", {"$IN", "-o", "$OUT", "--rect", "0,0,40,30"}, 1, "may serve as a source",
                  "$IN"},
        ErrorCase{"unknown_extension", {"$IN", "-o", "$DIR/out.xyz", "--rect", "1,1,4,4"}, 1,
                  "unknown image format '.xyz'", "$DIR/out.xyz"},
        ErrorCase{"no_extension", {"$IN", "-o", "$DIR/out", "--rect", "1,1,4,4"}, 1, "no file extension",
                  "$DIR/out"},
        ErrorCase{"trailing_dot", {"$IN", "-o", "$DIR/out.", "--rect", "1,1,4,4"}, 1, "no file extension",
                  "$DIR/out."},
        ErrorCase{"dot_only_in_folder_name", {"$IN", "-o", "$DIR/folder.png/out", "--rect", "1,1,4,4"}, 1,
                  "no file extension", ""},
        ErrorCase{"output_folder_missing", {"$IN", "-o", "$DIR/nowhere/out.png", "--rect", "1,1,4,4"}, 1,
                  "does not exist", "$DIR/nowhere/out.png"},
        ErrorCase{"output_is_a_folder", {"$IN", "-o", "$DIR/folder.png", "--rect", "1,1,4,4"}, 1, "it is a folder",
                  "$DIR/folder.png"},
        ErrorCase{"output_below_a_file", {"$IN", "-o", "$DIR/text.png/out.png", "--rect", "1,1,4,4"}, 1,
                  "cannot write", "$DIR/text.png/out.png"},
        ErrorCase{"failure_in_place_keeps_the_input", {"$IN", "-o", "$IN", "--rect", "0,0,40,30"}, 1,
                  "may serve as a source", "$IN"},
        ErrorCase{"failure_keeps_an_earlier_output", {"$IN", "-o", "$DIR/earlier.png", "--rect", "3,3,4,0"}, 1,
                  "is empty", ""},
        ErrorCase{"missing_lasso_file", {"$IN", "-o", "$OUT", "--lasso-file", "$DIR/none.lasso"}, 1,
                  "cannot read lasso file", "$DIR/none.lasso"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Damaged image files: whatever the damage, the program either fills or
// fails with its one line at the end (image libraries may print their own
// complaints before it), and never crashes or leaves a partial file. Run in
// the sanitizer build, a stray read in a decoder path fails here.
struct DamagedCase
{
    const char* name;
    // Used for the file names, while clsid picks the encoder that writes the intact file. The two
    // differ for JPEG (jpg and jpeg) and TIFF (tif and tiff).
    const char* extension;
    const char* clsid;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class ProgramDamagedInput : public ::testing::TestWithParam<DamagedCase>
{
};

// Deterministic damage of kind `kind` (0 to 9) to a copy of bytes.
QByteArray damaged(QByteArray bytes, int kind)
{
    // The state depends on the kind alone, so a failing kind does the same damage to the same
    // bytes on the next run.
    uint32_t state = 2654435761u * uint32_t(kind + 1);
    // A linear congruential generator modulo 2 to the 32nd. Its lowest bits repeat after a few
    // steps, so the shift drops eight of them before the remainder is taken. The range must not be
    // 0.
    auto next = [&state](uint32_t range) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % range;
    };
    const int size = bytes.size();
    // The array came in by value, so the edits below leave the caller's bytes alone. For 4000
    // bytes the three cuts keep 500, 2000 and 3999.
    switch (kind) {
    case 0: return bytes.left(size / 8);
    case 1: return bytes.left(size / 2);
    case 2: return bytes.left(size - 1);
    case 3:   // the header's numbers
        // Six draws from the first 48 bytes. A position may be drawn twice, so fewer than six
        // bytes can change.
        for (int i = 0; i < 6; ++i)
            bytes[int(next(uint32_t(std::min(size, 48))))] = char(0xff);
        return bytes;
    case 4:   // a run of bytes in the middle
        // With 900 bytes this overwrites 300 to 363. The minimum stops the run at the end of a
        // short file.
        for (int i = size / 3; i < std::min(size, size / 3 + 64); ++i)
            bytes[i] = char(0x80);
        return bytes;
    default:  // scattered bit flips
        // The number of flips grows with the kind, 50 for kind 5 up to 90 for kind 9. next(8)
        // picks one of the eight bits, and a bit drawn twice returns to its old value.
        for (int i = 0; i < 10 * kind; ++i)
            bytes[int(next(uint32_t(size)))] ^= char(1 << next(8));
        return bytes;
    }
}

TEST_P(ProgramDamagedInput, FillsOrFailsWithItsOneLine)
{
    const DamagedCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString intact = dir.filePath(QStringLiteral("intact.") + QLatin1String(c.extension));
    // The intact file comes from the same codec code that the tests link, so no sample files are
    // needed. The check on the result keeps a failed save from being taken for damage.
    ASSERT_EQ(SaveImageToFile(CBitmap(uniqueColourImage(64, 48)), intact, c.clsid), Status::Ok);
    const QByteArray bytes = fileBytes(intact);
    // More than 64 bytes means the shortest cut still leaves at least 8, and the ranges handed to
    // the generator are above 0.
    ASSERT_GT(bytes.size(), 64);

    int failures = 0;
    for (int kind = 0; kind < 10; ++kind) {
        SCOPED_TRACE("damage " + std::to_string(kind));
        // The number in both names keeps the ten rounds apart, so an output found later belongs to
        // its own round and the count after the loop works.
        const QString input = dir.filePath(QStringLiteral("damaged-%1.").arg(kind) + QLatin1String(c.extension));
        const QString output = dir.filePath(QStringLiteral("out-%1.png").arg(kind));
        const QByteArray broken = damaged(bytes, kind);
        ASSERT_TRUE(writeFile(input, broken));
        const ProgramRun run = runFill({input, QStringLiteral("-o"), output, QStringLiteral("--rect"),
                                        QStringLiteral("20,16,12,9"), QStringLiteral("--seed"), QStringLiteral("5"),
                                        QStringLiteral("--quiet")});
        ASSERT_FALSE(run.crashed);
        // Both results are allowed because the damage decides: a flipped bit in pixel data may
        // still decode, while a cut header cannot.
        ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1) << "exit " << run.exitCode << ":\n" << run.err.toStdString();
        EXPECT_EQ(fileBytes(input), broken);
        if (run.exitCode == 0) {
            // An image library may have printed remarks although the fill succeeded, so the test
            // looks for the program's own prefix and does not ask for empty output.
            EXPECT_FALSE(run.err.contains(QStringLiteral("velmora-fill: "))) << run.err.toStdString();
            EXPECT_TRUE(QFileInfo::exists(output));
            continue;
        }
        ++failures;
        // Dropping empty parts removes the piece after the final newline, so back() is the last
        // line that holds text.
        const QStringList lines = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.back().startsWith(QStringLiteral("velmora-fill: "))) << run.err.toStdString();
        EXPECT_TRUE(lines.back().contains(input)) << run.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(output));
    }
    // The cut files at least cannot decode.
    EXPECT_GE(failures, 1);
    // Each success leaves one out- file and each failure none: 4 failures out of 10 must leave 6
    // files. A stray file with out- in its name would raise the count.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("out-")).size(), 10 - failures)
        << "no temporary or partial result may stay behind";
}

INSTANTIATE_TEST_SUITE_P(Formats, ProgramDamagedInput,
                         ::testing::Values(DamagedCase{"png", "png", "png"}, DamagedCase{"jpeg", "jpg", "jpeg"},
                                           DamagedCase{"gif", "gif", "gif"}, DamagedCase{"bmp", "bmp", "bmp"},
                                           DamagedCase{"tiff", "tif", "tiff"}),
                         [](const ::testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

// An existing result in a folder the user may not write to: the save fails
// cleanly and the old file keeps every byte. Root writes anywhere, so as
// root the program runs as "nobody".
TEST(ProgramSaveFailure, ReadOnlyFolderKeepsExistingFileByteIdentical)
{
    const bool asRoot = geteuid() == 0;
    if (asRoot && !canRunAsNobody())
        GTEST_SKIP() << "running as root and cannot run the program as nobody: a read-only folder stops no one";

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString input = dir.filePath(QStringLiteral("in.png"));
    const QString folder = dir.filePath(QStringLiteral("locked"));
    const QString output = folder + QStringLiteral("/result.png");
    ASSERT_TRUE(uniqueColourImage(40, 30).save(input));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("locked")));
    const QByteArray existing = "an earlier result that must survive\n";
    ASSERT_TRUE(writeFile(output, existing));
    // QTemporaryDir makes a folder that only its owner may enter. Opening it lets another user
    // reach the input and the locked folder, so that the refusal comes from the folder under test.
    ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ASSERT_EQ(chmod(QFile::encodeName(input).constData(), 0644), 0);
    // The owner may still write to this file itself. What is forbidden is making new names in the
    // folder, so the failure expected below depends on the save going through a new file beside
    // the result.
    ASSERT_EQ(chmod(QFile::encodeName(output).constData(), 0644), 0);
    // Locked last, since the earlier result had to be written into the folder first.
    ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0555), 0);

    const QStringList args = {input, QStringLiteral("-o"), output, QStringLiteral("--rect"),
                              QStringLiteral("10,10,8,6"), QStringLiteral("--seed"), QStringLiteral("3")};
    const ProgramRun run = asRoot ? runFillAsNobody(args) : runFill(args);
    // Unlocked before the first check that can leave the test, because the temporary folder cannot
    // be deleted while entries in this one cannot be removed.
    chmod(QFile::encodeName(folder).constData(), 0755);

    ASSERT_FALSE(run.crashed);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("velmora-fill: cannot write ") + output)) << run.err.toStdString();
    EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1);
    EXPECT_EQ(fileBytes(output), existing);
    // The earlier result must be the sole entry, hidden ones included, so a temporary file from
    // the failed save would show here.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("result.png")});
}

} // namespace
