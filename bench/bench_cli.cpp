// velmora-fill end to end: decode, masks, fill and save, as a user runs it,
// with the peak resident memory of each run as a counter.
// Run by hand (Release): build/bench/bench_cli
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

extern char** environ;

namespace {

// Runs the program; returns its exit status and its peak resident set in KiB.
bool runOnce(const std::vector<std::string>& args, long* peakKiB)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    *peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void runBenchmark(benchmark::State& state, const std::vector<std::string>& args)
{
    const std::string program = VELMORA_FILL_PROGRAM;
    if (program.empty() || !QFileInfo(QString::fromStdString(program)).isExecutable()) {
        state.SkipWithError("velmora-fill has not been built next to this benchmark");
        return;
    }
    std::vector<std::string> full = {program};
    full.insert(full.end(), args.begin(), args.end());
    long peak = 0;
    for (auto _ : state) {
        if (!runOnce(full, &peak)) {
            state.SkipWithError("velmora-fill failed");
            return;
        }
    }
    state.counters["peak_MiB"] = double(peak) / 1024.0;
}

QTemporaryDir& scratch()
{
    static QTemporaryDir dir;
    return dir;
}

void BM_SceneLasso(benchmark::State& state)
{
    const QString examples = QStringLiteral(VELMORA_EXAMPLES_DIR);
    runBenchmark(state, {(examples + QStringLiteral("/scene.png")).toStdString(), "-o",
                         scratch().filePath(QStringLiteral("scene.png")).toStdString(), "--lasso-file",
                         (examples + QStringLiteral("/scene.lasso")).toStdString(), "--seed", "1", "-q"});
}

// A 4000 x 3000 picture tiled from the example scene.
bool writeTiledScene(const QString& path, const char* format, int quality)
{
    const QImage tile(QStringLiteral(VELMORA_EXAMPLES_DIR "/scene.png"));
    if (tile.isNull())
        return false;
    QImage large(4000, 3000, QImage::Format_RGB32);
    QPainter painter(&large);
    for (int y = 0; y < large.height(); y += tile.height())
        for (int x = 0; x < large.width(); x += tile.width())
            painter.drawImage(x, y, tile);
    painter.end();
    return large.save(path, format, quality);
}

// A 4000 x 3000 photo tiled from the example and a 120 x 90 hole: the
// memory of a big image with a small selection. Output format from the argument.
void BM_LargeImageSmallRect(benchmark::State& state, const char* extension)
{
    const QString input = scratch().filePath(QStringLiteral("large.png"));
    if (!QFileInfo::exists(input)) {
        if (!writeTiledScene(input, "PNG", -1)) {
            state.SkipWithError("cannot make the large image");
            return;
        }
    }
    runBenchmark(state, {input.toStdString(), "-o",
                         scratch().filePath(QStringLiteral("large-out") + QLatin1String(extension)).toStdString(),
                         "--rect", "2000,1500,120,90", "--seed", "1", "-q"});
}

// The same photo as a quality-92 JPEG and a 1-pixel hole, JPEG out: the
// decode, the comparison and the block-keeping save.
void BM_LargeJpegOnePixel(benchmark::State& state)
{
    const QString input = scratch().filePath(QStringLiteral("large.jpg"));
    if (!QFileInfo::exists(input)) {
        if (!writeTiledScene(input, "JPEG", 92)) {
            state.SkipWithError("cannot make the large JPEG");
            return;
        }
    }
    runBenchmark(state, {input.toStdString(), "-o", scratch().filePath(QStringLiteral("large-out.jpg")).toStdString(),
                         "--rect", "2000,1500,1,1", "--seed", "1", "-q"});
}

} // namespace

BENCHMARK(BM_SceneLasso)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_LargeImageSmallRect, png, ".png")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_LargeImageSmallRect, bmp, ".bmp")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LargeJpegOnePixel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
