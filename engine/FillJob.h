// The fill job's boundary with the outside world.
//
// The job runs on the caller's thread (the application starts it on a worker
// thread of its own). It touches the image and the masks only between a Lock
// and the matching Unlock of its IFillSurface, reports through IFillProgress,
// and calls the completion callback exactly once, as its very last action, in
// every case. Nothing here knows about Qt or windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

struct GridPoint
{
    int32_t x;
    int32_t y;
};

inline bool operator==(GridPoint a, GridPoint b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(GridPoint a, GridPoint b) { return !(a == b); }

// A rectangle in image pixels: columns x .. x + width - 1, rows y .. y + height - 1.
struct FillRect
{
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Rows of a locked area: row r starts at scan0 + r * stride. Width and height
// are in pixels; a row may be padded, so stride can exceed the bytes a row holds.
struct PixelRows
{
    uint8_t* scan0 = nullptr;
    std::ptrdiff_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// What the job reads and writes. A surface that has no image or no masks
// simply fails its locks; the job then ends with the image unchanged.
class IFillSurface
{
public:
    virtual ~IFillSurface() = default;

    // Both masks whole, one byte per pixel, the image's size.
    // A nonzero selection byte marks a target; a source-mask byte other than
    // 255 marks a pixel that may serve as a source.
    virtual bool LockMasks(PixelRows& selection, PixelRows& sourceMask) = 0;
    virtual void UnlockMasks() = 0;

    // An area of the image as 24-bit pixels, 3 bytes each (blue, green, red).
    // forWrite: the area comes back through UnlockImage, which returns false
    // when the result could not be stored.
    virtual bool LockImage(const FillRect& area, bool forWrite, PixelRows& rows) = 0;
    virtual bool UnlockImage() = 0;
};

// Progress of a job. Texts are UTF-8. StepIt is called once per visit, so an
// adapter that crosses threads must make it cheap (an atomic, a throttled call).
class IFillProgress
{
public:
    virtual ~IFillProgress() = default;
    virtual void SetLabel(const char* text) = 0;
    virtual void SetRange(int32_t lower, int32_t upper) = 0;
    virtual void SetStep(int32_t step) = 0;
    virtual void StepIt() = 0;
    // Polled between visits; a cancelled job writes nothing back.
    virtual bool IsCancelled() const { return false; }
};

// Labels of the job's two stages.
inline constexpr const char* kLabelPreparing = "准备中...";
inline constexpr const char* kLabelFilling = "重建中";

// The result handed to the completion callback and returned by the job:
// 0 when the filled image was written back, -1 otherwise.
using FillCompletion = std::function<void(int result)>;

struct FillJobOptions
{
    // Seed of the job's generator; without one the job seeds from the time in seconds.
    std::optional<uint32_t> seed;
};
