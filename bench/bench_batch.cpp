// A folder of photos three ways, side by side in one run: velmora-fill over
// the folder, GNU parallel running one velmora-fill per photo on every core,
// and a shell loop of one run per photo. 200 JPEGs of 1 to 3 MP, each with a
// 60 x 40 hole, JPEG out. The three take turns, round after round, so a busy
// spell of the shared machine falls on all of them; the counters are the
// medians of wall and CPU time (every process's), their ratios, and each
// way's largest resident set of one process.
// Run by hand (Release): build/bench/bench_batch [--benchmark_filter=...]
// Needs GNU parallel (Debian's package `parallel`).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QStandardPaths>
#include <QTemporaryDir>

extern char** environ;

namespace {

constexpr int kPhotos = 200;
constexpr int kRounds = 5;
// The hole, the same place in every photo (all are at least 1200 x 900).
const char* const kRect = "600,450,60,40";

int cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Runs a command; its wall time and its CPU time (with that of the processes
// it waited for) in seconds, and the largest resident set of it or of any
// process it waited for, in KiB. False when it failed.
bool runTimed(const std::vector<std::string>& args, double* seconds, double* cpuSeconds, long* peakKiB)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *peakKiB = usage.ru_maxrss;
    *cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                  + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// 200 photo-like JPEGs from the example scene, each cut at its own offset and
// of one of five sizes from 1.1 to 3 MP.
bool makePhotos(const QString& folder)
{
    const QImage scene(QStringLiteral(VELMORA_EXAMPLES_DIR "/scene.png"));
    if (scene.isNull() || !QDir().mkpath(folder))
        return false;
    const QSize sizes[] = {{1200, 900}, {1400, 1000}, {1600, 1200}, {1800, 1350}, {2000, 1500}};
    for (int i = 0; i < kPhotos; ++i) {
        const QSize size = sizes[i % 5];
        QImage photo(size, QImage::Format_RGB32);
        QPainter painter(&photo);
        const int dx = (i * 37) % scene.width();
        const int dy = (i * 53) % scene.height();
        for (int y = -dy; y < size.height(); y += scene.height())
            for (int x = -dx; x < size.width(); x += scene.width())
                painter.drawImage(x, y, scene);
        painter.end();
        if (!photo.save(QStringLiteral("%1/photo-%2.jpg").arg(folder).arg(i, 3, 10, QLatin1Char('0')), "JPEG", 90))
            return false;
    }
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_Folder200Photos(benchmark::State& state)
{
    const std::string program = VELMORA_FILL_PROGRAM;
    const QString parallel = QStandardPaths::findExecutable(QStringLiteral("parallel"));
    if (program.empty() || !QFileInfo(QString::fromStdString(program)).isExecutable()) {
        state.SkipWithError("velmora-fill has not been built next to this benchmark");
        return;
    }
    if (parallel.isEmpty()) {
        state.SkipWithError("GNU parallel is missing (apt-get install parallel)");
        return;
    }
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in"));
    if (!dir.isValid() || !makePhotos(in)) {
        state.SkipWithError("cannot make the photos");
        return;
    }
    const std::string out = dir.filePath(QStringLiteral("out")).toStdString();
    const std::string inFolder = in.toStdString();
    const std::string jobs = std::to_string(cores());

    std::vector<std::string> photos;
    for (const QString& name : QDir(in).entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name))
        photos.push_back((in + QLatin1Char('/') + name).toStdString());

    const std::vector<std::string> folderRun = {program, inFolder, "--out-dir", out, "--rect", kRect, "--seed", "1", "-q"};
    std::vector<std::string> parallelRun = {parallel.toStdString(), "--will-cite", "-j", jobs, program, "{}", "-o",
                                            out + "/{/}", "--rect", kRect, "--seed", "1", "-q", ":::"};
    parallelRun.insert(parallelRun.end(), photos.begin(), photos.end());
    const std::vector<std::string> loopRun = {
        "sh", "-c",
        "for f in \"$1\"/*.jpg; do \"$2\" \"$f\" -o \"$3/${f##*/}\" --rect " + std::string(kRect)
            + " --seed 1 -q || exit 1; done",
        "sh", inFolder, program, out};

    struct Way
    {
        const char* name;
        const std::vector<std::string>* args;
        std::vector<double> seconds;
        std::vector<double> cpuSeconds;
        long peakKiB = 0;
    };
    std::vector<Way> ways = {{"folder", &folderRun, {}, {}, 0}, {"parallel", &parallelRun, {}, {}, 0}, {"loop", &loopRun, {}, {}, 0}};

    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (Way& way : ways) {
                QDir(QString::fromStdString(out)).removeRecursively();
                QDir().mkpath(QString::fromStdString(out));
                double seconds = 0;
                double cpu = 0;
                long peak = 0;
                if (!runTimed(*way.args, &seconds, &cpu, &peak)
                    || QDir(QString::fromStdString(out)).entryList(QDir::Files).size() != kPhotos) {
                    state.SkipWithError((std::string(way.name) + " failed").c_str());
                    return;
                }
                way.seconds.push_back(seconds);
                way.cpuSeconds.push_back(cpu);
                way.peakKiB = std::max(way.peakKiB, peak);
            }
        }
    }
    const double folder = median(ways[0].seconds);
    const double parallelSeconds = median(ways[1].seconds);
    const double loop = median(ways[2].seconds);
    for (const Way& way : ways) {
        state.counters[std::string(way.name) + "_s"] = median(way.seconds);
        state.counters[std::string(way.name) + "_cpu_s"] = median(way.cpuSeconds);
        state.counters[std::string(way.name) + "_peak_MiB"] = double(way.peakKiB) / 1024.0;
    }
    state.counters["folder_photos_per_s"] = kPhotos / folder;
    // Throughput ratios: how many times as many photos a second.
    state.counters["folder_vs_parallel"] = parallelSeconds / folder;
    state.counters["folder_vs_loop"] = loop / folder;
    state.counters["folder_vs_loop_per_core"] = loop / folder / cores();
    state.counters["cores"] = cores();
}

} // namespace

BENCHMARK(BM_Folder200Photos)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
