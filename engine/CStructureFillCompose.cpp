// CStructureFill's composition at the photo's own scale: the membrane that
// spreads the colour difference along the outline, the seam steps between
// pieces from different places, the allowed colours, and the fill composed
// from the votes, the smooth guess and the copies' detail.
#include "CStructureFill.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <new>
#include <thread>

#include "CFillRandom.h"
#include "StructureFillParts.h"
#include "CTaskPool.h"
#include "SurfaceAccess.h"

namespace {

enum : uint8_t { kAbsent = 0, kFree = 1, kFixed = 2 };

struct HoleBox
{
    int32_t left, top, right, bottom;
    int32_t width() const { return right - left + 1; }
    int32_t height() const { return bottom - top + 1; }
};

// The box of the hole's pixels on a w x h level, grown by grow on every
// side and cut to the level; false for no hole.
bool holeBox(const std::vector<int32_t>& targets, int32_t w, int32_t h, int32_t grow, HoleBox* box)
{
    int32_t left = w, top = h, right = -1, bottom = -1;
    for (int32_t p : targets) {
        left = std::min(left, p % w);
        right = std::max(right, p % w);
        top = std::min(top, p / w);
        bottom = std::max(bottom, p / w);
    }
    if (right < 0)
        return false;
    *box = HoleBox{std::max(0, left - grow), std::max(0, top - grow), std::min(w - 1, right + grow),
                   std::min(h - 1, bottom + grow)};
    return true;
}

} // namespace

// Poisson's equation over the free cells of a w x h grid, 3 values a cell:
// the fixed cells hold the boundary values, nothing flows across absent
// cells or the grid's edge, and rhs (empty for Laplace's equation) is what
// each free cell's value exceeds its neighbours' mean by, times their
// number. A coarser cell's rhs is the sum of its free cells'. Solved coarse
// to fine: each level starts from the coarser level's solution and relaxes
// it by over-relaxed Gauss-Seidel sweeps in red-black order (the cells whose
// x + y is even, then the odd ones, whose neighbours are all of the other
// colour), so the rows of a sweep can be split among threads in any way and
// the result stays the same. A cancel is asked between half-sweeps; the
// values are then left half solved.
void CStructureFill::solveMembrane(int32_t w, int32_t h, const std::vector<uint8_t>& state, std::vector<float>& value,
                                   const std::vector<float>& rhs)
{
    std::size_t freeCells = 0;
    for (uint8_t s : state)
        freeCells += s == kFree;
    if (freeCells == 0)
        return;
    // Rows per task: enough cells that a task outweighs handing it out.
    const int32_t rowsPerTask = std::max(kBandRows, kMembraneTaskCells / std::max(1, w));
    const int32_t tasks = (h + rowsPerTask - 1) / rowsPerTask;
    const bool coarser = freeCells > 256 && w > 4 && h > 4;
    if (coarser) {
        const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        const std::size_t cells = static_cast<std::size_t>(cw) * ch;
        std::vector<uint8_t> coarseState(cells, kAbsent);
        std::vector<float> coarseValue(3 * cells, 0.0f);
        std::vector<float> coarseRhs;
        if (!rhs.empty())
            coarseRhs.assign(3 * cells, 0.0f);
        // Each coarse row from its two fine rows.
        runTasks(ch, [&](int32_t cy) {
            for (int32_t cx = 0; cx < cw; ++cx) {
                const std::size_t c = static_cast<std::size_t>(cy) * cw + cx;
                int32_t fixedCount = 0;
                bool anyFree = false;
                for (int32_t y = 2 * cy; y < std::min(h, 2 * cy + 2); ++y)
                    for (int32_t x = 2 * cx; x < std::min(w, 2 * cx + 2); ++x) {
                        const std::size_t f = static_cast<std::size_t>(y) * w + x;
                        if (state[f] == kFixed) {
                            for (int k = 0; k < 3; ++k)
                                coarseValue[3 * c + k] += value[3 * f + k];
                            ++fixedCount;
                        } else if (state[f] == kFree) {
                            anyFree = true;
                        }
                    }
                if (fixedCount > 0) {
                    coarseState[c] = kFixed;
                    for (int k = 0; k < 3; ++k)
                        coarseValue[3 * c + k] /= fixedCount;
                } else if (anyFree) {
                    coarseState[c] = kFree;
                    if (!rhs.empty())
                        for (int32_t y = 2 * cy; y < std::min(h, 2 * cy + 2); ++y)
                            for (int32_t x = 2 * cx; x < std::min(w, 2 * cx + 2); ++x) {
                                const std::size_t f = static_cast<std::size_t>(y) * w + x;
                                if (state[f] == kFree)
                                    for (int k = 0; k < 3; ++k)
                                        coarseRhs[3 * c + k] += rhs[3 * f + k];
                            }
                }
            }
        });
        if (m_stopped)
            return;
        solveMembrane(cw, ch, coarseState, coarseValue, coarseRhs);
        if (m_stopped)
            return;
        runTasks(h, [&](int32_t y) {
            for (int32_t x = 0; x < w; ++x) {
                const std::size_t f = static_cast<std::size_t>(y) * w + x;
                if (state[f] != kFree)
                    continue;
                const std::size_t c = static_cast<std::size_t>(y / 2) * cw + x / 2;
                for (int k = 0; k < 3; ++k)
                    value[3 * f + k] = coarseValue[3 * c + k];
            }
        });
    }
    const int32_t sweeps = coarser ? 24 : 400;
    const float omega = coarser ? 1.5f : 1.8f;
    const int64_t workPerSweep = static_cast<int64_t>(freeCells) * kMembraneWork;
    for (int32_t sweep = 0; sweep < sweeps && !m_stopped; ++sweep) {
        for (int32_t colour = 0; colour < 2; ++colour) {
            runTasks(tasks, [&](int32_t task) {
                const int32_t top = task * rowsPerTask, bottom = std::min(h, top + rowsPerTask);
                for (int32_t y = top; y < bottom; ++y)
                    for (int32_t x = (y + colour) & 1; x < w; x += 2) {
                        const std::size_t f = static_cast<std::size_t>(y) * w + x;
                        if (state[f] != kFree)
                            continue;
                        float sum[3] = {0, 0, 0};
                        int32_t n = 0;
                        auto add = [&](std::size_t q) {
                            if (state[q] == kAbsent)
                                return;
                            for (int k = 0; k < 3; ++k)
                                sum[k] += value[3 * q + k];
                            ++n;
                        };
                        if (x > 0)
                            add(f - 1);
                        if (x + 1 < w)
                            add(f + 1);
                        if (y > 0)
                            add(f - static_cast<std::size_t>(w));
                        if (y + 1 < h)
                            add(f + static_cast<std::size_t>(w));
                        if (n == 0)
                            continue;
                        if (!rhs.empty())
                            for (int k = 0; k < 3; ++k)
                                sum[k] += rhs[3 * f + k];
                        for (int k = 0; k < 3; ++k)
                            value[3 * f + k] += omega * (sum[k] / n - value[3 * f + k]);
                    }
            });
        }
        addWork(workPerSweep);
    }
}

namespace {

// Marks the hole's cells of box free and visits every allowed pixel
// 4-adjacent to the hole once, as fix(pixel, cell), on the pool (run(count,
// task) runs task(0) .. task(count - 1)); the cells for which it returns true
// become the membrane's fixed cells. The box holds the hole grown by a pixel
// at least, so it holds every such pixel.
template <class LevelT, class Fix, class Run>
void markHoleAndRing(const LevelT& level, const HoleBox& box, std::vector<uint8_t>& state, Fix fix, Run run)
{
    const int32_t w = level.width, h = level.height, bw = box.width();
    const int32_t bands = static_cast<int32_t>(level.targetRows.size()) - 1;
    run(bands, [&](int32_t b) {
        for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
            const int32_t p = level.targets[static_cast<std::size_t>(i)];
            state[static_cast<std::size_t>(p / w - box.top) * bw + (p % w - box.left)] = kFree;
        }
    });
    const uint8_t* flags = level.flags.data();
    run((box.height() + kBandRows - 1) / kBandRows, [&](int32_t task) {
        const int32_t first = box.top + task * kBandRows, end = std::min(box.bottom + 1, first + kBandRows);
        for (int32_t y = first; y < end; ++y)
            for (int32_t x = box.left; x <= box.right; ++x) {
                const int32_t q = y * w + x;
                if ((flags[q] & (kAllowed | kTarget)) != kAllowed)
                    continue;
                if (!((x > 0 && (flags[q - 1] & kTarget)) || (x + 1 < w && (flags[q + 1] & kTarget))
                      || (y > 0 && (flags[q - w] & kTarget)) || (y + 1 < h && (flags[q + w] & kTarget))))
                    continue;
                const std::size_t cell = static_cast<std::size_t>(y - box.top) * bw + (x - box.left);
                if (fix(q, cell))
                    state[cell] = kFixed;
            }
    });
}

} // namespace

namespace {

// The colours of a level's allowed pixels, sorted, and sorted into a grid
// of 4 x 4 x 4 boxes of colour space, for the nearest of them to any colour.
class Palette
{
public:
    // keys: the colours as blue << 16 | green << 8 | red, ascending, each once.
    explicit Palette(std::vector<uint32_t> keys)
    {
        m_start.assign(kBoxes + 1, 0);
        for (uint32_t k : keys)
            ++m_start[boxOf(int32_t(k >> 16), int32_t(k >> 8 & 255), int32_t(k & 255)) + 1];
        for (std::size_t b = 0; b < kBoxes; ++b)
            m_start[b + 1] += m_start[b];
        m_colours.resize(keys.size());
        std::vector<uint32_t> next(m_start.begin(), m_start.end() - 1);
        for (uint32_t k : keys)
            m_colours[next[boxOf(int32_t(k >> 16), int32_t(k >> 8 & 255), int32_t(k & 255))]++] = k;
        m_keys = std::move(keys);
    }

    std::size_t Size() const { return m_keys.size(); }

    // The nearest colour (squared distance; the smallest key on a tie) to
    // want, into out, and its squared distance; out is left as it is, and
    // the distance is -1, when there is no colour at all.
    int32_t Nearest(const int32_t want[3], uint8_t out[3]) const
    {
        if (m_colours.empty())
            return -1;
        const uint32_t exact = uint32_t(want[0]) << 16 | uint32_t(want[1]) << 8 | uint32_t(want[2]);
        if (std::binary_search(m_keys.begin(), m_keys.end(), exact)) {
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<uint8_t>(want[c]);
            return 0;
        }
        const int32_t home[3] = {want[0] >> kShift, want[1] >> kShift, want[2] >> kShift};
        int32_t best = std::numeric_limits<int32_t>::max();
        uint32_t bestKey = 0;
        for (int32_t r = 0; r < kSideBoxes; ++r) {
            for (int32_t a = home[0] - r; a <= home[0] + r; ++a) {
                if (a < 0 || a >= kSideBoxes)
                    continue;
                for (int32_t b = home[1] - r; b <= home[1] + r; ++b) {
                    if (b < 0 || b >= kSideBoxes)
                        continue;
                    for (int32_t c = home[2] - r; c <= home[2] + r; ++c) {
                        if (c < 0 || c >= kSideBoxes)
                            continue;
                        if (std::max({std::abs(a - home[0]), std::abs(b - home[1]), std::abs(c - home[2])}) != r)
                            continue;   // an inner box, already searched
                        const std::size_t box = (static_cast<std::size_t>(a) * kSideBoxes + b) * kSideBoxes + c;
                        for (uint32_t i = m_start[box]; i < m_start[box + 1]; ++i) {
                            const uint32_t k = m_colours[i];
                            const int32_t d0 = int32_t(k >> 16) - want[0], d1 = int32_t(k >> 8 & 255) - want[1],
                                          d2 = int32_t(k & 255) - want[2];
                            const int32_t d = d0 * d0 + d1 * d1 + d2 * d2;
                            if (d < best || (d == best && k < bestKey)) {
                                best = d;
                                bestKey = k;
                            }
                        }
                    }
                }
            }
            // Every box farther out is more than 4 r away along some axis.
            if (best <= (r << kShift) * (r << kShift))
                break;
        }
        out[0] = uint8_t(bestKey >> 16);
        out[1] = uint8_t(bestKey >> 8 & 255);
        out[2] = uint8_t(bestKey & 255);
        return best;
    }

private:
    static constexpr int32_t kShift = 2;
    static constexpr int32_t kSideBoxes = 256 >> kShift;
    static constexpr std::size_t kBoxes = kSideBoxes * kSideBoxes * kSideBoxes;
    static std::size_t boxOf(int32_t c0, int32_t c1, int32_t c2)
    {
        return (static_cast<std::size_t>(c0 >> kShift) * kSideBoxes + (c1 >> kShift)) * kSideBoxes + (c2 >> kShift);
    }

    std::vector<uint32_t> m_keys;      // blue << 16 | green << 8 | red, ascending
    std::vector<uint32_t> m_start;     // first colour of each box, and the end
    std::vector<uint32_t> m_colours;   // blue << 16 | green << 8 | red, by box
};

} // namespace

// The copied patches' colours match the hole's surroundings only up to a
// slowly varying offset (light falls differently where they came from). As
// in gradient-domain blending (Perez et al.; Darabi et al.'s Image Melding),
// the offset is measured on the allowed pixels just outside the hole, as
// the known colour less what the best patch covering it would put there,
// and carried into the hole as the harmonic interpolation of those
// residuals, which changes the fill's low frequencies only. Inside the
// hole, where neighbours were copied from different sources, the step
// between the copies is replaced by the difference the sources themselves
// have there (the seams of a photomontage fused in the gradient domain), so
// pieces of one smooth background that came from lighter and darker places
// meet without a visible edge; the correction is then the solution of
// Poisson's equation with those seams as its sources. Pixels that are
// not allowed as sources do not lend their colour: the offset flows past
// them as past the image's edge.
std::vector<float> CStructureFill::seamOffsets(const Level& level)
{
    const int32_t w = level.width, h = level.height;
    std::vector<float> offsets(3 * level.targets.size(), 0.0f);
    HoleBox box;
    if (!holeBox(level.targets, w, h, 1, &box))
        return offsets;
    const int32_t left = box.left, top = box.top, bw = box.width(), bh = box.height();
    const std::size_t cells = static_cast<std::size_t>(bw) * bh;
    std::vector<uint8_t> state(cells, kAbsent);
    std::vector<float> value(3 * cells, 0.0f);
    auto cellOf = [&](int32_t p) { return static_cast<std::size_t>(p / w - top) * bw + (p % w - left); };
    const uint8_t* colour = level.colour.data();
    markHoleAndRing(level, box, state, [&](int32_t q, std::size_t cell) {
        const int32_t from = bestSource(level, q);
        if (from < 0)
            return false;
        for (int c = 0; c < 3; ++c)
            value[3 * cell + c] = float(colour[3 * static_cast<std::size_t>(q) + c])
                - float(colour[3 * static_cast<std::size_t>(from) + c]);
        return true;
    }, [this](int32_t count, const std::function<void(int32_t)>& task) { runTasks(count, task); });
    // Between neighbours copied from different sources the step of the
    // copies gives way to the sources' own differences there.
    std::vector<float> rhs;
    if (m_from.size() == level.targets.size()) {
        rhs.assign(3 * cells, 0.0f);
        std::vector<int32_t> shiftAt(cells, std::numeric_limits<int32_t>::min());
        const int32_t bandCount = static_cast<int32_t>(level.targetRows.size()) - 1;
        runTasks(bandCount, [&](int32_t b) {
            for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i)
                if (m_from[static_cast<std::size_t>(i)] >= 0)
                    shiftAt[cellOf(level.targets[static_cast<std::size_t>(i)])] = m_from[static_cast<std::size_t>(i)] - level.targets[static_cast<std::size_t>(i)];
        });
        // The correction of the step from hole pixel p to its neighbour q
        // (the next on the right or below), into e; false where there is none.
        auto stepCorrection = [&](int32_t p, int32_t q, float e[3]) {
            if ((level.flags[static_cast<std::size_t>(q)] & kTarget) == 0)
                return false;
            const int32_t dp = shiftAt[cellOf(p)], dq = shiftAt[cellOf(q)];
            if (dp == std::numeric_limits<int32_t>::min() || dq == std::numeric_limits<int32_t>::min() || dp == dq)
                return false;
            float want[3] = {0, 0, 0};
            int32_t got = 0;
            for (int32_t d : {dp, dq}) {
                const int32_t sp = p + d, sq = q + d;
                if (sp < 0 || sq < 0 || sp >= w * h || sq >= w * h
                    || (level.flags[static_cast<std::size_t>(sp)] & kAllowed) == 0
                    || (level.flags[static_cast<std::size_t>(sq)] & kAllowed) == 0)
                    continue;
                for (int c = 0; c < 3; ++c)
                    want[c] += float(colour[3 * static_cast<std::size_t>(sp) + c]) - float(colour[3 * static_cast<std::size_t>(sq) + c]);
                ++got;
            }
            if (got == 0)
                return false;
            float step = 0;
            for (int c = 0; c < 3; ++c) {
                const float have = float(colour[3 * static_cast<std::size_t>(p) + c]) - float(colour[3 * static_cast<std::size_t>(q) + c]);
                e[c] = want[c] / got - have;
                step = std::max(step, std::fabs(have));
            }
            return step <= kSeamStep;   // a larger step may be an edge of the picture along the seam: kept
        };
        // A hole pixel's rhs: the corrections of its steps to the right and
        // down, less those of the steps into it from the left and from above.
        runTasks(bandCount, [&](int32_t b) {
            for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
                const int32_t p = level.targets[static_cast<std::size_t>(i)];
                const int32_t x = p % w, y = p / w;
                float* r = &rhs[3 * cellOf(p)];
                float e[3];
                if (x + 1 < w && stepCorrection(p, p + 1, e))
                    for (int c = 0; c < 3; ++c)
                        r[c] += e[c];
                if (y + 1 < h && stepCorrection(p, p + w, e))
                    for (int c = 0; c < 3; ++c)
                        r[c] += e[c];
                if (x > 0 && (level.flags[static_cast<std::size_t>(p - 1)] & kTarget) && stepCorrection(p - 1, p, e))
                    for (int c = 0; c < 3; ++c)
                        r[c] -= e[c];
                if (y > 0 && (level.flags[static_cast<std::size_t>(p - w)] & kTarget) && stepCorrection(p - w, p, e))
                    for (int c = 0; c < 3; ++c)
                        r[c] -= e[c];
            }
        });
        addWork(static_cast<int64_t>(level.targets.size()));
        m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes() + bytesOf(rhs)
            + bytesOf(value) + bytesOf(shiftAt) + bytesOf(offsets));
    }
    solveMembrane(bw, bh, state, value, rhs);
    for (std::size_t i = 0; i < level.targets.size(); ++i) {
        const std::size_t cell = cellOf(level.targets[i]);
        for (int c = 0; c < 3; ++c)
            offsets[3 * i + c] = value[3 * cell + c];
    }
    return offsets;
}

// The distinct colours of the level's allowed pixels, ascending. A small
// level's are sorted; a large one's are marked in one bit for each of the
// 2^24 colours (2 MB), set by the rows' tasks in any order, then read in
// order. Both give the same list.
std::vector<uint32_t> CStructureFill::allowedColours(const Level& level)
{
    auto keyAt = [&](std::size_t p) {
        const uint8_t* c = &level.colour[3 * p];
        return uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
    };
    constexpr std::size_t kWords = std::size_t(1) << 18;
    if (level.flags.size() <= kWords) {
        std::vector<uint32_t> keys;
        for (std::size_t p = 0; p < level.flags.size(); ++p)
            if (level.flags[p] & kAllowed)
                keys.push_back(keyAt(p));
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes() + bytesOf(keys));
        return keys;
    }
    std::vector<std::atomic<uint64_t>> seen(kWords);
    m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes() + kWords * sizeof(uint64_t));
    for (std::atomic<uint64_t>& word : seen)
        word.store(0, std::memory_order_relaxed);
    runTasks(level.height, [&](int32_t y) {
        const std::size_t first = static_cast<std::size_t>(y) * level.width;
        for (std::size_t p = first; p < first + static_cast<std::size_t>(level.width); ++p)
            if (level.flags[p] & kAllowed) {
                const uint32_t key = keyAt(p);
                seen[key >> 6].fetch_or(uint64_t(1) << (key & 63), std::memory_order_relaxed);
            }
    });
    std::vector<uint32_t> keys;
    for (std::size_t word = 0; word < seen.size(); ++word)
        for (uint64_t bits = seen[word].load(std::memory_order_relaxed); bits != 0; bits &= bits - 1)
            keys.push_back(static_cast<uint32_t>(word << 6) | static_cast<uint32_t>(__builtin_ctzll(bits)));
    return keys;
}

// The fill's last step, after Wexler et al.'s observation that the mean of
// the votes is the estimate of least squared error while the copies keep
// the grain. Each hole pixel gets
//   base = (1 - t) (mean vote + offset) + t membrane,
//   out  = base + a (source - lowpass(source)) at the best copy's source,
// where the membrane is the harmonic interpolation of the allowed colours
// around the hole (what a smooth inpainting would put there), t grows with
// the distance from the known pixels (a patch's vote is trustworthy near
// them, the smooth guess of the large scales is safer far inside, where no
// known pixel shows what was there), and the detail layer gives back the
// fine grain of the sources that the averaging took out: the more where
// the votes disagree (there the mean is a blur of several sources) and the
// farther from the outline (there the base is smooth). In holes with
// 13 x 13 patches t stays 0: far inside a large hole the membrane is a
// flat average of colours from far away, greyer and flatter than anything
// around the hole, and the copies' own colours are the better guess.
// The detail is taken around each pixel's source, in the known picture,
// not from the copies laid side by side in the hole: where two copies from
// different places meet, the step between them would otherwise come back
// from the lowpass as a thin dark and bright line along the seam. The
// lowpass is a Gaussian normalised over the allowed pixels, so pixels that
// are not allowed lend nothing. Each result becomes the nearest colour an
// allowed pixel has: always when they are few, otherwise where one is
// within kPaletteReach.
void CStructureFill::composeFill(Level& level, const std::vector<float>& offsets)
{
    const int32_t w = level.width, h = level.height;
    const std::size_t n = level.targets.size();
    if (n == 0)
        return;
    const bool large = level.radius > RadiusFor(kLargeHole);
    const float farDetail = large ? kDetailFarLarge : kDetailFar;
    const float detailGain = large ? kDetailLarge : 1.0f;
    const float sigma = kDetailSigma;
    const int32_t reach = static_cast<int32_t>(std::ceil(3.0f * sigma));

    // Per hole pixel: the weighted mean of the votes and their spread.
    std::vector<float> base(3 * n, 0.0f), spread(n, 0.0f);
    {
        const int32_t bandCount = static_cast<int32_t>(level.targetRows.size()) - 1;
        runTasks(bandCount, [&](int32_t b) {
            const uint8_t* colour = level.colour.data();
            addWork(int64_t(level.targetRows[static_cast<std::size_t>(b) + 1] - level.targetRows[static_cast<std::size_t>(b)]) * (2 * level.radius + 1) * (2 * level.radius + 1));
            for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
                const int32_t p = level.targets[static_cast<std::size_t>(i)];
                double sum[3] = {0, 0, 0}, squares = 0, total = 0;
                forEachCoveringPatch(level, p, [&](int32_t k, int32_t src) {
                    const double weight = double(level.weight[static_cast<std::size_t>(k)]) + 1e-20;
                    for (int c = 0; c < 3; ++c) {
                        const double v = colour[3 * static_cast<std::size_t>(src) + c];
                        sum[c] += weight * v;
                        squares += weight * v * v;
                    }
                    total += weight;
                });
                float* out = &base[3 * static_cast<std::size_t>(i)];
                if (total <= 0) {
                    for (int c = 0; c < 3; ++c)
                        out[c] = colour[3 * static_cast<std::size_t>(p) + c];
                    continue;
                }
                double meanSquares = 0;
                for (int c = 0; c < 3; ++c) {
                    const double mean = sum[c] / total;
                    out[c] = static_cast<float>(mean);
                    meanSquares += mean * mean;
                }
                spread[static_cast<std::size_t>(i)] = static_cast<float>(std::sqrt(std::max(0.0, squares / total - meanSquares) / 3.0));
            }
        });
        if (m_stopped)
            return;
    }
    // The field has served: from here on only the colours, the flags, the
    // hole and the sources the last vote started from are read.
    for (std::vector<int32_t>* used : {&level.centreOf, &level.match, &level.cost, &level.centres, &level.sources, &level.bands})
        std::vector<int32_t>().swap(*used);
    std::vector<float>().swap(level.weight);
    std::vector<float>().swap(level.trust);

    // The box of the hole, grown by the lowpass's reach.
    HoleBox box;
    holeBox(level.targets, w, h, reach, &box);   // the hole is not empty
    const int32_t left = box.left, top = box.top, bw = box.width(), bh = box.height();
    const std::size_t cells = static_cast<std::size_t>(bw) * bh;
    auto cellOf = [&](int32_t p) { return static_cast<std::size_t>(p / w - top) * bw + (p % w - left); };
    auto levelOf = [&](std::size_t cell) {
        return static_cast<std::size_t>(top + static_cast<int32_t>(cell / bw)) * w + left + static_cast<int32_t>(cell % bw);
    };

    // Distance of each hole pixel from the nearest pixel outside the hole
    // (two-pass chamfer over steps of 1, sqrt 2 and sqrt 5).
    std::vector<float> distance(cells, 0.0f);
    {
        const float far = 1e9f;
        for (std::size_t cell = 0; cell < cells; ++cell)
            distance[cell] = (level.flags[levelOf(cell)] & kTarget) ? far : 0.0f;
        struct Step { int32_t dx, dy; float length; };
        static const Step kForward[] = {{-1, 0, 1.0f}, {0, -1, 1.0f}, {-1, -1, 1.41421356f}, {1, -1, 1.41421356f},
                                        {-2, -1, 2.23606798f}, {-1, -2, 2.23606798f}, {1, -2, 2.23606798f}, {2, -1, 2.23606798f}};
        auto pass = [&](bool forward) {
            for (int32_t yy = 0; yy < bh; ++yy) {
                const int32_t y = forward ? yy : bh - 1 - yy;
                for (int32_t xx = 0; xx < bw; ++xx) {
                    const int32_t x = forward ? xx : bw - 1 - xx;
                    float& d = distance[static_cast<std::size_t>(y) * bw + x];
                    if (d == 0.0f)
                        continue;
                    for (const Step& st : kForward) {
                        const int32_t qx = forward ? x + st.dx : x - st.dx, qy = forward ? y + st.dy : y - st.dy;
                        if (qx < 0 || qy < 0 || qx >= bw || qy >= bh)
                            continue;
                        d = std::min(d, distance[static_cast<std::size_t>(qy) * bw + qx] + st.length);
                    }
                }
            }
        };
        pass(true);
        pass(false);
    }

    // The membrane: the allowed colours around the hole carried into it.
    {
        std::vector<uint8_t> state(cells, kAbsent);
        std::vector<float> membrane(3 * cells, 0.0f);
        markHoleAndRing(level, box, state, [&](int32_t q, std::size_t cell) {
            for (int c = 0; c < 3; ++c)
                membrane[3 * cell + c] = level.colour[3 * static_cast<std::size_t>(q) + c];
            return true;
        }, [this](int32_t count, const std::function<void(int32_t)>& task) { runTasks(count, task); });
        solveMembrane(bw, bh, state, membrane, {});
        if (cancelled())
            return;
        // base = (1 - t) (mean + offset) + t membrane; spread becomes the
        // detail layer's weight.
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t cell = cellOf(level.targets[i]);
            const float d = distance[cell];
            const float t = large ? 0.0f : std::min(1.0f, std::max(0.0f, (d - kSmoothStart) / kSmoothRamp));
            for (int c = 0; c < 3; ++c)
                base[3 * i + c] = (1.0f - t) * (base[3 * i + c] + offsets[3 * i + c]) + t * membrane[3 * cell + c];
            const float far = std::min(1.0f, std::max(0.0f, (d - kSmoothStart) / kDetailRamp));
            const float sp = spread[i];
            const float disagree = sp * sp / (sp * sp + kVoteAgreement * kVoteAgreement);
            spread[i] = detailGain * (kDetailNear + (farDetail - kDetailNear) * far) * ((1.0f - t) * disagree + t);
        }
    }
    distance.clear();
    distance.shrink_to_fit();

    std::vector<float> kernel(static_cast<std::size_t>(reach) + 1);
    for (int32_t j = 0; j <= reach; ++j)
        kernel[static_cast<std::size_t>(j)] = std::exp(-float(j * j) / (2.0f * sigma * sigma));
    m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes() + bytesOf(offsets) + bytesOf(base)
        + bytesOf(spread) + bytesOf(kernel));

    const Palette palette(allowedColours(level));
    const bool fewColours = palette.Size() <= kFewColours;
    if (cancelled())
        return;
    const int32_t bandCount = static_cast<int32_t>(level.targetRows.size()) - 1;
    runTasks(bandCount, [&](int32_t b) {
        addWork(int64_t(level.targetRows[static_cast<std::size_t>(b) + 1] - level.targetRows[static_cast<std::size_t>(b)]) * kComposeWork);
        for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
            const std::size_t t = static_cast<std::size_t>(i);
            const int32_t p = level.targets[t];
            // The source's detail: its colour less the lowpass of the allowed
            // pixels around it (none where no patch covers p).
            float detail[3] = {0, 0, 0};
            const int32_t from = m_from.size() == n ? m_from[t] : -1;
            if (from >= 0) {
                const int32_t sx = from % w, sy = from / w;
                float acc[4] = {0, 0, 0, 0};
                for (int32_t dy = std::max(-reach, -sy); dy <= std::min(reach, h - 1 - sy); ++dy) {
                    const float ky = kernel[static_cast<std::size_t>(std::abs(dy))];
                    for (int32_t dx = std::max(-reach, -sx); dx <= std::min(reach, w - 1 - sx); ++dx) {
                        const std::size_t q = static_cast<std::size_t>(sy + dy) * w + (sx + dx);
                        if ((level.flags[q] & (kAllowed | kTarget)) != kAllowed)
                            continue;
                        const float k = ky * kernel[static_cast<std::size_t>(std::abs(dx))];
                        for (int c = 0; c < 3; ++c)
                            acc[c] += k * level.colour[3 * q + c];
                        acc[3] += k;
                    }
                }
                for (int c = 0; c < 3; ++c)
                    detail[c] = float(level.colour[3 * static_cast<std::size_t>(from) + c]) - acc[c] / acc[3];
            }
            int32_t want[3];
            for (int c = 0; c < 3; ++c) {
                const float v = base[3 * t + c] + spread[t] * detail[c];
                want[c] = static_cast<int32_t>(std::lround(std::min(255.0f, std::max(0.0f, v))));
            }
            // What the votes, the offset and the detail make of the copies
            // becomes the nearest colour that an allowed pixel has, if one
            // is near enough.
            uint8_t* out = &level.colour[3 * static_cast<std::size_t>(p)];
            if (palette.Nearest(want, out) > kPaletteReach * kPaletteReach && !fewColours) {
                for (int c = 0; c < 3; ++c)
                    out[c] = static_cast<uint8_t>(want[c]);
            }
        }
    });
}
