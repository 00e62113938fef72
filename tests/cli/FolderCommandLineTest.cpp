// The folder form's pieces that need no photo: its command line, the shard
// taken from a scheduler's variables, the report's lines, the progress line
// and the number of photos and threads at once.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "CBatchProgress.h"
#include "CBatchRunner.h"
#include "CFillCommandLine.h"
#include "CFillReport.h"
#include "CPhotoList.h"

namespace {

// The list carries no program name: its first entry is already an argument, which is why "a.jpg"
// can come back as an input of the request.
QStringList toArgs(const std::vector<std::string>& args)
{
    QStringList list;
    for (const std::string& a : args)
        list << QString::fromStdString(a);
    return list;
}

TEST(FolderCommandLine, TakesEveryInputAndEveryFolderOption)
{
    FillRequest r;
    QString error;
    // None of the named photos, folders or masks is created by this test, so parsing has to accept
    // them by name alone. It is an ASSERT because the fields below mean nothing once the command
    // line was refused.
    ASSERT_EQ(CFillCommandLine::Parse(toArgs({"a.jpg", "photos", "--out-dir", "done", "-r", "--mask-dir", "masks",
                                              "--format", "png", "--skip-existing", "--report", "r.jsonl", "-j", "6",
                                              "--shard", "2/5", "--seed", "4", "--threads", "2", "--method",
                                              "structure", "--margin", "9", "-q"}),
                                      &r, &error),
              CFillCommandLine::Action::Run)
        << error.toStdString();
    EXPECT_EQ(r.inputs, QStringList({QStringLiteral("a.jpg"), QStringLiteral("photos")}));
    EXPECT_EQ(r.outDir, QStringLiteral("done"));
    EXPECT_TRUE(r.recursive);
    EXPECT_EQ(r.selection, SelectionKind::MaskDir);
    EXPECT_EQ(r.maskDir, QStringLiteral("masks"));
    EXPECT_EQ(r.format, QStringLiteral("png"));
    EXPECT_TRUE(r.skipExisting);
    EXPECT_EQ(r.reportFile, QStringLiteral("r.jsonl"));
    EXPECT_EQ(r.jobs, 6);
    // An explicit K/N is settled by parsing alone: "2/5" is the third of five shards, since the
    // index counts from 0. Fixed is also the kind that ResolveShard leaves behind for an automatic
    // shard.
    EXPECT_EQ(r.shard.kind, ShardSpec::Kind::Fixed);
    EXPECT_EQ(r.shard.index, 2);
    EXPECT_EQ(r.shard.count, 5);
    // Comparing with a filled optional makes a seed that was dropped fail here, which a bare
    // number read from the request could hide.
    EXPECT_EQ(r.seed, std::optional<uint32_t>(4));
    EXPECT_EQ(r.threads, 2);
    EXPECT_EQ(r.method, FillMethod::Structure);
    EXPECT_EQ(r.margin, 9);
    EXPECT_TRUE(r.quiet);
    // The output of the one-file form stays empty, so the two forms can be told apart after
    // parsing.
    EXPECT_TRUE(r.output.isEmpty());
}

// The count is refused without --shard auto, yet here it may come before it, so that check has to
// wait until all options are read. The second list also covers the --name=value spelling.
TEST(FolderCommandLine, ShardAutoKeepsItsCountWhicheverComesFirst)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"in", "--out-dir", "o", "--rect", "1,1,2,2", "--shard", "auto", "--shard-count", "8"},
          std::vector<std::string>{"in", "--out-dir", "o", "--rect", "1,1,2,2", "--shard-count=8", "--shard=auto"}}) {
        // A new request for each list, so that values left by the first order cannot make the
        // second one pass.
        FillRequest r;
        QString error;
        ASSERT_EQ(CFillCommandLine::Parse(toArgs(args), &r, &error), CFillCommandLine::Action::Run) << error.toStdString();
        EXPECT_EQ(r.shard.kind, ShardSpec::Kind::Auto);
        // The count waits in autoCount, because the shard's index and count are known only after
        // ResolveShard has read the environment.
        EXPECT_EQ(r.shard.autoCount, 8);
    }
}

struct RefusedCase
{
    // Also becomes part of the GoogleTest test name, so it has to be unique within the table and
    // made of letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    // The whole message, compared for equality: any change of wording in the parser has to be made
    // here too.
    const char* message;
};

// GoogleTest finds this by the argument's namespace, so it has to stay in the same one as the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class FolderCommandLineRefused : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(FolderCommandLineRefused, SaysWhy)
{
    FillRequest r;
    QString error;
    // EXPECT rather than ASSERT, so that a wrong action still shows the message that came with it.
    EXPECT_EQ(CFillCommandLine::Parse(toArgs(GetParam().args), &r, &error), CFillCommandLine::Action::UsageError);
    EXPECT_EQ(error.toStdString(), GetParam().message);
}

// Each command line is complete apart from one mistake, so only one message can fit: "jobs_zero"
// has its input, folder and selection, which leaves the 0 to be refused. "3/3" has the right form
// but an index outside 0 to 2, while "0/0" is refused for its form, as a count of zero leaves no
// valid index at all. The short -r is reported under its long name.
INSTANTIATE_TEST_SUITE_P(
    Parse, FolderCommandLineRefused,
    ::testing::Values(
        RefusedCase{"no_input", {"--out-dir", "o", "--rect", "1,1,1,1"},
                    "no input given: name the photos or folders to fill before --out-dir DIR"},
        RefusedCase{"output_and_out_dir", {"in", "-o", "x.png", "--out-dir", "o", "--rect", "1,1,1,1"},
                    "give either -o OUTPUT for one photo or --out-dir DIR for many, not both"},
        RefusedCase{"no_selection", {"in", "--out-dir", "o"},
                    "no selection given (--rect, --lasso, --lasso-file, --mask, --mask-dir or --recipe)"},
        RefusedCase{"two_selections", {"in", "--out-dir", "o", "--mask", "m.png", "--mask-dir", "m"},
                    "give only one of --rect, --lasso, --lasso-file, --mask and --mask-dir"},
        RefusedCase{"folder_option_in_the_one_file_form", {"in.png", "-o", "out.png", "--rect", "1,1,1,1", "-r"},
                    "--recursive works only in the folder form: velmora-fill INPUT... --out-dir DIR"},
        RefusedCase{"mask_dir_in_the_one_file_form", {"in.png", "-o", "out.png", "--mask-dir", "m"},
                    "--mask-dir works only in the folder form: velmora-fill INPUT... --out-dir DIR"},
        RefusedCase{"unknown_format", {"in", "--out-dir", "o", "--rect", "1,1,1,1", "--format", "webp"},
                    "--format: 'webp' is not png, jpg, tif or bmp"},
        RefusedCase{"jobs_zero", {"in", "--out-dir", "o", "--rect", "1,1,1,1", "--jobs", "0"},
                    "--jobs: '0' is not a whole number from 1 to 1024"},
        RefusedCase{"shard_index_out_of_range", {"in", "--out-dir", "o", "--rect", "1,1,1,1", "--shard", "3/3"},
                    "--shard: '3/3': the shard index must be below the count (0 to 2)"},
        RefusedCase{"shard_not_k_of_n", {"in", "--out-dir", "o", "--rect", "1,1,1,1", "--shard", "1-3"},
                    "--shard: '1-3' is not K/N (this process's shard K of N, counted from 0) or auto"},
        RefusedCase{"shard_count_of_zero", {"in", "--out-dir", "o", "--rect", "1,1,1,1", "--shard", "0/0"},
                    "--shard: '0/0' is not K/N (this process's shard K of N, counted from 0) or auto"},
        RefusedCase{"shard_count_without_auto", {"in", "--out-dir", "o", "--rect", "1,1,1,1", "--shard-count", "4"},
                    "--shard-count goes with --shard auto (a Kubernetes Indexed Job)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(FolderCommandLine, OneFileFormKeepsItsMessages)
{
    FillRequest r;
    QString error;
    // The message gives the number of inputs and names the first one too many.
    EXPECT_EQ(CFillCommandLine::Parse(toArgs({"a.png", "b.png", "-o", "x.png", "--rect", "1,1,1,1"}), &r, &error),
              CFillCommandLine::Action::UsageError);
    EXPECT_EQ(error, QStringLiteral("one input image expected, got 2 ('b.png' ...)"));
    // The request is the one used above, where a --rect was given. That selection must not count
    // for this call, and the old error text has to be replaced. The list of choices leaves out
    // --mask-dir, which belongs to the folder form.
    EXPECT_EQ(CFillCommandLine::Parse(toArgs({"a.png", "-o", "x.png"}), &r, &error), CFillCommandLine::Action::UsageError);
    EXPECT_EQ(error, QStringLiteral("no selection given (--rect, --lasso, --lasso-file or --mask)"));
}

struct ShardEnvCase
{
    const char* name;
    std::map<std::string, std::string> env;
    // 0 stands for an option that was not given.
    int shardCount;            // --shard-count
    int index;                 // -1: refused
    int count;
    // Searched for within the error, unlike the full messages of RefusedCase; empty where the
    // shard is accepted.
    const char* message;       // part of the refusal
};

void PrintTo(const ShardEnvCase& c, std::ostream* os) { *os << c.name; }

class ShardFromEnvironment : public ::testing::TestWithParam<ShardEnvCase>
{
};

TEST_P(ShardFromEnvironment, TakesTheSchedulersIndexAndCount)
{
    const ShardEnvCase& c = GetParam();
    ShardSpec shard;
    shard.kind = ShardSpec::Kind::Auto;
    shard.autoCount = c.shardCount;
    // The lookup is handed in, so the variables of the machine running the tests have no
    // influence, even inside a real Slurm job. A name missing from the map gives an empty string,
    // as an unset variable.
    const auto env = [&c](const char* name) {
        const auto found = c.env.find(name);
        return found == c.env.end() ? QString() : QString::fromStdString(found->second);
    };
    QString error;
    // Works in place: on success the same object changes from Auto to Fixed and receives its index
    // and count.
    const bool ok = CFillCommandLine::ResolveShard(&shard, env, &error);
    if (c.index < 0) {
        EXPECT_FALSE(ok);
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.message))) << error.toStdString();
        return;
    }
    ASSERT_TRUE(ok) << error.toStdString();
    EXPECT_EQ(shard.kind, ShardSpec::Kind::Fixed);
    EXPECT_EQ(shard.index, c.index);
    EXPECT_EQ(shard.count, c.count);
}

// The Slurm index is the task's distance from the lowest one, divided by the step: tasks 10, 12,
// 14 and 16 make task 14 shard (14 - 10) / 2 = 2 of 4. A missing minimum counts as 0 and a missing
// step as 1. Where Slurm's variables are present, both the Kubernetes index and --shard-count are
// ignored, so the 5 and the 9 of "slurm_wins_over_kubernetes" leave no trace. Kubernetes supplies
// only an index, hence the refusal without a count.
INSTANTIATE_TEST_SUITE_P(
    Shards, ShardFromEnvironment,
    ::testing::Values(
        ShardEnvCase{"slurm_from_zero",
                     {{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "3"}, {"SLURM_ARRAY_TASK_MIN", "0"}},
                     0, 2, 3, ""},
        ShardEnvCase{"slurm_from_one",
                     {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_COUNT", "4"}, {"SLURM_ARRAY_TASK_MIN", "1"}},
                     0, 0, 4, ""},
        ShardEnvCase{"slurm_with_a_step",
                     {{"SLURM_ARRAY_TASK_ID", "14"},
                      {"SLURM_ARRAY_TASK_COUNT", "4"},
                      {"SLURM_ARRAY_TASK_MIN", "10"},
                      {"SLURM_ARRAY_TASK_STEP", "2"}},
                     0, 2, 4, ""},
        ShardEnvCase{"slurm_wins_over_kubernetes",
                     {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_COUNT", "2"}, {"JOB_COMPLETION_INDEX", "5"}},
                     9, 0, 2, ""},
        ShardEnvCase{"kubernetes", {{"JOB_COMPLETION_INDEX", "5"}}, 8, 5, 8, ""},
        ShardEnvCase{"kubernetes_without_shard_count", {{"JOB_COMPLETION_INDEX", "5"}}, 0, -1, 0, "--shard-count N"},
        ShardEnvCase{"kubernetes_index_out_of_range", {{"JOB_COMPLETION_INDEX", "8"}}, 8, -1, 0,
                     "JOB_COMPLETION_INDEX=8 must be below --shard-count 8"},
        ShardEnvCase{"slurm_task_outside_the_array",
                     {{"SLURM_ARRAY_TASK_ID", "7"}, {"SLURM_ARRAY_TASK_COUNT", "3"}, {"SLURM_ARRAY_TASK_MIN", "0"}},
                     0, -1, 0, "is not one of the 3 tasks"},
        ShardEnvCase{"slurm_without_count", {{"SLURM_ARRAY_TASK_ID", "1"}}, 0, -1, 0, "SLURM_ARRAY_TASK_COUNT is not"},
        ShardEnvCase{"not_a_number", {{"SLURM_ARRAY_TASK_ID", "x1"}, {"SLURM_ARRAY_TASK_COUNT", "3"}}, 0, -1, 0,
                     "SLURM_ARRAY_TASK_ID='x1' is not a whole number"},
        ShardEnvCase{"neither", {{"HOME", "/root"}}, 4, -1, 0,
                     "neither a Slurm array job (SLURM_ARRAY_TASK_ID) nor a Kubernetes Indexed Job"}),
    [](const ::testing::TestParamInfo<ShardEnvCase>& info) { return std::string(info.param.name); });

TEST(FolderReport, LineIsOneJsonObjectWithEveryField)
{
    // The quote and the line break must be escaped: written raw, one would end the JSON string
    // early and the other would split the record over two lines.
    const PhotoEntry photo{QStringLiteral("in/a \"b\"\n\xc3\xbc.jpg"), QStringLiteral("x"), QStringLiteral("out/a.png"), {}};
    PhotoResult done;
    done.status = PhotoResult::Status::Done;
    done.filled = 2400;
    done.seconds = 1.23456;
    // The largest 32-bit seed, which would turn negative if it passed through a signed 32-bit
    // number on its way into the report.
    done.seed = 4294967295u;
    PhotoResult failed;
    failed.status = PhotoResult::Status::Failed;
    failed.error = QStringLiteral("cannot open in/a.jpg: no such file");
    for (const PhotoResult& result : {done, failed}) {
        const QByteArray line = CFillReport::Line(photo, result);
        // This covers the end of the line as well, so whoever writes the report has to add the
        // line break.
        EXPECT_FALSE(line.contains('\n'));
        QJsonParseError problem;
        const QJsonObject o = QJsonDocument::fromJson(line, &problem).object();
        ASSERT_EQ(problem.error, QJsonParseError::NoError) << line.toStdString();
        EXPECT_EQ(o.value(QStringLiteral("input")).toString(), photo.input);
        EXPECT_EQ(o.value(QStringLiteral("output")).toString(), photo.output);
        EXPECT_EQ(o.value(QStringLiteral("filled")).toDouble(), double(result.filled));
        if (result.status == PhotoResult::Status::Done) {
            EXPECT_EQ(o.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
            // A key that is absent reads as undefined, not as null, so this also demands that the
            // field is present. The same holds for the seed of a failed photo.
            EXPECT_TRUE(o.value(QStringLiteral("error")).isNull());
            EXPECT_EQ(o.value(QStringLiteral("seed")).toDouble(), 4294967295.0);
            // Seconds are rounded to three decimals: 1.23456 becomes 1.235.
            EXPECT_DOUBLE_EQ(o.value(QStringLiteral("seconds")).toDouble(), 1.235);
        } else {
            EXPECT_EQ(o.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
            EXPECT_EQ(o.value(QStringLiteral("error")).toString(), failed.error);
            EXPECT_TRUE(o.value(QStringLiteral("seed")).isNull());
        }
    }
}

TEST(FolderProgress, CountsTheTimeGoneAndLeft)
{
    int64_t now = 0;
    // The clock is handed in and counts milliseconds, so the test sets the time itself. With a
    // null stream nothing is drawn, but the line can still be asked for.
    CBatchProgress line(nullptr, 10, [&now] { return now; });
    // Before the first photo is counted there is no pace to work from, so no time left is given.
    EXPECT_EQ(line.CurrentLine(), "0 of 10 photos, 0:00 gone");
    now = 4000;
    // The first flag marks a failed photo, the second a skipped one. A failed photo still counts
    // towards the pace, a skipped one does not.
    line.Count(false, false);
    line.Count(true, false);
    // Two photos in 4 s: eight more take 16 s.
    EXPECT_EQ(line.CurrentLine(), "2 of 10 photos, 1 failed, 0:04 gone, about 0:16 left");
    line.Count(false, true);
    // A skipped photo takes no time: still 2 s a photo for the seven left.
    EXPECT_EQ(line.CurrentLine(), "3 of 10 photos, 1 failed, 1 skipped, 0:04 gone, about 0:14 left");
    // Takes seconds, unlike the clock: 3723 = 3600 + 2 * 60 + 3. Minutes are padded to two digits
    // only behind an hour.
    EXPECT_EQ(CBatchProgress::FormatDuration(3723), "1:02:03");
    EXPECT_EQ(CBatchProgress::FormatDuration(59), "0:59");
}

TEST(FolderProgress, DrawsOnTheStreamAndErasesAtTheEnd)
{
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    int64_t now = 0;
    {
        // The inner block ends the progress line's life before the stream is closed, so it never
        // outlives the stream it draws on.
        CBatchProgress line(out, 2, [&now] { return now; });
        now = 500;
        line.Count(true, false);
        line.PrintAbove("velmora-fill: cannot open b.png: no such file");
        now = 1000;
        line.Count(false, false);
        line.Finish();
    }
    // The buffer and its size are dependable only after a flush or close, so the stream is closed
    // before the text is read. The memory then belongs to the caller, who has to free it.
    std::fclose(out);
    const std::string text(buffer, size);
    std::free(buffer);
    // The carriage return goes back to the first column and the escape sequence erases to the end
    // of the line, so a shorter line leaves no remains of a longer one.
    EXPECT_NE(text.find("\r\x1b[K1 of 2 photos, 1 failed"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\x1b[Kvelmora-fill: cannot open b.png: no such file\n"), std::string::npos) << text;
    EXPECT_NE(text.find("2 of 2 photos, 1 failed, 0:01 gone"), std::string::npos) << text;
    // These four characters are the erase sequence itself: after Finish nothing of the progress
    // line stays on the terminal.
    EXPECT_EQ(text.substr(text.size() - 4), "\r\x1b[K");
}

struct JobsCase
{
    int cores;
    int photos;
    // Pixels of one photo; with 0 the memory sets no limit.
    int64_t pixels;
    int64_t memory;
    int jobs;
};

TEST(FolderJobs, OnePerCoreWithinThePhotosAndTheMemory)
{
    // Widened to 64 bits first, as 4 and 8 times this value do not fit in 32.
    const int64_t gib = int64_t(1) << 30;
    // The smallest limit wins, but at least one job runs. At 12 bytes a pixel a 3 MP photo needs
    // 36 MB, so 8 GiB holds far more than 15 and the cores decide, or the photos when there are
    // only 4. In the last case one photo needs 4.8 GB of the 1 GiB there is, which gives 0 and is
    // raised to 1.
    for (const JobsCase& c : {JobsCase{15, 200, 3000000, 8 * gib, 15}, JobsCase{15, 4, 3000000, 8 * gib, 4},
                              JobsCase{15, 200, 0, 8 * gib, 15},
                              // 100 MP photos at 12 bytes a pixel: 1.2 GB each in 4 GB.
                              JobsCase{15, 200, 100000000, 4 * gib, 3}, JobsCase{2, 200, 400000000, 1 * gib, 1}}) {
        EXPECT_EQ(CBatchRunner::DefaultJobs(c.cores, c.photos, c.pixels, c.memory), c.jobs)
            << c.cores << " cores, " << c.photos << " photos of " << c.pixels << " pixels";
    }
    // These ask the real machine, so only lower bounds can be checked.
    EXPECT_GE(CBatchRunner::AvailableCores(), 1);
    EXPECT_GT(CBatchRunner::AvailableMemory(), 0);
}

TEST(FolderJobs, EachFillGetsItsShareOfTheCores)
{
    // The arguments are cores, jobs and photos left. The cores are divided by the smaller of the
    // other two, 15 / min(15, 3) = 5, and the result never drops below 1, as with 2 cores for 8
    // jobs.
    EXPECT_EQ(CBatchRunner::ThreadShare(15, 15, 200), 1);
    EXPECT_EQ(CBatchRunner::ThreadShare(16, 4, 200), 4);
    // The last photos share the cores among fewer.
    EXPECT_EQ(CBatchRunner::ThreadShare(15, 15, 3), 5);
    EXPECT_EQ(CBatchRunner::ThreadShare(15, 15, 1), 15);
    EXPECT_EQ(CBatchRunner::ThreadShare(2, 8, 200), 1);
}

TEST(FolderPhotos, ImageNamesByTheirExtension)
{
    // Upper and lower case count the same, and the name alone decides, as none of these files
    // exists.
    for (const char* name : {"a.png", "b.JPG", "c.jpeg", "d.Tif", "e.tiff", "f.bmp", "g.gif", "h.dib", "i.rle"})
        EXPECT_TRUE(CPhotoList::IsImageName(QString::fromUtf8(name))) << name;
    // Only the last extension counts, so "a.png.bak" is refused, and "png" without a dot has no
    // extension.
    for (const char* name : {"notes.txt", "png", "a.png.bak", "a.webp", "README"})
        EXPECT_FALSE(CPhotoList::IsImageName(QString::fromUtf8(name))) << name;
}

} // namespace
