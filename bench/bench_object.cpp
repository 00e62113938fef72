// Object box timings on a 4000 x 3000 picture: finding the object inside an
// 800 x 600 box (the whole call: the neighbourhood's copy, its reduction,
// GrabCut, the outline brought back to full size and grown), one refining
// stroke of sure background after it, and a box over the whole picture.
// The picture is a red ellipse with a blue blob over green-grey checks with
// noise. Run by hand (Release), with repetitions for the median:
// build/bench/bench_object --benchmark_repetitions=9
#include <benchmark/benchmark.h>

#include <cstdint>

#include <QImage>
#include <QRect>

#include "ObjectSelection.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
const QRect kBox(1600, 1200, 800, 600);

uint32_t hash(int x, int y)
{
    uint32_t h = uint32_t(x) * 0x9E3779B1u ^ uint32_t(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

int clamp8(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

bool inEllipse(double x, double y, double cx, double cy, double a, double b)
{
    const double dx = (x - cx) / a, dy = (y - cy) / b;
    return dx * dx + dy * dy <= 1.0;
}

const QImage& picture()
{
    static const QImage image = [] {
        QImage p(kWidth, kHeight, QImage::Format_RGB32);
        const double cx = 2000, cy = 1500, a = 330, b = 230;
        for (int y = 0; y < kHeight; ++y) {
            auto* row = reinterpret_cast<QRgb*>(p.scanLine(y));
            for (int x = 0; x < kWidth; ++x) {
                const int n = int(hash(x, y) % 31) - 15;
                const double px = x + 0.5, py = y + 0.5;
                if (inEllipse(px, py, cx + 0.8 * a, cy - 0.6 * b, 0.45 * b, 0.45 * b))
                    row[x] = qRgb(clamp8(70 + n), clamp8(60 + n), clamp8(200 + n));
                else if (inEllipse(px, py, cx, cy, a, b))
                    row[x] = qRgb(clamp8(210 + n), clamp8(50 + n), clamp8(40 + n));
                else {
                    const int check = ((x / 6 + y / 6) & 1) ? 30 : 0;
                    row[x] = qRgb(clamp8(70 + check + n), clamp8(120 + check / 2 + n), clamp8(90 + n));
                }
            }
        }
        return p;
    }();
    return image;
}

void BM_FindInBox(benchmark::State& state)
{
    const QImage& p = picture();
    CObjectSelection object;
    for (auto _ : state) {
        if (!object.Find(p, kBox))
            state.SkipWithError("nothing found");
        benchmark::DoNotOptimize(object.Mask().constBits());
    }
}
BENCHMARK(BM_FindInBox)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefineStroke(benchmark::State& state)
{
    const QImage& p = picture();
    CObjectSelection object;
    if (!object.Find(p, kBox)) {
        state.SkipWithError("nothing found");
        return;
    }
    const ObjectStroke stroke{QPoint(1650, 1250), QPoint(1800, 1260), 40, false};
    for (auto _ : state) {
        if (!object.Refine({stroke}))
            state.SkipWithError("refine failed");
        benchmark::DoNotOptimize(object.Mask().constBits());
    }
}
BENCHMARK(BM_RefineStroke)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindWholePicture(benchmark::State& state)
{
    const QImage& p = picture();
    CObjectSelection object;
    for (auto _ : state) {
        if (!object.Find(p, QRect(-10, -10, kWidth + 20, kHeight + 20)))
            state.SkipWithError("nothing found");
        benchmark::DoNotOptimize(object.Mask().constBits());
    }
}
BENCHMARK(BM_FindWholePicture)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
