// velmora-fill spread over processes: shards 0..2 of 3, run by real GNU
// parallel, give exactly the unsharded run's results, and --shard auto takes
// its shard from a Slurm array job's or a Kubernetes Indexed Job's variables.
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
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "CliTestSupport.h"

namespace {

constexpr int kPhotos = 8;

// The photos in the order velmora-fill sorts them: by name, character by
// character ('B' before 'a', 'a 1' before 'a1').
const QStringList& photoNames()
{
    static const QStringList names = {QStringLiteral("B.png"),   QStringLiteral("a 1.png"), QStringLiteral("a1.png"),
                                      QStringLiteral("b.bmp"),   QStringLiteral("c.jpg"),   QStringLiteral("d.png"),
                                      QStringLiteral("e.tif"),   QStringLiteral("\u00e9t\u00e9.png")};
    return names;
}

QImage photo(int width, int height, int tone)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t h = (uint32_t(x) * 2654435761u) ^ (uint32_t(y + tone) * 40503u + 17u);
            image.setPixel(x, y, qRgb((x * 3 + int(h >> 13 & 31) + tone) & 0xFF, (y * 2 + tone) & 0xFF, int(h >> 20) & 0xFF));
        }
    return image;
}

std::map<QString, QByteArray> filesBelow(const QString& root)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(root).relativeFilePath(path)] = fileBytes(path);
    }
    return files;
}

// The inputs' names, in the order of the report's lines.
QStringList reportedNames(const QByteArray& report)
{
    QStringList names;
    for (const QByteArray& line : report.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        EXPECT_EQ(o.value(QStringLiteral("status")).toString(), QStringLiteral("done")) << line.toStdString();
        names << QFileInfo(o.value(QStringLiteral("input")).toString()).fileName();
    }
    return names;
}

class ShardRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_in = m_dir.filePath(QStringLiteral("in"));
        ASSERT_TRUE(QDir().mkpath(m_in));
        for (int i = 0; i < kPhotos; ++i)
            ASSERT_TRUE(photo(48 + i, 40, 30 * i).save(m_in + QLatin1Char('/') + photoNames()[i]));
    }

    QStringList fillArgs(const QString& out) const
    {
        return {m_in, QStringLiteral("--out-dir"), out, QStringLiteral("--rect"), QStringLiteral("9,7,12,10"),
                QStringLiteral("--seed"), QStringLiteral("4"), QStringLiteral("-q")};
    }

    // The run with the scheduler's variables (and nothing else of the kind) set.
    ProgramRun runWithEnvironment(const QStringList& args, const std::map<QString, QString>& variables) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_MIN",
                                 "SLURM_ARRAY_TASK_STEP", "JOB_COMPLETION_INDEX"})
            env.remove(QString::fromLatin1(name));
        for (const auto& [name, value] : variables)
            env.insert(name, value);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VELMORA_FILL_PROGRAM), args);
        ProgramRun run;
        if (!process.waitForFinished(120000))
            return run;
        run.exitCode = process.exitCode();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    QTemporaryDir m_dir;
    QString m_in;
};

TEST_F(ShardRun, ThreeShardsThroughGnuParallelGiveTheUnshardedResults)
{
    const QString parallel = QStandardPaths::findExecutable(QStringLiteral("parallel"));
    ASSERT_FALSE(parallel.isEmpty()) << "GNU parallel is missing: install Debian's package 'parallel' (the README's "
                                        "commands do)";
    const QString whole = m_dir.filePath(QStringLiteral("whole"));
    const ProgramRun unsharded = runFill(fillArgs(whole));
    ASSERT_EQ(unsharded.exitCode, 0) << unsharded.err.toStdString();

    const QString sharded = m_dir.filePath(QStringLiteral("sharded"));
    const QString joblog = m_dir.filePath(QStringLiteral("fill.joblog"));
    QStringList args = {QStringLiteral("--will-cite"), QStringLiteral("--halt"), QStringLiteral("never"),
                        QStringLiteral("--joblog"), joblog, QStringLiteral("--resume"), QStringLiteral("-j"),
                        QStringLiteral("3"), QStringLiteral(VELMORA_FILL_PROGRAM)};
    args << fillArgs(sharded) << QStringLiteral("--shard") << QStringLiteral("{}/3") << QStringLiteral("--report")
         << m_dir.filePath(QStringLiteral("shard-{}.jsonl")) << QStringLiteral(":::") << QStringLiteral("0")
         << QStringLiteral("1") << QStringLiteral("2");
    const auto runParallel = [&] {
        QProcess process;
        process.start(parallel, args);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(120000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    };
    runParallel();

    // Together exactly the unsharded results, byte for byte.
    const std::map<QString, QByteArray> expected = filesBelow(whole);
    ASSERT_EQ(int(expected.size()), kPhotos);
    EXPECT_TRUE(filesBelow(sharded) == expected);

    // Shard k took the photos at k, k + 3, ... of the sorted list, and the
    // three reports concatenate into one line per photo.
    QByteArray all;
    for (int k = 0; k < 3; ++k) {
        const QByteArray report = fileBytes(m_dir.filePath(QStringLiteral("shard-%1.jsonl").arg(k)));
        QStringList mine;
        for (int i = k; i < kPhotos; i += 3)
            mine << photoNames()[i];
        QStringList got = reportedNames(report);
        got.sort();
        mine.sort();
        EXPECT_EQ(got, mine) << "shard " << k;
        all += report;
    }
    QStringList every = reportedNames(all);
    every.sort();
    QStringList names = photoNames();
    names.sort();
    EXPECT_EQ(every, names);

    // The job log has the three shards, each ended with 0; with --resume a
    // second go runs none of them again.
    const QList<QByteArray> logged = fileBytes(joblog).trimmed().split('\n');
    ASSERT_EQ(logged.size(), 4) << fileBytes(joblog).toStdString();
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(logged[i].split('\t').value(6), QByteArray("0")) << logged[i].toStdString();
    const QByteArray before = fileBytes(m_dir.filePath(QStringLiteral("shard-0.jsonl")));
    ASSERT_TRUE(QFile::remove(m_dir.filePath(QStringLiteral("shard-0.jsonl"))));
    runParallel();
    EXPECT_FALSE(QFile::exists(m_dir.filePath(QStringLiteral("shard-0.jsonl")))) << "a finished shard ran again";
    EXPECT_EQ(fileBytes(joblog).trimmed().split('\n').size(), 4);
    EXPECT_FALSE(before.isEmpty());
}

struct AutoCase
{
    const char* name;
    std::map<QString, QString> variables;
    QStringList extra;
    int shard;   // -1: refused with `message`
    const char* message;
};

void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.name; }

class ShardAuto : public ShardRun, public ::testing::WithParamInterface<AutoCase>
{
};

TEST_P(ShardAuto, TakesTheShardTheSchedulerGave)
{
    const AutoCase& c = GetParam();
    const QString out = m_dir.filePath(QStringLiteral("out"));
    const QString report = m_dir.filePath(QStringLiteral("r.jsonl"));
    QStringList args = fillArgs(out);
    args << QStringLiteral("--shard") << QStringLiteral("auto") << QStringLiteral("--report") << report << c.extra;
    const ProgramRun run = runWithEnvironment(args, c.variables);
    if (c.shard < 0) {
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, QStringLiteral("velmora-fill: ") + QString::fromUtf8(c.message) + QLatin1Char('\n'));
        EXPECT_FALSE(QFile::exists(out));
        return;
    }
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    QStringList mine;
    for (int i = c.shard; i < kPhotos; i += 3)
        mine << photoNames()[i];
    QStringList got = reportedNames(fileBytes(report));
    got.sort();
    mine.sort();
    EXPECT_EQ(got, mine);
}

INSTANTIATE_TEST_SUITE_P(
    Schedulers, ShardAuto,
    ::testing::Values(
        AutoCase{"slurm_array",
                 {{QStringLiteral("SLURM_ARRAY_TASK_ID"), QStringLiteral("5")},
                  {QStringLiteral("SLURM_ARRAY_TASK_COUNT"), QStringLiteral("3")},
                  {QStringLiteral("SLURM_ARRAY_TASK_MIN"), QStringLiteral("4")}},
                 {},
                 1,
                 ""},
        AutoCase{"kubernetes_indexed_job",
                 {{QStringLiteral("JOB_COMPLETION_INDEX"), QStringLiteral("2")}},
                 {QStringLiteral("--shard-count"), QStringLiteral("3")},
                 2,
                 ""},
        AutoCase{"neither",
                 {},
                 {},
                 -1,
                 "--shard auto: neither a Slurm array job (SLURM_ARRAY_TASK_ID) nor a Kubernetes Indexed Job "
                 "(JOB_COMPLETION_INDEX) is running this; give --shard K/N instead"},
        AutoCase{"index_out_of_range",
                 {{QStringLiteral("JOB_COMPLETION_INDEX"), QStringLiteral("3")}},
                 {QStringLiteral("--shard-count"), QStringLiteral("3")},
                 -1,
                 "--shard auto: JOB_COMPLETION_INDEX=3 must be below --shard-count 3"}),
    [](const ::testing::TestParamInfo<AutoCase>& info) { return std::string(info.param.name); });

} // namespace
