// The walker steps one pixel at a time along the major axis and rounds the
// minor axis to the nearest pixel (halves away from the start), all in
// 64-bit integers so that lines across the whole coordinate range stay exact.
#include "LineDDA.h"

#include <cstdint>
#include <cstdlib>

void LineDDA(int xStart, int yStart, int xEnd, int yEnd, LineDDAProc proc, void* data)
{
    if (proc == nullptr)
        return;
    const int64_t dx = int64_t(xEnd) - xStart;
    const int64_t dy = int64_t(yEnd) - yStart;
    const int64_t adx = dx < 0 ? -dx : dx;
    const int64_t ady = dy < 0 ? -dy : dy;
    const int64_t steps = adx > ady ? adx : ady;
    if (steps == 0)
        return;
    const int64_t sx = dx < 0 ? -1 : 1;
    const int64_t sy = dy < 0 ? -1 : 1;
    for (int64_t i = 0; i < steps; ++i)
    {
        // Offset along each axis, i * d / steps rounded to nearest.
        const int64_t ox = (2 * i * adx + steps) / (2 * steps);
        const int64_t oy = (2 * i * ady + steps) / (2 * steps);
        proc(int(xStart + sx * ox), int(yStart + sy * oy), data);
    }
}
