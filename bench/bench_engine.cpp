// Fill job timings: a photo-like texture made in memory, holes of three
// sizes, the same holes in a 4000 x 3000 image tiled from the same texture,
// one thread against the whole machine. Run by hand (Release):
// build/bench/bench_engine [--benchmark_filter=4000x3000]
// cpu_per_job is the process's CPU time (every thread) per job. The Apart
// cases run the same job on every thread at once, each on a one-thread
// engine of its own: what a job costs this machine with all its cores busy
// and nothing shared, the floor for the CPU time of a job on every core.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

#include <QDir>
#include <QImage>

#include "CBufferFillSurface.h"
#include "CFillEngine.h"
#include "CStructureFill.h"

namespace {

constexpr int32_t kTextureWidth = 1024;
constexpr int32_t kTextureHeight = 768;

// Smooth gradients, soft blobs, a few hard edges (bands and a grid of
// "planks") and per-pixel noise of a few levels, as a photograph has: enough
// structure that matches are not trivially of cost 0, deterministic from run
// to run. On the sample photographs the engine spends about as long per
// visit as on this texture.
std::vector<uint8_t> makeTexture()
{
    std::vector<uint8_t> px(size_t(kTextureWidth) * kTextureHeight * 3);
    uint32_t h = 0x9e3779b9u;
    for (int32_t y = 0; y < kTextureHeight; ++y)
        for (int32_t x = 0; x < kTextureWidth; ++x) {
            h ^= h << 13;
            h ^= h >> 17;
            h ^= h << 5;
            // Sensor-like noise: mostly shared by the channels (luma), a little
            // of each channel's own (chroma), a few levels either way.
            const double luma = double(h % 11) - 5.0;
            const double chroma[3] = {double((h >> 8) % 5) - 2.0, double((h >> 12) % 5) - 2.0, double((h >> 16) % 5) - 2.0};
            const double gx = double(x) / kTextureWidth, gy = double(y) / kTextureHeight;
            const double blob = 45.0 * std::sin(x * 0.021 + std::cos(y * 0.017) * 2.0) * std::cos(y * 0.013);
            const double plank = ((x / 64 + y / 48) % 2 == 0) ? 18.0 : -18.0;
            const double band = (std::fmod(x * 0.6 + y, 97.0) < 6.0) ? -50.0 : 0.0;
            const double base[3] = {70.0 + 90.0 * gx, 90.0 + 80.0 * gy, 140.0 - 60.0 * gx * gy};
            uint8_t* p = &px[(size_t(y) * kTextureWidth + x) * 3];
            for (int c = 0; c < 3; ++c) {
                const double v = base[c] + blob * (1.0 - 0.3 * c) + plank + band + luma + chroma[c];
                p[c] = uint8_t(std::clamp(v, 0.0, 255.0));
            }
        }
    return px;
}

const std::vector<uint8_t>& texture()
{
    static const std::vector<uint8_t> t = makeTexture();
    return t;
}

struct Scene
{
    int32_t width, height;
    std::vector<uint8_t> image, selection, sourceMask;
};

// A centred hole; sources are the hole's bounds grown by 50, minus the hole.
Scene makeScene(int32_t width, int32_t height, int32_t holeW, int32_t holeH)
{
    Scene s{width, height, std::vector<uint8_t>(size_t(width) * height * 3),
            std::vector<uint8_t>(size_t(width) * height, 0), std::vector<uint8_t>(size_t(width) * height, 255)};
    // Tiles of the texture, laid so that one tile sits centred on the image:
    // every image size then has the same pixels around its centred hole, and
    // the timings differ only by what the image's size costs.
    const std::vector<uint8_t>& t = texture();
    const int32_t shiftX = ((kTextureWidth - width) / 2 % kTextureWidth + kTextureWidth) % kTextureWidth;
    const int32_t shiftY = ((kTextureHeight - height) / 2 % kTextureHeight + kTextureHeight) % kTextureHeight;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t tx = (x + shiftX) % kTextureWidth, ty = (y + shiftY) % kTextureHeight;
            const uint8_t* from = &t[(size_t(ty) * kTextureWidth + tx) * 3];
            std::copy(from, from + 3, &s.image[(size_t(y) * width + x) * 3]);
        }
    const int32_t x0 = (width - holeW) / 2, y0 = (height - holeH) / 2;
    for (int32_t y = std::max(0, y0 - 50); y < std::min(height, y0 + holeH + 50); ++y)
        for (int32_t x = std::max(0, x0 - 50); x < std::min(width, x0 + holeW + 50); ++x) {
            const bool inHole = x >= x0 && x < x0 + holeW && y >= y0 && y < y0 + holeH;
            s.selection[size_t(y) * width + x] = inHole ? 255 : 0;
            s.sourceMask[size_t(y) * width + x] = inHole ? 255 : 0;
        }
    return s;
}

class CountingProgress : public IFillProgress
{
public:
    void SetLabel(const char*) override {}
    void SetRange(int32_t, int32_t) override {}
    void SetStep(int32_t) override {}
    void StepIt() override { ++m_steps; }
    int64_t m_steps = 0;
};

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The engine's thread count from the benchmark's argument (0: all).
void runScene(benchmark::State& state, const Scene& scene);

void runCase(benchmark::State& state, int32_t width, int32_t height, int32_t holeW, int32_t holeH)
{
    // The 4000 x 3000 scenes take a while to make; keep the last one.
    static Scene cached{0, 0, {}, {}, {}};
    static int32_t cachedHoleW = 0, cachedHoleH = 0;
    if (cached.width != width || cached.height != height || cachedHoleW != holeW || cachedHoleH != holeH) {
        cached = makeScene(width, height, holeW, holeH);
        cachedHoleW = holeW;
        cachedHoleH = holeH;
    }
    runScene(state, cached);
}

// The same centred hole in a real photograph, when the photo folder is there.
void runPhoto(benchmark::State& state, const char* name, int32_t holeW, int32_t holeH)
{
    const QImage photo = QImage(QDir(QStringLiteral(VELMORA_PHOTOS_DIR)).filePath(QString::fromLatin1(name)))
                             .convertToFormat(QImage::Format_RGB888);
    if (photo.isNull()) {
        state.SkipWithError("photo folder not available");
        for (auto _ : state) {
        }
        return;
    }
    Scene scene = makeScene(photo.width(), photo.height(), holeW, holeH);
    for (int32_t y = 0; y < scene.height; ++y) {
        const uchar* line = photo.constScanLine(y);
        for (int32_t x = 0; x < scene.width; ++x)
            for (int c = 0; c < 3; ++c)
                scene.image[(size_t(y) * scene.width + x) * 3 + c] = line[x * 3 + 2 - c];
    }
    runScene(state, scene);
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

struct Jobs
{
    double cpu = 0;     // seconds, by the clock given
    size_t peak = 0;    // the largest working memory of a job
};

// The benchmark's jobs one after another on the engine, each on a fresh copy
// of the scene's image, timed by `clock`.
Jobs fillRepeatedly(benchmark::State& state, const Scene& scene, CFillEngine& engine, double (*clock)())
{
    const int32_t width = scene.width, height = scene.height;
    std::vector<uint8_t> image = scene.image;
    FillJobOptions options;
    options.seed = 20261218;
    CountingProgress progress;
    Jobs jobs;
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(scene.image.begin(), scene.image.end(), image.begin());
        CBufferFillSurface surface(image.data(), width * 3, width, height, scene.selection.data(), width,
                                   scene.sourceMask.data(), width);
        state.ResumeTiming();
        const double cpuBefore = clock();
        const int result = engine.FillJobProc(&surface, &progress, nullptr, options);
        jobs.cpu += clock() - cpuBefore;
        if (result != 0)
            state.SkipWithError("fill job failed");
        jobs.peak = std::max(jobs.peak, engine.LastJob().peakBytes);
    }
    return jobs;
}

void runScene(benchmark::State& state, const Scene& scene)
{
    CFillEngine engine;
    engine.SetThreads(int32_t(state.range(0)));
    const Jobs jobs = fillRepeatedly(state, scene, engine, processCpuSeconds);
    const double visits = double(engine.LastJob().visits);
    state.counters["visits"] = visits;
    // Seconds per visit, shown with an SI prefix (u = microseconds).
    state.counters["time_per_visit"] = benchmark::Counter(
        visits * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_MB"] = double(jobs.peak) / (1024.0 * 1024.0);
    state.counters["threads"] = double(engine.LastJob().threads);
    state.counters["recomputed"] = double(engine.LastJob().recomputed);
    state.counters["helped"] = double(engine.LastJob().helped);
    state.counters["refreshed"] = double(engine.LastJob().refreshed);
    state.counters["cpu_per_job"] = benchmark::Counter(jobs.cpu, benchmark::Counter::kAvgIterations);
}

// One job after another on this benchmark thread's own one-thread engine and
// its own copy of the image; cpu_per_job is this thread's CPU time per job,
// averaged over the threads.
void runApart(benchmark::State& state, const Scene& scene)
{
    CFillEngine engine;
    engine.SetThreads(1);
    const Jobs jobs = fillRepeatedly(state, scene, engine, threadCpuSeconds);
    state.counters["cpu_per_job"] = benchmark::Counter(jobs.cpu / double(std::max<int64_t>(1, state.iterations())),
                                                       benchmark::Counter::kAvgThreads);
}

// The structure fill on the same scenes. Per stage: its median wall time
// (ms_<stage>) and the process's CPU time over it (cores_<stage>: 15 means
// all of 15 cores busy throughout).
void runStructure(benchmark::State& state, const Scene& scene)
{
    static const char* const kStageNames[kStructureStages] = {"prepare", "exemplar", "coarse", "finest",
                                                             "seams", "compose", "write"};
    CStructureFill fill;
    fill.SetThreads(int32_t(state.range(0)));
    std::vector<uint8_t> image = scene.image;
    FillJobOptions options;
    options.seed = 20261218;
    CountingProgress progress;
    std::vector<double> wall[kStructureStages], cpu[kStructureStages];
    double jobCpu = 0;
    size_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(scene.image.begin(), scene.image.end(), image.begin());
        CBufferFillSurface surface(image.data(), scene.width * 3, scene.width, scene.height, scene.selection.data(),
                                   scene.width, scene.sourceMask.data(), scene.width);
        state.ResumeTiming();
        const double cpuBefore = processCpuSeconds();
        if (fill.FillJobProc(&surface, &progress, nullptr, options) != 0)
            state.SkipWithError("fill job failed");
        jobCpu += processCpuSeconds() - cpuBefore;
        const StructureJobFigures& figures = fill.LastJob();
        peak = std::max(peak, figures.peakBytes);
        for (int32_t s = 0; s < kStructureStages; ++s) {
            wall[s].push_back(figures.stageSeconds[s]);
            cpu[s].push_back(figures.stageCpuSeconds[s]);
        }
    }
    auto median = [](std::vector<double> v) {
        if (v.empty())
            return 0.0;
        std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    for (int32_t s = 0; s < kStructureStages; ++s) {
        const double w = median(wall[s]), c = median(cpu[s]);
        state.counters[std::string("ms_") + kStageNames[s]] = 1000.0 * w;
        state.counters[std::string("cores_") + kStageNames[s]] = w > 0 ? c / w : 0.0;
    }
    state.counters["peak_MB"] = double(peak) / (1024.0 * 1024.0);
    state.counters["threads"] = double(fill.LastJob().threads);
    state.counters["cpu_per_job"] = benchmark::Counter(jobCpu, benchmark::Counter::kAvgIterations);
}

void BM_Structure_4000x3000_Hole625x500(benchmark::State& s)
{
    static const Scene scene = makeScene(4000, 3000, 625, 500);
    runStructure(s, scene);
}
void BM_Structure_4000x3000_Hole250x200(benchmark::State& s)
{
    static const Scene scene = makeScene(4000, 3000, 250, 200);
    runStructure(s, scene);
}

void BM_Fill_1024x768_Hole120x90(benchmark::State& s) { runCase(s, 1024, 768, 120, 90); }
void BM_Fill_1024x768_Hole250x200(benchmark::State& s) { runCase(s, 1024, 768, 250, 200); }
void BM_Fill_4000x3000_Hole120x90(benchmark::State& s) { runCase(s, 4000, 3000, 120, 90); }
void BM_Fill_4000x3000_Hole250x200(benchmark::State& s) { runCase(s, 4000, 3000, 250, 200); }
void BM_Fill_4000x3000_Hole625x500(benchmark::State& s) { runCase(s, 4000, 3000, 625, 500); }
// Each scene is made once, by whichever benchmark thread comes first.
void BM_Apart_4000x3000_Hole120x90(benchmark::State& s)
{
    static const Scene scene = makeScene(4000, 3000, 120, 90);
    runApart(s, scene);
}
void BM_Apart_4000x3000_Hole250x200(benchmark::State& s)
{
    static const Scene scene = makeScene(4000, 3000, 250, 200);
    runApart(s, scene);
}
void BM_Apart_4000x3000_Hole625x500(benchmark::State& s)
{
    static const Scene scene = makeScene(4000, 3000, 625, 500);
    runApart(s, scene);
}
void BM_Fill_PhotoLadybird_Hole120x90(benchmark::State& s) { runPhoto(s, "ladybird.png", 120, 90); }
void BM_Fill_PhotoCoffee_Hole120x90(benchmark::State& s) { runPhoto(s, "coffee.png", 120, 90); }

// One thread (the sequential path), two (a two-core machine), the engine's
// default (0: every hardware thread, or fewer for a small job), and every
// hardware thread whatever the job.
void threadCounts(benchmark::internal::Benchmark* b)
{
    const int counts[] = {1, 2, 4, 8};
    b->ArgName("threads");
    for (int count : counts)
        b->Arg(count);
    b->Arg(0);
    const int hardware = int(std::max(1u, std::thread::hardware_concurrency()));
    if (std::find(std::begin(counts), std::end(counts), hardware) == std::end(counts))
        b->Arg(hardware);
}

// The same jobs apart: on one benchmark thread, and on every hardware thread.
void apartCounts(benchmark::internal::Benchmark* b)
{
    b->Threads(1)->Threads(int(std::max(1u, std::thread::hardware_concurrency())));
}

} // namespace

BENCHMARK(BM_Fill_1024x768_Hole120x90)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fill_1024x768_Hole250x200)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fill_4000x3000_Hole120x90)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fill_4000x3000_Hole250x200)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fill_4000x3000_Hole625x500)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fill_PhotoLadybird_Hole120x90)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fill_PhotoCoffee_Hole120x90)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Structure_4000x3000_Hole250x200)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Structure_4000x3000_Hole625x500)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Apart_4000x3000_Hole120x90)->Apply(apartCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Apart_4000x3000_Hole250x200)->Apply(apartCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Apart_4000x3000_Hole625x500)->Apply(apartCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
