// CStructureFill's search: the exemplar fill of the coarsest level, edges
// first, and at every level the nearest-neighbour field of the hole's
// patches (seeded, inherited from the coarser level, improved by
// propagation and random search, weighed).
#include "CStructureFill.h"

#include <algorithm>
#include <atomic>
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

// The coarsest hole by exemplar-based filling with a structure priority
// (after Criminisi, Perez and Toyama, "Region Filling and Object Removal by
// Exemplar-Based Image Inpainting"): the point of the hole's front where a
// strong edge of the known surroundings runs into the hole, and where most
// of the patch is known, is filled first, from the source patch that best
// matches its known pixels; so edges and lines grow into the hole along
// their own direction before flat areas close over them.
void CStructureFill::exemplarFill(Level& level)
{
    const int32_t radius = level.radius, side = 2 * radius + 1;
    const int32_t w = level.width, h = level.height;
    const std::size_t cells = static_cast<std::size_t>(w) * h;
    std::vector<float> confidence(cells, 0.0f);
    std::vector<uint8_t> filled(cells, 0);
    std::vector<float> luma(cells, 0.0f);
    int64_t remaining = 0;
    for (std::size_t p = 0; p < cells; ++p) {
        const bool known = (level.flags[p] & kTarget) == 0;
        filled[p] = known ? 1 : 0;
        confidence[p] = known ? 1.0f : 0.0f;
        remaining += known ? 0 : 1;
    }
    auto lumaAt = [&](std::size_t p) {
        const uint8_t* c = &level.colour[3 * p];
        return 0.114f * c[0] + 0.587f * c[1] + 0.299f * c[2];
    };
    for (std::size_t p = 0; p < cells; ++p)
        if (filled[p])
            luma[p] = lumaAt(p);

    // Where there are many source patches, the full search looks at every
    // stride-th row and column of them and then around the best one found.
    std::vector<int32_t> sparse;
    const int32_t stride = searchStride(level);
    const bool thinned = stride > 1;
    if (thinned) {
        for (int32_t src : level.sources)
            if ((src % w) % stride == 0 && (src / w) % stride == 0)
                sparse.push_back(src);
    }
    const std::vector<int32_t>& searched = thinned ? sparse : level.sources;
    std::vector<int32_t> filledFrom(cells, -1);   // the source pixel each filled hole pixel came from
    // The lowest cost, the first in the list on a tie, is the same however
    // the list is cut into chunks: a few chunks for every thread.
    const std::size_t chunk = std::max<std::size_t>(kSearchChunkLeast,
        (searched.size() + 4 * static_cast<std::size_t>(m_pool->Threads()) - 1) / (4 * static_cast<std::size_t>(m_pool->Threads())));
    const int32_t bandCount = static_cast<int32_t>((searched.size() + chunk - 1) / chunk);
    const double workPerPixel = kExemplarWork * static_cast<double>(searched.size());
    std::vector<int64_t> chunkCost(static_cast<std::size_t>(bandCount));
    std::vector<int32_t> chunkBest(static_cast<std::size_t>(bandCount));
    std::vector<int32_t> offsets;   // pixel steps of the target patch's known pixels

    // Priority of a hole pixel on the front (a filled 4-neighbour), -1
    // elsewhere; the front's pixels are also listed, so that choosing one
    // reads the front only, not the whole hole.
    std::vector<float> priority(cells, -1.0f);
    std::vector<int32_t> front;
    std::vector<uint8_t> listed(cells, 0);
    std::vector<float> patchConfidence(cells, 0.0f);
    auto isFilled = [&](int32_t xx, int32_t yy) {
        xx = std::min(std::max(xx, 0), w - 1);
        yy = std::min(std::max(yy, 0), h - 1);
        return filled[static_cast<std::size_t>(yy) * w + xx] ? 1.0f : 0.0f;
    };
    auto updatePriority = [&](int32_t p) {
        const std::size_t at = static_cast<std::size_t>(p);
        const int32_t x = p % w, y = p / w;
        const bool onFront = !filled[at] && ((x > 0 && filled[at - 1]) || (x + 1 < w && filled[at + 1])
            || (y > 0 && filled[at - static_cast<std::size_t>(w)]) || (y + 1 < h && filled[at + static_cast<std::size_t>(w)]));
        if (!onFront) {
            priority[at] = -1.0f;
            return;
        }
        const int32_t cx = std::min(std::max(x, radius), w - radius - 1);
        const int32_t cy = std::min(std::max(y, radius), h - radius - 1);
        // Confidence: the known share of the patch. Isophote: the strongest
        // luminance gradient among known pixels of the patch whose
        // neighbours are known too.
        float sum = 0.0f, gx = 0.0f, gy = 0.0f, strongest = -1.0f;
        for (int32_t dy = -radius; dy <= radius; ++dy)
            for (int32_t dx = -radius; dx <= radius; ++dx) {
                const int32_t qx = cx + dx, qy = cy + dy;
                const std::size_t q = static_cast<std::size_t>(qy) * w + qx;
                sum += confidence[q];
                if (!filled[q] || qx < 1 || qy < 1 || qx + 1 >= w || qy + 1 >= h)
                    continue;
                if (!filled[q - 1] || !filled[q + 1] || !filled[q - static_cast<std::size_t>(w)] || !filled[q + static_cast<std::size_t>(w)])
                    continue;
                const float ix = 0.5f * (luma[q + 1] - luma[q - 1]);
                const float iy = 0.5f * (luma[q + static_cast<std::size_t>(w)] - luma[q - static_cast<std::size_t>(w)]);
                const float m = ix * ix + iy * iy;
                if (m > strongest) {
                    strongest = m;
                    gx = ix;
                    gy = iy;
                }
            }
        const float c = sum / float(side * side);
        // Normal of the front: across the filled indicator (Sobel).
        float nx = (isFilled(x + 1, y - 1) + 2 * isFilled(x + 1, y) + isFilled(x + 1, y + 1))
            - (isFilled(x - 1, y - 1) + 2 * isFilled(x - 1, y) + isFilled(x - 1, y + 1));
        float ny = (isFilled(x - 1, y + 1) + 2 * isFilled(x, y + 1) + isFilled(x + 1, y + 1))
            - (isFilled(x - 1, y - 1) + 2 * isFilled(x, y - 1) + isFilled(x + 1, y - 1));
        const float norm = std::sqrt(nx * nx + ny * ny);
        if (norm > 0) {
            nx /= norm;
            ny /= norm;
        }
        // The isophote is the gradient turned by 90 degrees, (-gy, gx). The
        // floor keeps confidence in charge where edges are faint: a weak
        // texture edge then does not run far into the hole ahead of the rest.
        const float data = std::fabs(-gy * nx + gx * ny) / 255.0f + 0.05f;
        priority[at] = c * data;
        patchConfidence[at] = c;
    };
    // The front's list gains, in row order, the pixels that joined it.
    auto listFront = [&](int32_t p) {
        const std::size_t at = static_cast<std::size_t>(p);
        if (priority[at] >= 0 && !listed[at]) {
            listed[at] = 1;
            front.push_back(p);
        }
    };
    for (int32_t t : level.targets)
        updatePriority(t);
    for (int32_t t : level.targets)
        listFront(t);

    while (remaining > 0 && !cancelled()) {
        // The front pixel of highest priority, the first in row order on a
        // tie; pixels that have left the front are dropped from the list.
        float bestPriority = -1.0f;
        int32_t chosen = -1;
        std::size_t kept = 0;
        for (int32_t t : front) {
            const float value = priority[static_cast<std::size_t>(t)];
            if (value < 0) {
                listed[static_cast<std::size_t>(t)] = 0;
                continue;
            }
            front[kept++] = t;
            if (value > bestPriority || (value == bestPriority && t < chosen)) {
                bestPriority = value;
                chosen = t;
            }
        }
        front.resize(kept);
        if (chosen < 0)
            break;   // cannot happen: the work area always holds known pixels
        const float chosenConfidence = patchConfidence[static_cast<std::size_t>(chosen)];

        const int32_t x = chosen % w, y = chosen / w;
        const int32_t cx = std::min(std::max(x, radius), w - radius - 1);
        const int32_t cy = std::min(std::max(y, radius), h - radius - 1);
        const int32_t centre = cy * w + cx;
        offsets.clear();
        for (int32_t dy = -radius; dy <= radius; ++dy)
            for (int32_t dx = -radius; dx <= radius; ++dx)
                if (filled[static_cast<std::size_t>(centre + dy * w + dx)])
                    offsets.push_back(dy * w + dx);

        // The source patch that matches the known pixels best; chunks of the
        // source list are searched apart and the lowest cost wins, the first
        // in the list on a tie, whatever thread searched it.
        const uint8_t* colour = level.colour.data();
        auto knownCost = [&](int32_t s, int64_t limit) {
            int64_t cost = 0;
            for (int32_t o : offsets) {
                const uint8_t* a = colour + 3 * static_cast<std::size_t>(centre + o);
                const uint8_t* bpx = colour + 3 * static_cast<std::size_t>(s + o);
                for (int c = 0; c < 3; ++c) {
                    const int32_t d = int32_t(a[c]) - int32_t(bpx[c]);
                    cost += d * d;
                }
                if (cost >= limit)
                    break;
            }
            return cost;
        };
        // Each chunk also gives up on a patch once it costs more than the
        // best any chunk has found so far: a patch of that cost or less is
        // still found exactly, so the winner stays the same.
        std::atomic<int64_t> lowestSoFar{std::numeric_limits<int64_t>::max()};
        runTasks(bandCount, [&](int32_t b) {
            const std::size_t first = static_cast<std::size_t>(b) * chunk;
            const std::size_t end = std::min(searched.size(), first + chunk);
            int64_t best = std::numeric_limits<int64_t>::max();
            int32_t from = -1;
            for (std::size_t k = first; k < end; ++k) {
                const int64_t shared = lowestSoFar.load(std::memory_order_relaxed);
                const int64_t limit = shared == std::numeric_limits<int64_t>::max() ? best : std::min(best, shared + 1);
                const int64_t cost = knownCost(searched[k], limit);
                if (cost < limit) {
                    best = cost;
                    from = searched[k];
                    int64_t seen = shared;
                    while (cost < seen && !lowestSoFar.compare_exchange_weak(seen, cost, std::memory_order_relaxed)) {
                    }
                }
            }
            chunkCost[static_cast<std::size_t>(b)] = best;
            chunkBest[static_cast<std::size_t>(b)] = from;
        });
        if (cancelled())
            return;   // the search may have stopped halfway
        int32_t source = -1;
        int64_t lowest = std::numeric_limits<int64_t>::max();
        for (int32_t b = 0; b < bandCount; ++b)
            if (chunkBest[static_cast<std::size_t>(b)] >= 0 && chunkCost[static_cast<std::size_t>(b)] < lowest) {
                lowest = chunkCost[static_cast<std::size_t>(b)];
                source = chunkBest[static_cast<std::size_t>(b)];
            }
        auto consider = [&](int32_t sx, int32_t sy) {
            if (sx < 0 || sy < 0 || sx >= w || sy >= h)
                return;
            const int32_t s = sy * w + sx;
            if ((level.flags[static_cast<std::size_t>(s)] & kSourceCentre) == 0 || s == source)
                return;
            const int64_t cost = knownCost(s, lowest);
            if (cost < lowest) {
                lowest = cost;
                source = s;
            }
        };
        if (thinned) {
            const int32_t bx = source % w, by = source / w;
            for (int32_t dy = 1 - stride; dy < stride; ++dy)
                for (int32_t dx = 1 - stride; dx < stride; ++dx)
                    consider(bx + dx, by + dy);
        }
        // Continuations of the patches that filled the known pixels around.
        for (int32_t o : offsets) {
            const int32_t q = centre + o;
            const int32_t from = filledFrom[static_cast<std::size_t>(q)];
            if (from >= 0)
                consider(from % w - q % w + cx, from / w - q / w + cy);
        }

        const int64_t before = remaining;
        for (int32_t dy = -radius; dy <= radius; ++dy)
            for (int32_t dx = -radius; dx <= radius; ++dx) {
                const std::size_t q = static_cast<std::size_t>(centre + dy * w + dx);
                if (filled[q])
                    continue;
                const std::size_t from = static_cast<std::size_t>(source + dy * w + dx);
                for (int c = 0; c < 3; ++c)
                    level.colour[3 * q + c] = level.colour[3 * from + c];
                filled[q] = 1;
                filledFrom[q] = static_cast<int32_t>(from);
                confidence[q] = chosenConfidence;
                luma[q] = lumaAt(q);
                --remaining;
            }
        addWork(static_cast<int64_t>(workPerPixel * static_cast<double>(before - remaining)));
        // Only priorities whose patch or neighbours overlap the filled patch
        // change (a few hundred pixels: less work than handing it out).
        const int32_t reach = 2 * radius + 2;
        for (int32_t qy = std::max(0, cy - reach); qy <= std::min(h - 1, cy + reach); ++qy)
            for (int32_t qx = std::max(0, cx - reach); qx <= std::min(w - 1, cx + reach); ++qx)
                if (level.flags[static_cast<std::size_t>(qy) * w + qx] & kTarget) {
                    updatePriority(qy * w + qx);
                    listFront(qy * w + qx);
                }
    }
}

// Each band of each pass has a stream of its own, keyed by the seed and by
// where the pass stands, so no stream depends on which thread draws it.
uint32_t CStructureFill::streamKey(int32_t level, int32_t stream, int32_t band)
{
    return static_cast<uint32_t>(CFillRandom::Mix((uint64_t(uint32_t(level)) << 48) ^ (uint64_t(uint32_t(stream)) << 24)
                                                  ^ uint64_t(uint32_t(band))));
}

void CStructureFill::seedMatches(Level& level, int32_t stream)
{
    const int32_t bandCount = static_cast<int32_t>(level.bands.size()) - 1;
    runTasks(bandCount, [&](int32_t b) {
        CFillRandom random = CFillRandom::ForVisit(m_figures.seed, streamKey(m_current, stream, b));
        const uint32_t count = static_cast<uint32_t>(level.sources.size());
        for (int32_t k = level.bands[static_cast<std::size_t>(b)]; k < level.bands[static_cast<std::size_t>(b) + 1]; ++k)
            level.match[static_cast<std::size_t>(k)] = level.sources[random.Below(count)];
    });
}

// Each centre starts from the coarse match of the centre above it, scaled up;
// where that lands on no whole source patch, from a random one.
void CStructureFill::inheritMatches(const Level& coarse, Level& fine, int32_t stream)
{
    const int32_t radius = fine.radius;
    const int32_t bandCount = static_cast<int32_t>(fine.bands.size()) - 1;
    runTasks(bandCount, [&](int32_t b) {
        CFillRandom random = CFillRandom::ForVisit(m_figures.seed, streamKey(m_current, stream, b));
        const uint32_t count = static_cast<uint32_t>(fine.sources.size());
        for (int32_t k = fine.bands[static_cast<std::size_t>(b)]; k < fine.bands[static_cast<std::size_t>(b) + 1]; ++k) {
            const int32_t c = fine.centres[static_cast<std::size_t>(k)];
            const int32_t x = c % fine.width, y = c / fine.width;
            const int32_t cx = std::min(std::max(x / 2, radius), coarse.width - radius - 1);
            const int32_t cy = std::min(std::max(y / 2, radius), coarse.height - radius - 1);
            const int32_t kc = coarse.centreOf[static_cast<std::size_t>(cy * coarse.width + cx)];
            int32_t match = -1;
            if (kc >= 0) {
                const int32_t s = coarse.match[static_cast<std::size_t>(kc)];
                const int32_t sx = 2 * (s % coarse.width) + (x - 2 * cx);
                const int32_t sy = 2 * (s / coarse.width) + (y - 2 * cy);
                if (sx >= 0 && sy >= 0 && sx < fine.width && sy < fine.height
                    && (fine.flags[static_cast<std::size_t>(sy * fine.width + sx)] & kSourceCentre) != 0)
                    match = sy * fine.width + sx;
            }
            if (match < 0)
                match = fine.sources[random.Below(count)];
            fine.match[static_cast<std::size_t>(k)] = match;
        }
    });
}

void CStructureFill::priceMatches(Level& level)
{
    const int32_t radius = level.radius;
    const int32_t bandCount = static_cast<int32_t>(level.bands.size()) - 1;
    runTasks(bandCount, [&](int32_t b) {
        for (int32_t k = level.bands[static_cast<std::size_t>(b)]; k < level.bands[static_cast<std::size_t>(b) + 1]; ++k)
            level.cost[static_cast<std::size_t>(k)] = patchCost(level.colour.data(), level.width, radius,
                level.centres[static_cast<std::size_t>(k)], level.match[static_cast<std::size_t>(k)],
                std::numeric_limits<int32_t>::max());
        addWork(int64_t(level.bands[static_cast<std::size_t>(b) + 1] - level.bands[static_cast<std::size_t>(b)])
                * (2 * radius + 1) * (2 * radius + 1));
    });
}

// One PatchMatch pass: propagation from the neighbour before each centre
// in scan order, then a random search around the best match at shrinking
// radii, plus one draw from all source patches.
void CStructureFill::searchMatches(Level& level, int32_t stream, bool forward)
{
    const std::vector<int32_t> before = level.match;
    const int32_t bandCount = static_cast<int32_t>(level.bands.size()) - 1;
    runTasks(bandCount, [&](int32_t b) { searchBand(level, stream, b, forward, before); });
}

void CStructureFill::searchBand(Level& level, int32_t stream, int32_t band, bool forward,
                                const std::vector<int32_t>& before)
{
    const int32_t radius = level.radius;
    CFillRandom random = CFillRandom::ForVisit(m_figures.seed, streamKey(m_current, stream, band));
    const int32_t w = level.width, h = level.height;
    const uint8_t* colour = level.colour.data();
    const uint8_t* flags = level.flags.data();
    const int32_t first = level.bands[static_cast<std::size_t>(band)];
    const int32_t end = level.bands[static_cast<std::size_t>(band) + 1];
    const int32_t top = band * kBandRows, bottom = top + kBandRows;   // rows of this band
    const int32_t step = forward ? 1 : -1;
    const uint32_t sourceCount = static_cast<uint32_t>(level.sources.size());
    const int32_t widest = std::max(w, h);

    for (int32_t n = 0; n < end - first; ++n) {
        const int32_t k = forward ? first + n : end - 1 - n;
        const int32_t c = level.centres[static_cast<std::size_t>(k)];
        const int32_t x = c % w, y = c / w;
        int32_t best = level.match[static_cast<std::size_t>(k)];
        int32_t bestCost = level.cost[static_cast<std::size_t>(k)];
        auto tryAt = [&](int32_t sx, int32_t sy) {
            if (sx < 0 || sy < 0 || sx >= w || sy >= h)
                return;
            const int32_t s = sy * w + sx;
            if ((flags[s] & kSourceCentre) == 0 || s == best)
                return;
            const int32_t cost = patchCost(colour, w, radius, c, s, bestCost);
            if (cost < bestCost) {
                bestCost = cost;
                best = s;
            }
        };
        // Propagation: the neighbour already visited in this pass's order;
        // one in another band is read as it was before the pass.
        const int32_t px = x - step;
        if (px >= 0 && px < w) {
            const int32_t kn = level.centreOf[static_cast<std::size_t>(c - step)];
            if (kn >= 0) {
                const int32_t s = level.match[static_cast<std::size_t>(kn)];
                tryAt(s % w + step, s / w);
            }
        }
        const int32_t py = y - step;
        if (py >= 0 && py < h) {
            const int32_t kn = level.centreOf[static_cast<std::size_t>(c - step * w)];
            if (kn >= 0) {
                const bool inBand = py >= top && py < bottom;
                const int32_t s = inBand ? level.match[static_cast<std::size_t>(kn)] : before[static_cast<std::size_t>(kn)];
                tryAt(s % w, s / w + step);
            }
        }
        // Random search around the best so far.
        for (int32_t around = widest; around >= 1; around /= 2) {
            const int32_t bx = best % w, by = best / w;
            const int32_t span = 2 * around + 1;
            const int32_t sx = bx - around + static_cast<int32_t>(random.Below(static_cast<uint32_t>(span)));
            const int32_t sy = by - around + static_cast<int32_t>(random.Below(static_cast<uint32_t>(span)));
            tryAt(std::min(std::max(sx, 0), w - 1), std::min(std::max(sy, 0), h - 1));
        }
        const int32_t s = level.sources[random.Below(sourceCount)];
        tryAt(s % w, s / w);
        level.match[static_cast<std::size_t>(k)] = best;
        level.cost[static_cast<std::size_t>(k)] = bestCost;
    }
    addWork(int64_t(end - first) * (2 * radius + 1) * (2 * radius + 1) * (m_current == 0 ? kSearchWork : kCoarseSearchWork));
}

// Votes weigh exp(-d / 2 sigma^2), d a match's mean squared difference per
// channel and sigma^2 a quantile of d over the level, so that a few poor
// matches do not blur what the good ones agree on.
void CStructureFill::weighMatches(Level& level)
{
    const int32_t radius = level.radius, side = 2 * radius + 1;
    if (level.cost.empty())
        return;
    std::vector<int32_t> sorted = level.cost;
    const std::size_t q = static_cast<std::size_t>(kWeightQuantile * static_cast<double>(sorted.size() - 1));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(q), sorted.end());
    const double norm = 3.0 * side * side;
    const double sigma2 = std::max(1.0, sorted[q] / norm);
    for (std::size_t k = 0; k < level.cost.size(); ++k)
        level.weight[k] = level.trust[k] * static_cast<float>(std::exp(-(level.cost[k] / norm) / (2.0 * sigma2)));
}
