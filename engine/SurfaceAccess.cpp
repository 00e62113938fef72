// Row checks and the mask scan shared by the fill methods.
#include "SurfaceAccess.h"

#include <algorithm>
#include <cstring>

namespace {

// Measures where a job's targets and allowed sources lie by scanning each mask row from both ends,
// and checks the rows a surface hands out. ScanMasks reads width bytes of every row without
// checking them, so both masks must pass UsableRows first. Grown then turns the resulting box into
// a clipped work area.
std::ptrdiff_t magnitude(std::ptrdiff_t v) { return v < 0 ? -v : v; }

// Extent of the bytes of one mask row that differ from `empty`.
struct RowExtent
{
    int32_t first = -1;
    int32_t last = -1;
    int64_t count = 0;
};

RowExtent scanRow(const uint8_t* row, int32_t width, uint8_t empty)
{
    RowExtent e;
    uint64_t emptyWord;
    std::memset(&emptyWord, empty, sizeof emptyWord);
    int32_t x = 0;
    // Masks are mostly one value; skip them eight bytes at a time.
    while (x + 8 <= width) {
        uint64_t w;
        std::memcpy(&w, row + x, sizeof w);
        if (w != emptyWord)
            break;
        x += 8;
    }
    while (x < width && row[x] == empty)
        ++x;
    if (x == width)
        return e;
    e.first = x;
    int32_t end = width;
    while (end - 8 > x) {
        uint64_t w;
        std::memcpy(&w, row + end - 8, sizeof w);
        if (w != emptyWord)
            break;
        end -= 8;
    }
    // Needs no bound check: row[x] differs from empty, so the loop stops there at the latest.
    while (row[end - 1] == empty)
        --end;
    e.last = end - 1;
    for (int32_t i = e.first; i < end; ++i)
        e.count += row[i] != empty;
    return e;
}

} // namespace

bool UsableRows(const PixelRows& rows, int32_t width, int32_t height, int32_t bytesPerPixel)
{
    // Rows stored bottom-up have a negative stride, so only its size is compared.
    return rows.scan0 != nullptr && rows.width == width && rows.height == height
        && magnitude(rows.stride) >= static_cast<std::ptrdiff_t>(width) * bytesPerPixel;
}

FillRect MaskBox::Grown(int64_t margin, int32_t width, int32_t height) const
{
    FillRect area;
    area.x = static_cast<int32_t>(std::max<int64_t>(0, left - margin));
    area.y = static_cast<int32_t>(std::max<int64_t>(0, top - margin));
    // right is inclusive, hence the + 1: left 10, right 20 and margin 5 in a width of 100 give x 5
    // and width 26 - 5 = 21. An empty box can give a negative size, so test for one first.
    area.width = static_cast<int32_t>(std::min<int64_t>(width, right + margin + 1) - area.x);
    area.height = static_cast<int32_t>(std::min<int64_t>(height, bottom + margin + 1) - area.y);
    return area;
}

MaskBox ScanMasks(const PixelRows& selection, const PixelRows& sourceMask, int32_t width, int32_t height)
{
    MaskBox box;
    // Starting past the far edge lets the first hit set left and top.
    box.left = width;
    box.top = height;
    for (int32_t y = 0; y < height; ++y) {
        const RowExtent t = scanRow(RowAt(selection, y), width, 0);
        const RowExtent s = scanRow(RowAt(sourceMask, y), width, 255);
        for (const RowExtent* e : {&t, &s}) {
            if (e->count == 0)
                continue;
            box.left = std::min(box.left, e->first);
            box.right = std::max(box.right, e->last);
            box.top = std::min(box.top, y);
            box.bottom = std::max(box.bottom, y);
        }
        box.targets += t.count;
        box.sources += s.count;
    }
    return box;
}
