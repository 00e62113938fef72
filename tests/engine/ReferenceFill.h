// A straightforward whole-image fill job, written step by step as the job is
// described, for checking the engine against: full-size grids, the complete
// offset list sorted up front (ties by dy, then dx, as the engine orders
// them), no shortcuts. The target order draws from the job's generator,
// every visit from its own stream (CFillRandom::ForVisit). Slow on purpose; keep test images small.
#pragma once

#include <cstdint>
#include <vector>

#include "CFillEngine.h"

struct ReferenceJob
{
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> image;      // 3 bytes per pixel, rows unpadded
    std::vector<uint8_t> selection;  // 1 byte per pixel
    std::vector<uint8_t> sourceMask; // 1 byte per pixel
};

struct ReferenceOutcome
{
    int result = -1;
    std::vector<uint8_t> image;
    std::vector<FillVisitRecord> trace;
};

ReferenceOutcome RunReferenceFill(const ReferenceJob& job, uint32_t seed);

// The whole offset list of a width x height image, sorted as above.
std::vector<GridPoint> ReferenceOffsets(int32_t width, int32_t height);

// The cost table evaluated independently of the engine: entry d + 256.
std::vector<int32_t> ReferenceDiffCost();
