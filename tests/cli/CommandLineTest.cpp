// velmora-fill's argument parsing: what is accepted, what each accepted line
// means, and the one-line reason for everything refused.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include "CFillCommandLine.h"

namespace {

QStringList toArgs(const std::vector<std::string>& args)
{
    QStringList list;
    for (const std::string& a : args)
        list << QString::fromStdString(a);
    return list;
}

// One command line with everything it should be parsed into. Every case names in.png and out.png,
// so these two are checked in the test and are not fields here.
struct AcceptedCase
{
    const char* name;
    std::vector<std::string> args;
    SelectionKind kind;
    SourceRectangle rect;              // --rect, when kind is Rect
    std::vector<QPoint> lasso;         // when kind is Lasso
    std::string file;                  // lasso file or mask
    int margin;
    // Empty when the line does not give the option, which the test tells apart from any value, 0
    // included.
    std::optional<SourceRectangle> sourceRect;
    std::optional<uint32_t> seed;
    bool quiet;
    // 0 stands for a line without --threads; the option itself accepts only 1 to 1024. As the last
    // field with a default it can be left out of most cases.
    int threads = 0;
};

// GoogleTest finds this overload by the argument's type and prints the case by name. Without it a
// failure would show the bytes of the struct.
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

bool sameRect(const SourceRectangle& a, const SourceRectangle& b)
{
    return a.X == b.X && a.Y == b.Y && a.Width == b.Width && a.Height == b.Height;
}

class AcceptedCommandLine : public ::testing::TestWithParam<AcceptedCase>
{
};

TEST_P(AcceptedCommandLine, FillsTheRequest)
{
    const AcceptedCase& c = GetParam();
    FillRequest request;
    QString error;
    // ASSERT, because after a refusal the fields of request say nothing about the line; the
    // parser's own message is shown instead.
    ASSERT_EQ(CFillCommandLine::Parse(toArgs(c.args), &request, &error), CFillCommandLine::Action::Run)
        << error.toStdString();
    EXPECT_EQ(request.input, QStringLiteral("in.png"));
    EXPECT_EQ(request.output, QStringLiteral("out.png"));
    EXPECT_EQ(request.selection, c.kind);
    // Only the field that belongs to the expected kind is compared. The kinds that add a failure
    // are not valid expectations here, and having a case for each makes a wrong table entry show
    // up instead of passing unchecked.
    switch (c.kind) {
    case SelectionKind::Rect:
        EXPECT_TRUE(sameRect(request.rect, c.rect));
        break;
    case SelectionKind::Lasso:
        EXPECT_EQ(request.lasso, c.lasso);
        break;
    case SelectionKind::LassoFile:
        EXPECT_EQ(request.lassoFile.toStdString(), c.file);
        break;
    case SelectionKind::Mask:
        EXPECT_EQ(request.maskFile.toStdString(), c.file);
        break;
    case SelectionKind::MaskDir:
        ADD_FAILURE() << "a mask folder in the one-file form";
        break;
    case SelectionKind::Recipe:
        ADD_FAILURE() << "a recipe among the selections";
        break;
    case SelectionKind::None:
        ADD_FAILURE() << "no selection kind";
        break;
    }
    EXPECT_EQ(request.margin, c.margin);
    // Both must be present or both absent before either is read, since dereferencing an empty
    // optional is undefined. This also catches a source rectangle that was set although the line
    // did not ask for one.
    ASSERT_EQ(request.sourceRect.has_value(), c.sourceRect.has_value());
    if (c.sourceRect) {
        EXPECT_TRUE(sameRect(*request.sourceRect, *c.sourceRect));
    }
    // Compares the optionals themselves, so a seed of 0 would not be taken for no seed.
    EXPECT_EQ(request.seed, c.seed);
    EXPECT_EQ(request.quiet, c.quiet);
    EXPECT_EQ(request.threads, c.threads);
}

// The cases sit on the limits that RefusedCommandLine crosses: 4294967295 is the largest 32-bit
// seed, 1000000 the widest margin and 1024 the most threads. A line without --margin expects 50.
// Corners may be negative and sizes may be 0. Each name becomes part of a test name, so it must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Parse, AcceptedCommandLine,
    ::testing::Values(
        AcceptedCase{"rect_defaults", {"in.png", "-o", "out.png", "--rect", "10,20,30,40"},
                     SelectionKind::Rect, {10, 20, 30, 40}, {}, "", 50, std::nullopt, std::nullopt, false},
        AcceptedCase{"options_before_input", {"--rect=0,0,1,1", "--output=out.png", "in.png"},
                     SelectionKind::Rect, {0, 0, 1, 1}, {}, "", 50, std::nullopt, std::nullopt, false},
        AcceptedCase{"lasso_with_tabs_and_newlines", {"in.png", "-o", "out.png", "--lasso", " 1,2\t3,4\n5,-6 "},
                     SelectionKind::Lasso, {}, {QPoint(1, 2), QPoint(3, 4), QPoint(5, -6)}, "", 50, std::nullopt,
                     std::nullopt, false},
        AcceptedCase{"lasso_file", {"in.png", "-o", "out.png", "--lasso-file", "pts.txt"},
                     SelectionKind::LassoFile, {}, {}, "pts.txt", 50, std::nullopt, std::nullopt, false},
        AcceptedCase{"mask_margin_seed_quiet",
                     {"in.png", "--mask", "m.png", "--margin", "0", "--seed", "4294967295", "-q", "-o", "out.png"},
                     SelectionKind::Mask, {}, {}, "m.png", 0, std::nullopt, 4294967295u, true},
        AcceptedCase{"source_rect_negative_corner",
                     {"in.png", "-o", "out.png", "--rect", "5,5,2,2", "--source-rect", "-3,-4,20,0", "--quiet"},
                     SelectionKind::Rect, {5, 5, 2, 2}, {}, "", 50, SourceRectangle{-3, -4, 20, 0}, std::nullopt,
                     true},
        // Empty rectangles parse; the program refuses them once it knows the image.
        AcceptedCase{"rect_zero_width", {"in.png", "-o", "out.png", "--rect", "7,8,0,5"},
                     SelectionKind::Rect, {7, 8, 0, 5}, {}, "", 50, std::nullopt, std::nullopt, false},
        AcceptedCase{"rect_zero_height", {"in.png", "-o", "out.png", "--rect", "7,8,5,0"},
                     SelectionKind::Rect, {7, 8, 5, 0}, {}, "", 50, std::nullopt, std::nullopt, false},
        AcceptedCase{"double_dash_ends_options", {"--rect", "1,1,1,1", "-o", "out.png", "--", "in.png"},
                     SelectionKind::Rect, {1, 1, 1, 1}, {}, "", 50, std::nullopt, std::nullopt, false},
        AcceptedCase{"largest_margin", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--margin", "1000000"},
                     SelectionKind::Rect, {1, 1, 1, 1}, {}, "", 1000000, std::nullopt, std::nullopt, false},
        AcceptedCase{"one_thread", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--threads", "1"},
                     SelectionKind::Rect, {1, 1, 1, 1}, {}, "", 50, std::nullopt, std::nullopt, false, 1},
        AcceptedCase{"most_threads", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--threads=1024"},
                     SelectionKind::Rect, {1, 1, 1, 1}, {}, "", 50, std::nullopt, std::nullopt, false, 1024}),
    [](const ::testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.name); });

struct RefusedCase
{
    const char* name;
    std::vector<std::string> args;
    // Only a part of the message, so the wording around it can change without breaking the case.
    // Where it quotes the rejected text, the message has to name the exact value the user typed.
    const char* reason;   // must appear in the message
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedCommandLine : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(RefusedCommandLine, GivesOneLineReason)
{
    const RefusedCase& c = GetParam();
    FillRequest request;
    QString error;
    // The action alone tells that the line was refused. request is not looked at, so nothing here
    // promises what it holds after a refusal.
    ASSERT_EQ(CFillCommandLine::Parse(toArgs(c.args), &request, &error), CFillCommandLine::Action::UsageError);
    EXPECT_TRUE(error.contains(QString::fromUtf8(c.reason))) << error.toStdString();
    // The message has to fit on one line of output, even when it quotes what the user typed.
    EXPECT_FALSE(error.contains(QLatin1Char('\n'))) << error.toStdString();
}

// Many cases are one step past an accepted value: 1025 threads, a margin of 1000001, the seed
// 4294967296, which is 2 to the power of 32, and a height of 2147483648, one more than a signed
// 32-bit number holds. Messages use the long name of an option, so a bare -o is reported as
// --output. Numbers must fill their field completely: "4px" and " 2" are refused.
INSTANTIATE_TEST_SUITE_P(
    Parse, RefusedCommandLine,
    ::testing::Values(
        RefusedCase{"nothing", {}, "no input image"},
        RefusedCase{"no_output", {"in.png", "--rect", "1,1,1,1"}, "no output file"},
        RefusedCase{"no_selection", {"in.png", "-o", "out.png"}, "no selection"},
        RefusedCase{"two_selections", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--mask", "m.png"},
                    "only one of"},
        RefusedCase{"two_inputs", {"a.png", "b.png", "-o", "out.png", "--rect", "1,1,1,1"}, "'b.png'"},
        RefusedCase{"repeated_option", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--rect", "2,2,2,2"},
                    "--rect is given more than once"},
        RefusedCase{"unknown_option", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--fast"},
                    "unknown option '--fast'"},
        RefusedCase{"missing_value", {"in.png", "--rect", "1,1,1,1", "-o"}, "--output needs a value"},
        RefusedCase{"value_on_flag", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--quiet=yes"},
                    "--quiet takes no value"},
        RefusedCase{"rect_three_numbers", {"in.png", "-o", "out.png", "--rect", "1,2,3"}, "'1,2,3'"},
        RefusedCase{"rect_letters", {"in.png", "-o", "out.png", "--rect", "1,2,x,4"}, "not a rectangle"},
        RefusedCase{"rect_trailing_junk", {"in.png", "-o", "out.png", "--rect", "1,2,3,4px"}, "not a rectangle"},
        RefusedCase{"rect_spaces", {"in.png", "-o", "out.png", "--rect", "1, 2,3,4"}, "not a rectangle"},
        RefusedCase{"rect_beyond_32_bits", {"in.png", "-o", "out.png", "--rect", "1,2,3,2147483648"},
                    "not a rectangle"},
        RefusedCase{"rect_negative_width", {"in.png", "-o", "out.png", "--rect", "1,2,-3,4"}, "must not be negative"},
        RefusedCase{"rect_negative_height", {"in.png", "-o", "out.png", "--rect", "40,40,20,-10"},
                    "'40,40,20,-10': width and height must not be negative"},
        RefusedCase{"rect_negative_width_and_height", {"in.png", "-o", "out.png", "--rect", "9,9,-1,-1"},
                    "must not be negative"},
        RefusedCase{"source_rect_negative_width", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--source-rect", "0,0,-5,9"},
                    "must not be negative"},
        RefusedCase{"source_rect_negative_height", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--source-rect", "0,0,5,-9"},
                    "must not be negative"},
        RefusedCase{"source_rect_malformed", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--source-rect", "1,2"},
                    "--source-rect"},
        RefusedCase{"lasso_two_points", {"in.png", "-o", "out.png", "--lasso", "1,2 3,4"}, "at least 3 points, got 2"},
        RefusedCase{"lasso_bad_point", {"in.png", "-o", "out.png", "--lasso", "1,2 3;4 5,6"}, "'3;4'"},
        RefusedCase{"lasso_three_coordinates", {"in.png", "-o", "out.png", "--lasso", "1,2,3 3,4 5,6"}, "'1,2,3'"},
        RefusedCase{"margin_negative", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--margin", "-1"},
                    "--margin: '-1'"},
        RefusedCase{"margin_word", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--margin", "wide"},
                    "--margin: 'wide'"},
        RefusedCase{"margin_too_large", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--margin", "1000001"},
                    "--margin"},
        RefusedCase{"seed_too_large", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--seed", "4294967296"},
                    "--seed: '4294967296'"},
        RefusedCase{"seed_fraction", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--seed", "1.5"}, "--seed"},
        RefusedCase{"empty_output", {"in.png", "-o", "", "--rect", "1,1,1,1"}, "--output needs a file name"},
        RefusedCase{"method_unknown", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--method", "fast"},
                    "--method: 'fast' is not a fill method (exact or structure)"},
        RefusedCase{"method_in_capitals", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--method", "Structure"},
                    "--method: 'Structure'"},
        RefusedCase{"method_empty", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--method="}, "--method: ''"},
        RefusedCase{"method_twice",
                    {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--method", "exact", "--method", "structure"},
                    "--method is given more than once"},
        RefusedCase{"method_without_value", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--method"},
                    "--method needs a value"},
        RefusedCase{"threads_zero", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--threads", "0"},
                    "--threads: '0' is not a whole number from 1 to 1024"},
        RefusedCase{"threads_too_many", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--threads", "1025"},
                    "--threads: '1025'"},
        RefusedCase{"threads_word", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "--threads", "all"},
                    "--threads: 'all'"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

struct MethodCase
{
    const char* name;
    // Added to the end of a line that is valid without it, so only the method can make a
    // difference.
    std::vector<std::string> extra;
    FillMethod method;
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

class MethodCommandLine : public ::testing::TestWithParam<MethodCase>
{
};

TEST_P(MethodCommandLine, PicksTheMethod)
{
    // The shortest complete line: an input, an output and one selection. Parsing succeeds with it
    // alone, which is what the first case with no extra arguments relies on.
    std::vector<std::string> args = {"in.png", "-o", "out.png", "--rect", "1,1,1,1"};
    args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
    FillRequest request;
    QString error;
    ASSERT_EQ(CFillCommandLine::Parse(toArgs(args), &request, &error), CFillCommandLine::Action::Run)
        << error.toStdString();
    EXPECT_EQ(request.method, GetParam().method);
}

// Covers the default and both ways of giving a value, as the next argument and after an equals
// sign. Names in capitals or unknown ones are among the refused cases above.
INSTANTIATE_TEST_SUITE_P(
    Parse, MethodCommandLine,
    ::testing::Values(MethodCase{"default_is_exact", {}, FillMethod::Exact},
                      MethodCase{"exact", {"--method", "exact"}, FillMethod::Exact},
                      MethodCase{"structure", {"--method", "structure"}, FillMethod::Structure},
                      MethodCase{"structure_inline", {"--method=structure"}, FillMethod::Structure}),
    [](const ::testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

TEST(ParseCommandLine, HelpNamesBothMethods)
{
    // Checks the option together with each value, so a help text that mentions --method but leaves
    // out one of the methods fails.
    const QString help = CFillCommandLine::HelpText();
    EXPECT_TRUE(help.contains(QStringLiteral("--method exact"))) << help.toStdString();
    EXPECT_TRUE(help.contains(QStringLiteral("--method structure"))) << help.toStdString();
}

TEST(ParseCommandLine, HelpAndVersionWinOverEverythingElse)
{
    FillRequest request;
    QString error;
    EXPECT_EQ(CFillCommandLine::Parse(toArgs({"--help"}), &request, &error), CFillCommandLine::Action::ShowHelp);
    // This line has neither an output nor a selection and would be refused as it stands. The -h at
    // its end still wins, so the parser must not report what is missing before it has looked for
    // help.
    EXPECT_EQ(CFillCommandLine::Parse(toArgs({"in.png", "--margin", "3", "-h"}), &request, &error),
              CFillCommandLine::Action::ShowHelp);
    // The same for the version: neither the extra file name nor the missing output and selection
    // turns it into a usage error.
    EXPECT_EQ(CFillCommandLine::Parse(toArgs({"--version", "extra.png"}), &request, &error),
              CFillCommandLine::Action::ShowVersion);
    // The text starts with the program's name and a space, which canRunAsNobody also looks for
    // when it tries out the program with --version.
    EXPECT_EQ(CFillCommandLine::VersionText(), QStringLiteral("velmora-fill 1.0.0.2"));
    // A new option needs an entry here to be covered; --method has a test of its own above. Since
    // contains looks for a part of the text, "--lasso" would also be found inside "--lasso-file".
    for (const char* option : {"--rect", "--lasso", "--lasso-file", "--mask", "--margin", "--source-rect", "--seed",
                               "--threads", "--quiet", "--output", "--version"})
        EXPECT_TRUE(CFillCommandLine::HelpText().contains(QLatin1String(option))) << option;
}

struct PointsCase
{
    const char* name;
    const char* text;
    // Whether a # starts a comment that runs to the end of its line. Without it the # is an
    // ordinary token and is refused as a bad point.
    bool comments;
    // Empty doubles as the mark of a refused text. That loses nothing, because an outline needs at
    // least three points and no accepted text can give an empty list.
    std::vector<QPoint> points;   // empty: refused
    const char* reason;           // for refused texts
};

void PrintTo(const PointsCase& c, std::ostream* os) { *os << c.name; }

class PointsText : public ::testing::TestWithParam<PointsCase>
{
};

TEST_P(PointsText, ParsesOrNamesTheBadToken)
{
    const PointsCase& c = GetParam();
    std::vector<QPoint> points;
    QString error;
    // Called directly and not through Parse, so that the rules for comments and line numbers can
    // be checked without an outline file.
    const bool ok = CFillCommandLine::ParsePoints(QString::fromUtf8(c.text), c.comments, &points, &error);
    // The expected points decide which half applies: a refusal has to give its reason, and an
    // accepted text has to give exactly these points in this order.
    if (c.points.empty()) {
        EXPECT_FALSE(ok);
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.reason))) << error.toStdString();
    } else {
        // ASSERT, so that a refused text shows the parser's message and not a second failure about
        // the points.
        ASSERT_TRUE(ok) << error.toStdString();
        EXPECT_EQ(points, c.points);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parse, PointsText,
    ::testing::Values(
        PointsCase{"comments_and_blank_lines", "# outline\n1,1 9,1\n\n  9,9 # corner\n1,9\n", true,
                   {QPoint(1, 1), QPoint(9, 1), QPoint(9, 9), QPoint(1, 9)}, ""},
        PointsCase{"crlf_lines", "0,0\r\n4,0\r\n4,4\r\n", true, {QPoint(0, 0), QPoint(4, 0), QPoint(4, 4)}, ""},
        PointsCase{"hash_refused_without_comments", "1,1 2,2 # 3,3", false, {}, "'#'"},
        PointsCase{"bad_token_names_its_line", "1,1\n2,2\n3,,3\n", true, {}, "(line 3)"},
        PointsCase{"only_a_comment", "# nothing here\n", true, {}, "got 0"},
        PointsCase{"plus_sign_refused", "+1,1 2,2 3,3", false, {}, "'+1,1'"}),
    [](const ::testing::TestParamInfo<PointsCase>& info) { return std::string(info.param.name); });

} // namespace
