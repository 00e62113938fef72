// CStructureFill's votes: each hole pixel from the patches that cover it,
// as their weighted mean, as the best patch's, or as the value most of
// them agree on.
#include "CStructureFill.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <new>
#include <thread>

#include "CFillRandom.h"
#include "StructureFillParts.h"
#include "CTaskPool.h"
#include "SurfaceAccess.h"

// Each hole pixel becomes the weighted mean of what the patches covering it
// would put there. Only hole pixels are written and only sources are read.
void CStructureFill::vote(Level& level)
{
    const int32_t bandCount = static_cast<int32_t>(level.targetRows.size()) - 1;
    runTasks(bandCount, [&](int32_t b) {
        uint8_t* colour = level.colour.data();
        addWork(int64_t(level.targetRows[static_cast<std::size_t>(b) + 1] - level.targetRows[static_cast<std::size_t>(b)]) * (2 * level.radius + 1) * (2 * level.radius + 1));
        for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
            const int32_t p = level.targets[static_cast<std::size_t>(i)];
            float sum[3] = {0, 0, 0}, total = 0;
            int32_t plain[3] = {0, 0, 0}, count = 0;   // for when every weight underflows
            forEachCoveringPatch(level, p, [&](int32_t k, int32_t s) {
                const float weight = level.weight[static_cast<std::size_t>(k)];
                for (int c = 0; c < 3; ++c) {
                    const uint8_t v = colour[3 * static_cast<std::size_t>(s) + c];
                    sum[c] += weight * v;
                    plain[c] += v;
                }
                total += weight;
                ++count;
            });
            for (int c = 0; c < 3; ++c) {
                const float mean = total > 0 ? sum[c] / total : (count > 0 ? float(plain[c]) / count : -1.0f);
                if (mean >= 0)
                    colour[3 * static_cast<std::size_t>(p) + c] = static_cast<uint8_t>(std::min(255.0f, mean + 0.5f));
            }
        }
    });
}

// The source pixel that the best-matched patch covering p puts there, or -1
// when no patch over the hole covers p.
int32_t CStructureFill::bestSource(const Level& level, int32_t p)
{
    int32_t bestCost = std::numeric_limits<int32_t>::max(), from = -1;
    forEachCoveringPatch(level, p, [&](int32_t k, int32_t s) {
        if (level.cost[static_cast<std::size_t>(k)] < bestCost) {
            bestCost = level.cost[static_cast<std::size_t>(k)];
            from = s;
        }
    });
    return from;
}


// The source pixel for p from the patch covering p whose source (in colour,
// the level's picture as it stands) best continues the known pixels within
// kEdgeReach of p (the lower patch cost
// decides a tie); where none is that near, bestSource's. At the hole's
// outline the patch of lowest cost is often one that lies mostly outside
// the hole and fits the flat parts around it, and its copy then steps
// across an edge that runs into the hole; agreement with the pixels right
// there continues the edge.
int32_t CStructureFill::edgeSource(const Level& level, const uint8_t* colour, int32_t p)
{
    const int32_t w = level.width, h = level.height;
    const int32_t x = p % w, y = p / w;
    const int32_t x0 = std::max(0, x - kEdgeReach), x1 = std::min(w - 1, x + kEdgeReach);
    const int32_t y0 = std::max(0, y - kEdgeReach), y1 = std::min(h - 1, y + kEdgeReach);
    bool nearKnown = false;
    for (int32_t qy = y0; qy <= y1 && !nearKnown; ++qy)
        for (int32_t qx = x0; qx <= x1 && !nearKnown; ++qx)
            nearKnown = (level.flags[static_cast<std::size_t>(qy) * w + qx] & kTarget) == 0;
    if (!nearKnown)
        return bestSource(level, p);

    // The distinct shifts of the covering patches, each with its lowest cost.
    constexpr int32_t kMaxShifts = 13 * 13;
    int32_t shifts[kMaxShifts];
    int32_t shiftCost[kMaxShifts];
    int32_t n = 0;
    forEachCoveringPatch(level, p, [&](int32_t k, int32_t s) {
        const int32_t shift = s - p;
        const int32_t cost = level.cost[static_cast<std::size_t>(k)];
        int32_t i = 0;
        while (i < n && shifts[i] != shift)
            ++i;
        if (i == n) {
            if (n == kMaxShifts)
                return;
            shifts[n] = shift;
            shiftCost[n++] = cost;
        } else if (cost < shiftCost[i]) {
            shiftCost[i] = cost;
        }
    });
    if (n == 0)
        return -1;
    int64_t best = std::numeric_limits<int64_t>::max();
    int32_t bestCost = std::numeric_limits<int32_t>::max(), from = -1;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t s = p + shifts[i];
        const int32_t sx = s % w - x, sy = s / w - y;
        int64_t local = 0;
        for (int32_t qy = y0; qy <= y1; ++qy) {
            const int32_t ty = qy + sy;
            if (ty < 0 || ty >= h)
                continue;
            for (int32_t qx = x0; qx <= x1; ++qx) {
                const int32_t tx = qx + sx;
                const std::size_t q = static_cast<std::size_t>(qy) * w + qx;
                if (tx < 0 || tx >= w || (level.flags[q] & kTarget))
                    continue;
                const uint8_t* a = colour + 3 * q;
                const uint8_t* b = colour + 3 * (static_cast<std::size_t>(ty) * w + tx);
                for (int c = 0; c < 3; ++c) {
                    const int32_t d = int32_t(a[c]) - int32_t(b[c]);
                    local += d * d;
                }
            }
        }
        if (local < best || (local == best && shiftCost[i] < bestCost)) {
            best = local;
            bestCost = shiftCost[i];
            from = s;
        }
    }
    return from;
}

// Each hole pixel from the best-matched patch covering it (near the
// outline from edgeSource's), unblended, so the fill keeps the grain of its
// sources.
void CStructureFill::voteBest(Level& level)
{
    const int32_t bandCount = static_cast<int32_t>(level.targetRows.size()) - 1;
    // Sources are read from a copy: edgeSource may look at hole pixels that
    // other bands are writing.
    const std::vector<uint8_t> before = level.colour;
    runTasks(bandCount, [&](int32_t b) {
        uint8_t* colour = level.colour.data();
        addWork(int64_t(level.targetRows[static_cast<std::size_t>(b) + 1] - level.targetRows[static_cast<std::size_t>(b)]) * (2 * level.radius + 1) * (2 * level.radius + 1));
        for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
            const int32_t p = level.targets[static_cast<std::size_t>(i)];
            const int32_t from = edgeSource(level, before.data(), p);
            if (from >= 0)
                for (int c = 0; c < 3; ++c)
                    colour[3 * static_cast<std::size_t>(p) + c] = colour[3 * static_cast<std::size_t>(from) + c];
        }
    });
}

// The last round at the image's own scale takes a mode of the votes (the
// mean shift of Wexler et al.'s final step): each hole pixel starts from
// what edgeSource's patch puts there and moves, three times, to the
// weighted mean of the votes within kModeReach of where it stands. Where
// the patches agree (smooth areas) they are averaged, so the pieces of
// different sources meet without steps; where they disagree (texture) only
// the best patch and those like it count, and the grain stays.
void CStructureFill::voteMode(Level& level)
{
    const float reach2 = kModeReach * kModeReach;
    const std::vector<uint8_t> before = level.colour;
    m_from.assign(level.targets.size(), -1);
    const int32_t bandCount = static_cast<int32_t>(level.targetRows.size()) - 1;
    runTasks(bandCount, [&](int32_t b) {
        const uint8_t* colour = before.data();
        std::vector<float> votes;
        addWork(int64_t(level.targetRows[static_cast<std::size_t>(b) + 1] - level.targetRows[static_cast<std::size_t>(b)]) * (2 * level.radius + 1) * (2 * level.radius + 1) * kModeWork);
        for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
            const int32_t p = level.targets[static_cast<std::size_t>(i)];
            votes.clear();
            int32_t bestCost = std::numeric_limits<int32_t>::max(), best = -1;
            forEachCoveringPatch(level, p, [&](int32_t k, int32_t s) {
                if (level.cost[static_cast<std::size_t>(k)] < bestCost) {
                    bestCost = level.cost[static_cast<std::size_t>(k)];
                    best = static_cast<int32_t>(votes.size() / 4);
                }
                for (int c = 0; c < 3; ++c)
                    votes.push_back(colour[3 * static_cast<std::size_t>(s) + c]);
                votes.push_back(level.weight[static_cast<std::size_t>(k)] + 1e-20f);
            });
            if (best < 0)
                continue;
            const std::size_t n = votes.size() / 4;
            // The start: what edgeSource's patch puts there.
            const int32_t from = edgeSource(level, colour, p);
            m_from[static_cast<std::size_t>(i)] = from;
            float mode[3] = {votes[4 * best], votes[4 * best + 1], votes[4 * best + 2]};
            if (from >= 0)
                for (int c = 0; c < 3; ++c)
                    mode[c] = colour[3 * static_cast<std::size_t>(from) + c];
            for (int32_t step = 0; step < kModeSteps; ++step) {
                float sum[3] = {0, 0, 0}, total = 0;
                for (std::size_t v = 0; v < n; ++v) {
                    const float* e = &votes[4 * v];
                    const float d0 = e[0] - mode[0], d1 = e[1] - mode[1], d2 = e[2] - mode[2];
                    if (d0 * d0 + d1 * d1 + d2 * d2 > reach2)
                        continue;
                    for (int c = 0; c < 3; ++c)
                        sum[c] += e[3] * e[c];
                    total += e[3];
                }
                if (total <= 0)
                    break;
                float moved = 0;
                for (int c = 0; c < 3; ++c) {
                    const float next = sum[c] / total;
                    moved += (next - mode[c]) * (next - mode[c]);
                    mode[c] = next;
                }
                if (moved < 0.25f)
                    break;   // settled: the next step would round the same
            }
            for (int c = 0; c < 3; ++c)
                level.colour[3 * static_cast<std::size_t>(p) + c] = static_cast<uint8_t>(std::min(255.0f, mode[c] + 0.5f));
        }
    });
}
