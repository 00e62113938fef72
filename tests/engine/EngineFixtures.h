// Small images and masks made in code for the engine's tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "CBufferFillSurface.h"
#include "CFillEngine.h"
#include "ReferenceFill.h"

namespace fixtures {

// A photo-like texture: smooth gradients, a few stripes and blobs, noise.
// Deterministic for a given size and salt.
inline std::vector<uint8_t> texture(int32_t width, int32_t height, uint32_t salt = 1)
{
    std::vector<uint8_t> px(size_t(width) * height * 3);
    uint32_t h = 2166136261u ^ salt;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            h = (h ^ (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u)) * 16777619u;
            const int noise = int(h >> 27) - 16;
            const double stripes = 40.0 * std::sin((x + 2 * y) * 0.35);
            const double blob = 60.0 * std::cos(x * 0.07) * std::sin(y * 0.09);
            uint8_t* p = &px[(size_t(y) * width + x) * 3];
            const double base[3] = {80.0 + 100.0 * x / std::max(1, width), 60.0 + 120.0 * y / std::max(1, height), 128.0};
            for (int c = 0; c < 3; ++c) {
                const double v = base[c] + stripes * (c == 1 ? 0.5 : 1.0) + blob * (c == 2 ? 1.0 : 0.3) + noise;
                p[c] = uint8_t(std::clamp(v, 0.0, 255.0));
            }
        }
    return px;
}

// A case: image plus masks with unpadded rows.
struct Case
{
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> image;
    std::vector<uint8_t> selection;
    std::vector<uint8_t> sourceMask; // 255 = not allowed

    Case(int32_t w, int32_t h, uint32_t salt = 1)
        : width(w), height(h), image(texture(w, h, salt)), selection(size_t(w) * h, 0),
          sourceMask(size_t(w) * h, 255)
    {
    }

    uint8_t& sel(int32_t x, int32_t y) { return selection[size_t(y) * width + x]; }
    uint8_t& src(int32_t x, int32_t y) { return sourceMask[size_t(y) * width + x]; }

    // Rectangle hole x0..x0+w-1, y0..y0+h-1; sources: its bounds grown by
    // band, clipped to the image, minus the hole (as the view builds them).
    Case& hole(int32_t x0, int32_t y0, int32_t w, int32_t h, int32_t band)
    {
        for (int32_t y = std::max(0, y0 - band); y < std::min(height, y0 + h + band); ++y)
            for (int32_t x = std::max(0, x0 - band); x < std::min(width, x0 + w + band); ++x)
                src(x, y) = 0;
        for (int32_t y = y0; y < y0 + h; ++y)
            for (int32_t x = x0; x < x0 + w; ++x) {
                sel(x, y) = 255;
                src(x, y) = 255;
            }
        return *this;
    }

    ReferenceJob reference() const { return ReferenceJob{width, height, image, selection, sourceMask}; }
};

// A surface over `image` (the case's size, unpadded rows) and the case's
// masks. The surface can be neither copied nor moved: the return relies on
// guaranteed copy elision.
inline CBufferFillSurface surfaceOver(std::vector<uint8_t>& image, const Case& c)
{
    return CBufferFillSurface(image.data(), c.width * 3, c.width, c.height, c.selection.data(), c.width,
                              c.sourceMask.data(), c.width);
}

// Runs the engine on a copy of the case's image; returns the job's result.
struct EngineRun
{
    int result = -99;
    int completions = 0;
    int completedWith = -99;
    std::vector<uint8_t> image;
    std::vector<FillVisitRecord> trace;
    FillJobFigures figures;
};

// The thread counts every result must be the same for.
inline const std::vector<int32_t>& threadCounts()
{
    static const std::vector<int32_t> counts{1, 2, 4, 8, 16};
    return counts;
}

// Threads for runEngine: the engine's own default, which gives a small job
// fewer threads than the hardware has.
constexpr int32_t kEngineDefault = -1;

// threads 0: one per hardware thread, as the engine's default lets a large
// job have; these small cases would otherwise run on fewer.
inline EngineRun runEngine(const Case& c, uint32_t seed, int32_t firstMargin = CFillEngine::kDefaultMargin,
                           IFillProgress* progress = nullptr, int32_t threads = 0)
{
    EngineRun run;
    run.image = c.image;
    CBufferFillSurface surface = surfaceOver(run.image, c);
    CFillEngine engine;
    engine.SetThreads(threads != 0 ? threads : int32_t(std::max(1u, std::thread::hardware_concurrency())));
    engine.SetFirstMargin(firstMargin);
    engine.SetVisitTrace(&run.trace);
    FillJobOptions options;
    options.seed = seed;
    run.result = engine.FillJobProc(&surface, progress, [&](int r) { ++run.completions; run.completedWith = r; }, options);
    run.figures = engine.LastJob();
    return run;
}

} // namespace fixtures
