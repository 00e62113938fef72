// velmora-fill over folders: each result the very bytes of a one-file run,
// failures reported while the rest is done, the report's lines, what is
// refused before any work, and a run cut short by Ctrl-C or a full disk.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "CliTestSupport.h"

namespace {

QImage photo(int width, int height, int tone) { return grainyPhoto(width, height, tone); }

bool makeFolder(const QString& path) { return QDir().mkpath(path); }

// Every file below root, as paths relative to it.
std::set<QString> filesBelow(const QString& root)
{
    std::set<QString> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(QDir(root).relativeFilePath(it.next()));
    return files;
}

std::vector<QJsonObject> reportLines(const QString& path)
{
    std::vector<QJsonObject> lines;
    for (const QByteArray& line : fileBytes(path).split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError problem;
        const QJsonDocument document = QJsonDocument::fromJson(line, &problem);
        EXPECT_EQ(problem.error, QJsonParseError::NoError) << line.toStdString();
        lines.push_back(document.object());
    }
    return lines;
}

std::map<QString, QJsonObject> byInput(const std::vector<QJsonObject>& lines)
{
    std::map<QString, QJsonObject> map;
    for (const QJsonObject& o : lines)
        map[o.value(QStringLiteral("input")).toString()] = o;
    return map;
}

// The one-file run of the same photo with the same options.
QByteArray singleRun(const QString& input, const QString& output, const QStringList& options)
{
    QStringList args = {input, QStringLiteral("-o"), output, QStringLiteral("-q")};
    args << options;
    const ProgramRun run = runFill(args);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    return fileBytes(output);
}

struct SameBytesCase
{
    const char* name;
    QStringList options;   // the one-file form's, given to both runs
    QStringList jobs;      // the folder run's own
};

void PrintTo(const SameBytesCase& c, std::ostream* os) { *os << c.name; }

class FolderRun : public ::testing::TestWithParam<SameBytesCase>
{
};

TEST_P(FolderRun, EachResultIsTheOneFileRunsBytes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString in = dir.filePath(QStringLiteral("in"));
    ASSERT_TRUE(makeFolder(in + QStringLiteral("/inside")));
    // Names with a space and letters beyond ASCII, every format kept.
    const std::vector<std::pair<QString, QImage>> photos = {
        {QStringLiteral("a.png"), photo(70, 50, 0)},
        {QStringLiteral("b c.bmp"), photo(64, 48, 40)},
        {QStringLiteral("\u00fcber \u5199\u771f.png"), photo(80, 60, 80)},
        {QStringLiteral("d.jpg"), photo(72, 56, 120)},
        {QStringLiteral("e.tif"), photo(60, 60, 160)},
    };
    for (const auto& [name, image] : photos)
        ASSERT_TRUE(image.save(in + QLatin1Char('/') + name)) << name.toStdString();
    // Passed over: a hidden photo, a text file, and a folder without --recursive.
    ASSERT_TRUE(photo(40, 40, 3).save(in + QStringLiteral("/.hidden.png")));
    ASSERT_TRUE(writeFile(in + QStringLiteral("/notes.txt"), "not a photo\n"));
    ASSERT_TRUE(photo(40, 40, 5).save(in + QStringLiteral("/inside/f.png")));

    const QString out = dir.filePath(QStringLiteral("out"));
    const QString report = dir.filePath(QStringLiteral("report.jsonl"));
    QStringList args = {in, QStringLiteral("--out-dir"), out, QStringLiteral("--report"), report};
    args << GetParam().options << GetParam().jobs;
    const ProgramRun run = runFill(args);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    EXPECT_EQ(run.out, QStringLiteral("velmora-fill: 5 of 5 photos filled; 2 other files passed over; the results are in %1\n")
                           .arg(out));

    std::set<QString> expected;
    for (const auto& entry : photos)
        expected.insert(entry.first);
    EXPECT_EQ(filesBelow(out), expected);

    const std::map<QString, QJsonObject> lines = byInput(reportLines(report));
    EXPECT_EQ(lines.size(), photos.size());
    const QString singles = dir.filePath(QStringLiteral("single"));
    ASSERT_TRUE(makeFolder(singles));
    for (const auto& entry : photos) {
        const QString& name = entry.first;
        SCOPED_TRACE(name.toStdString());
        const QString input = in + QLatin1Char('/') + name;
        const QByteArray result = fileBytes(out + QLatin1Char('/') + name);
        ASSERT_FALSE(result.isEmpty());
        EXPECT_TRUE(result == singleRun(input, singles + QLatin1Char('/') + name, GetParam().options));
        const auto line = lines.find(input);
        ASSERT_NE(line, lines.end());
        const QJsonObject& o = line->second;
        EXPECT_EQ(o.value(QStringLiteral("output")).toString(), out + QLatin1Char('/') + name);
        EXPECT_EQ(o.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
        EXPECT_TRUE(o.value(QStringLiteral("error")).isNull());
        EXPECT_EQ(o.value(QStringLiteral("filled")).toDouble(), 14.0 * 11.0);
        EXPECT_EQ(o.value(QStringLiteral("seed")).toDouble(), 9.0);
        EXPECT_GE(o.value(QStringLiteral("seconds")).toDouble(), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, FolderRun,
    ::testing::Values(SameBytesCase{"exact_three_at_once",
                                    {QStringLiteral("--rect"), QStringLiteral("20,15,14,11"), QStringLiteral("--seed"),
                                     QStringLiteral("9")},
                                    {QStringLiteral("--jobs"), QStringLiteral("3")}},
                      SameBytesCase{"structure_on_two_threads_each",
                                    {QStringLiteral("--rect"), QStringLiteral("20,15,14,11"), QStringLiteral("--seed"),
                                     QStringLiteral("9"), QStringLiteral("--method"), QStringLiteral("structure"),
                                     QStringLiteral("--threads"), QStringLiteral("2"), QStringLiteral("--margin"),
                                     QStringLiteral("12")},
                                    {}},
                      SameBytesCase{"lasso_one_at_a_time",
                                    {QStringLiteral("--lasso"), QStringLiteral("20,15 34,15 34,26 20,26"),
                                     QStringLiteral("--seed"), QStringLiteral("9")},
                                    {QStringLiteral("-j"), QStringLiteral("1")}}),
    [](const ::testing::TestParamInfo<SameBytesCase>& info) { return std::string(info.param.name); });

TEST(FolderRunFailures, EachIsReportedAndTheRestDone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString in = dir.filePath(QStringLiteral("in"));
    ASSERT_TRUE(makeFolder(in));
    ASSERT_TRUE(photo(60, 48, 0).save(in + QStringLiteral("/a.png")));
    ASSERT_TRUE(writeFile(in + QStringLiteral("/b.png"), QByteArray("\x89PNG\r\n\x1a\n damaged", 17)));
    ASSERT_TRUE(photo(40, 30, 1).save(in + QStringLiteral("/c.png")));
    ASSERT_TRUE(photo(60, 48, 2).save(in + QStringLiteral("/d.png")));
    QImage mask(60, 48, QImage::Format_RGB32);
    mask.fill(Qt::black);
    for (int y = 10; y < 20; ++y)
        for (int x = 12; x < 30; ++x)
            mask.setPixel(x, y, qRgb(255, 255, 255));
    const QString maskFile = dir.filePath(QStringLiteral("mask.png"));
    ASSERT_TRUE(mask.save(maskFile));

    const QString out = dir.filePath(QStringLiteral("out"));
    const QString report = dir.filePath(QStringLiteral("report.jsonl"));
    const QStringList options = {QStringLiteral("--mask"), maskFile, QStringLiteral("--seed"), QStringLiteral("3")};
    // One at a time, so that d.png comes after both failures.
    const ProgramRun run = runFill(
        QStringList{in, QStringLiteral("--out-dir"), out, QStringLiteral("--report"), report, QStringLiteral("-j"), QStringLiteral("1")}
        + options);
    EXPECT_EQ(run.exitCode, 1);
    const QString damaged = QStringLiteral("cannot open %1/b.png: not an image that can be read").arg(in);
    const QString wrongSize = QStringLiteral("mask %1 is 60x48 but %2/c.png is 40x30").arg(maskFile, in);
    // (libpng may say a word of its own about the damaged file.)
    QStringList errors = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts).filter(QRegularExpression(QStringLiteral("^velmora-fill: ")));
    errors.sort();
    EXPECT_EQ(errors, QStringList({QStringLiteral("velmora-fill: ") + damaged, QStringLiteral("velmora-fill: ") + wrongSize}))
        << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("velmora-fill: 2 of 4 photos filled, 2 failed"))) << run.out.toStdString();

    EXPECT_EQ(filesBelow(out), (std::set<QString>{QStringLiteral("a.png"), QStringLiteral("d.png")}));
    EXPECT_TRUE(fileBytes(out + QStringLiteral("/d.png"))
                == singleRun(in + QStringLiteral("/d.png"), dir.filePath(QStringLiteral("d.png")), options));

    const std::map<QString, QJsonObject> lines = byInput(reportLines(report));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.at(in + QStringLiteral("/a.png")).value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    EXPECT_EQ(lines.at(in + QStringLiteral("/a.png")).value(QStringLiteral("filled")).toDouble(), 180.0);
    const QJsonObject& b = lines.at(in + QStringLiteral("/b.png"));
    EXPECT_EQ(b.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(b.value(QStringLiteral("error")).toString(), damaged);
    const QJsonObject& c = lines.at(in + QStringLiteral("/c.png"));
    EXPECT_EQ(c.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(c.value(QStringLiteral("error")).toString(), wrongSize);
    EXPECT_EQ(c.value(QStringLiteral("filled")).toDouble(), 0.0);
}

TEST(FolderRunMasks, EachPhotosMaskByNameAndTheTreeKept)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString in = dir.filePath(QStringLiteral("in"));
    const QString masks = dir.filePath(QStringLiteral("masks"));
    ASSERT_TRUE(makeFolder(in + QStringLiteral("/sub")));
    ASSERT_TRUE(makeFolder(masks + QStringLiteral("/sub")));
    ASSERT_TRUE(photo(50, 40, 0).save(in + QStringLiteral("/x.jpg")));
    ASSERT_TRUE(photo(50, 40, 1).save(in + QStringLiteral("/sub/y.png")));
    ASSERT_TRUE(photo(50, 40, 2).save(in + QStringLiteral("/sub/z.png")));
    QImage mask(50, 40, QImage::Format_RGB32);
    mask.fill(Qt::black);
    for (int y = 5; y < 12; ++y)
        for (int x = 8; x < 20; ++x)
            mask.setPixel(x, y, qRgb(255, 0, 0));
    ASSERT_TRUE(mask.save(masks + QStringLiteral("/x.png")));
    mask.setPixel(30, 30, qRgb(0, 0, 9));   // a different mask for y
    ASSERT_TRUE(mask.save(masks + QStringLiteral("/sub/y.png")));

    const QString out = dir.filePath(QStringLiteral("out"));
    const ProgramRun run = runFill({in, QStringLiteral("--out-dir"), out, QStringLiteral("-r"), QStringLiteral("--mask-dir"),
                                    masks, QStringLiteral("--format"), QStringLiteral("bmp"), QStringLiteral("--seed"),
                                    QStringLiteral("5")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, QStringLiteral("velmora-fill: no mask %1/sub/z.png for %2/sub/z.png\n").arg(masks, in));
    EXPECT_EQ(filesBelow(out), (std::set<QString>{QStringLiteral("x.bmp"), QStringLiteral("sub/y.bmp")}));
    for (const char* name : {"x", "sub/y"}) {
        SCOPED_TRACE(name);
        const QString base = QString::fromUtf8(name);
        const QString input = in + QLatin1Char('/') + base + (base == QLatin1String("x") ? ".jpg" : ".png");
        const QByteArray single =
            singleRun(input, dir.filePath(base.section(QLatin1Char('/'), -1) + QStringLiteral(".bmp")),
                      {QStringLiteral("--mask"), masks + QLatin1Char('/') + base + QStringLiteral(".png"),
                       QStringLiteral("--seed"), QStringLiteral("5")});
        EXPECT_TRUE(fileBytes(out + QLatin1Char('/') + base + QStringLiteral(".bmp")) == single);
    }
}

struct RefusalCase
{
    const char* name;
    // In the folder made for the case: "in" holds a.jpg and a.png, "empty"
    // nothing; $D is the folder itself.
    QStringList args;
    const char* message;   // the one line, $D replaced
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class FolderRunRefusal : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(FolderRunRefusal, BeforeAnyWork)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString d = dir.path();
    ASSERT_TRUE(makeFolder(d + QStringLiteral("/in")));
    ASSERT_TRUE(makeFolder(d + QStringLiteral("/empty")));
    ASSERT_TRUE(writeFile(d + QStringLiteral("/empty/.keep"), ""));
    ASSERT_TRUE(photo(40, 30, 0).save(d + QStringLiteral("/in/a.jpg")));
    ASSERT_TRUE(photo(40, 30, 1).save(d + QStringLiteral("/in/a.png")));
    const std::set<QString> before = filesBelow(d);

    QStringList args;
    for (const QString& a : GetParam().args)
        args << QString(a).replace(QStringLiteral("$D"), d);
    args << QStringLiteral("--rect") << QStringLiteral("5,5,6,6");
    const ProgramRun run = runFill(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, QStringLiteral("velmora-fill: ") + QString::fromUtf8(GetParam().message).replace(QStringLiteral("$D"), d)
                           + QLatin1Char('\n'));
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_EQ(filesBelow(d), before);
    EXPECT_FALSE(QFileInfo::exists(d + QStringLiteral("/out")));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, FolderRunRefusal,
    ::testing::Values(
        RefusalCase{"empty_folder", {QStringLiteral("$D/empty"), QStringLiteral("--out-dir"), QStringLiteral("$D/out")},
                    "nothing to fill: no image file in '$D/empty' (--recursive also looks in the folders inside)"},
        RefusalCase{"two_photos_one_result",
                    {QStringLiteral("$D/in"), QStringLiteral("--out-dir"), QStringLiteral("$D/out"),
                     QStringLiteral("--format"), QStringLiteral("png")},
                    "$D/in/a.jpg and $D/in/a.png would both be written to $D/out/a.png; nothing was filled"},
        RefusalCase{"result_over_its_photo",
                    {QStringLiteral("$D/in/"), QStringLiteral("--out-dir"), QStringLiteral("$D/in/../in")},
                    "the result of $D/in/a.jpg would replace the photo $D/in/../in/a.jpg; choose another --out-dir "
                    "or a --format"},
        RefusalCase{"no_such_input",
                    {QStringLiteral("$D/in/a.jpg"), QStringLiteral("$D/gone"), QStringLiteral("--out-dir"),
                     QStringLiteral("$D/out")},
                    "$D/gone: no such file or folder"},
        RefusalCase{"shard_out_of_range",
                    {QStringLiteral("$D/in"), QStringLiteral("--out-dir"), QStringLiteral("$D/out"),
                     QStringLiteral("--shard"), QStringLiteral("2/2")},
                    "--shard: '2/2': the shard index must be below the count (0 to 1) (see velmora-fill --help)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(FolderRunTree, OutputFolderInsideTheInputIsNotTakenAsInput)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString in = dir.filePath(QStringLiteral("in"));
    ASSERT_TRUE(makeFolder(in + QStringLiteral("/sub")));
    ASSERT_TRUE(photo(40, 30, 0).save(in + QStringLiteral("/a.png")));
    ASSERT_TRUE(photo(40, 30, 1).save(in + QStringLiteral("/sub/b.png")));
    const QString out = in + QStringLiteral("/results");
    const QStringList args = {in, QStringLiteral("--out-dir"), out, QStringLiteral("-r"), QStringLiteral("--rect"),
                              QStringLiteral("5,5,8,8"), QStringLiteral("--seed"), QStringLiteral("1"), QStringLiteral("-q")};
    ASSERT_EQ(runFill(args).exitCode, 0);
    const QByteArray first = fileBytes(out + QStringLiteral("/sub/b.png"));
    const ProgramRun again = runFill(args);
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.isEmpty());
    EXPECT_EQ(filesBelow(out), (std::set<QString>{QStringLiteral("a.png"), QStringLiteral("sub/b.png")}));
    EXPECT_TRUE(fileBytes(out + QStringLiteral("/sub/b.png")) == first);
}

TEST(FolderRunSkipExisting, KeepsWhatIsThereAndSaysSo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString in = dir.filePath(QStringLiteral("in"));
    const QString out = dir.filePath(QStringLiteral("out"));
    ASSERT_TRUE(makeFolder(in));
    ASSERT_TRUE(makeFolder(out));
    ASSERT_TRUE(photo(40, 30, 0).save(in + QStringLiteral("/a.png")));
    ASSERT_TRUE(photo(40, 30, 1).save(in + QStringLiteral("/b.png")));
    ASSERT_TRUE(writeFile(out + QStringLiteral("/a.png"), "an earlier result"));
    const QString report = dir.filePath(QStringLiteral("r.jsonl"));
    const ProgramRun run = runFill({in, QStringLiteral("--out-dir"), out, QStringLiteral("--skip-existing"),
                                    QStringLiteral("--rect"), QStringLiteral("5,5,8,8"), QStringLiteral("--report"), report});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, QStringLiteral("velmora-fill: 1 of 2 photos filled, 1 skipped (their results exist); the results "
                                      "are in %1\n")
                           .arg(out));
    EXPECT_EQ(fileBytes(out + QStringLiteral("/a.png")), QByteArray("an earlier result"));
    EXPECT_FALSE(QImage(out + QStringLiteral("/b.png")).isNull());
    const std::map<QString, QJsonObject> lines = byInput(reportLines(report));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.at(in + QStringLiteral("/a.png")).value(QStringLiteral("status")).toString(), QStringLiteral("skipped"));
    EXPECT_TRUE(lines.at(in + QStringLiteral("/a.png")).value(QStringLiteral("seed")).isNull());
    EXPECT_EQ(lines.at(in + QStringLiteral("/b.png")).value(QStringLiteral("status")).toString(), QStringLiteral("done"));
}

TEST(FolderRunTerminal, OneProgressLineAndNothingWithQuiet)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString in = dir.filePath(QStringLiteral("in"));
    ASSERT_TRUE(makeFolder(in));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(photo(40, 30, i).save(in + QStringLiteral("/p%1.png").arg(i)));
    ASSERT_TRUE(writeFile(in + QStringLiteral("/p9.png"), "damaged"));
    int code = -1;
    const QByteArray shown = runFillOnTerminal(
        {in, QStringLiteral("--out-dir"), dir.filePath(QStringLiteral("out")), QStringLiteral("--rect"), QStringLiteral("5,5,8,8")},
        &code);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(shown.contains("\r\x1b[K0 of 4 photos, 0:00 gone")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("\r\x1b[Kvelmora-fill: cannot open %1/p9.png: not an image that can be read")
                                   .arg(in)
                                   .toUtf8()))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains("velmora-fill: 3 of 4 photos filled, 1 failed")) << shown.toStdString();

    const QByteArray quiet = runFillOnTerminal({in, QStringLiteral("--out-dir"), dir.filePath(QStringLiteral("quiet")),
                                                QStringLiteral("--rect"), QStringLiteral("5,5,8,8"), QStringLiteral("-q")},
                                               &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(quiet, QStringLiteral("velmora-fill: cannot open %1/p9.png: not an image that can be read\r\n").arg(in).toUtf8());
}

TEST(FolderRunInterrupt, KeepsTheFinishedResultsWholeAndWritesNoOther)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString in = dir.filePath(QStringLiteral("in"));
    ASSERT_TRUE(makeFolder(in));
    constexpr int kPhotos = 40;
    for (int i = 0; i < kPhotos; ++i)
        ASSERT_TRUE(photo(320, 240, i).save(in + QStringLiteral("/p%1.png").arg(i, 2, 10, QLatin1Char('0'))));
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString report = dir.filePath(QStringLiteral("r.jsonl"));
    const QStringList options = {QStringLiteral("--rect"), QStringLiteral("60,50,150,110"), QStringLiteral("--seed"),
                                 QStringLiteral("2"), QStringLiteral("--threads"), QStringLiteral("1")};
    int code = -1;
    const QByteArray shown = runFillOnTerminal(
        QStringList{in, QStringLiteral("--out-dir"), out, QStringLiteral("-j"), QStringLiteral("2"), QStringLiteral("--report"),
                    report} + options,
        &code, QRegularExpression(QStringLiteral("[1-9][0-9]* of 40 photos")));   // two may end at once
    EXPECT_EQ(code, 130) << shown.toStdString();
    EXPECT_TRUE(shown.contains("velmora-fill: interrupted: ")) << shown.toStdString();

    // Only whole results, each with its line in the report; no temporary file.
    const std::set<QString> written = filesBelow(out);
    EXPECT_GE(written.size(), 1u);
    EXPECT_LT(written.size(), size_t(kPhotos));
    const std::vector<QJsonObject> lines = reportLines(report);
    EXPECT_EQ(lines.size(), written.size());
    for (const QJsonObject& o : lines) {
        EXPECT_EQ(o.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
        EXPECT_EQ(written.count(QFileInfo(o.value(QStringLiteral("output")).toString()).fileName()), 1u);
    }
    const QString first = *written.begin();
    EXPECT_TRUE(fileBytes(out + QLatin1Char('/') + first)
                == singleRun(in + QLatin1Char('/') + first, dir.filePath(first), options));
}

// A disk that fills up: that photo fails and the run stops. The disk is a
// small tmpfs in a mount namespace of the run's own, which only root can make.
TEST(FolderRunFullDisk, ThatPhotoFailsAndTheRunStops)
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty() || QProcess::execute(unshare, {QStringLiteral("-m"), QStringLiteral("true")}) != 0)
        GTEST_SKIP() << "cannot make a mount namespace here (needs root and unshare)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString in = dir.filePath(QStringLiteral("in"));
    const QString out = dir.filePath(QStringLiteral("out"));
    ASSERT_TRUE(makeFolder(in));
    ASSERT_TRUE(makeFolder(out));
    constexpr int kPhotos = 12;
    for (int i = 0; i < kPhotos; ++i)
        ASSERT_TRUE(photo(85, 64, i).save(in + QStringLiteral("/p%1.bmp").arg(i, 2, 10, QLatin1Char('0'))));
    const QString report = dir.filePath(QStringLiteral("r.jsonl"));
    // Each result is a BMP of 16 374 bytes: a few fit in 64 KiB.
    const QString script = QStringLiteral("mount -t tmpfs -o size=64k tmpfs \"$2\" && exec \"$1\" \"$3\" --out-dir \"$2\" "
                                          "--rect 20,20,10,10 -j 1 --report \"$4\"");
    QProcess process;
    process.start(unshare, {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"),
                            QStringLiteral(VELMORA_FILL_PROGRAM), out, in, report});
    ASSERT_TRUE(process.waitForFinished(120000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 1) << err.toStdString();
    // One photo at a time: those before the full disk done, the one it
    // refused failed, none after it begun.
    const std::vector<QJsonObject> lines = reportLines(report);
    ASSERT_GE(lines.size(), 2u);
    ASSERT_LT(lines.size(), size_t(kPhotos));
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].value(QStringLiteral("status")).toString(), QStringLiteral("done")) << i;
    const QJsonObject& last = lines.back();
    EXPECT_EQ(last.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    const QString refused = QStringLiteral("cannot write %1/p%2.bmp: the image could not be written")
                                .arg(out)
                                .arg(int(lines.size()) - 1, 2, 10, QLatin1Char('0'));
    EXPECT_EQ(last.value(QStringLiteral("error")).toString(), refused);
    EXPECT_EQ(err, QStringLiteral("velmora-fill: %1\nvelmora-fill: the disk of %2 is full: stopped; the photos not begun "
                                  "are left for another run (--skip-existing passes over the ones done)\n")
                       .arg(refused, out));
    // The tmpfs went with its namespace; the folder below it is untouched.
    EXPECT_TRUE(filesBelow(out).empty());
}

} // namespace
