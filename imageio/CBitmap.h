// A bitmap with lock/unlock in a requested pixel format, over QImage.
//
// The pixels live in a QImage in the format the file decoded to. LockBits
// hands out a buffer of its own in the requested format (converted on lock)
// and UnlockBits stores a write lock's buffer back (converted on unlock), so
// the stored image is only touched under the bitmap's mutex: a worker can
// lock while the view paints with Draw().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <QImage>
#include <QRect>
#include <QString>

#include "ImageFileRecord.h"

class QPainter;
class QRectF;

using PixelFormat = QImage::Format;

// 3 bytes per pixel, blue, green, red in memory; rows padded to 4 bytes.
inline constexpr PixelFormat PixelFormat24bppRGB = QImage::Format_BGR888;
// 1 byte per pixel with a 256-entry grey colour table; used for the masks.
inline constexpr PixelFormat PixelFormat8bppIndexed = QImage::Format_Indexed8;

// The grey colour table of those masks: entry i is grey level i.
QVector<QRgb> GreyColorTable();

enum class Status
{
    Ok,
    GenericError,
    InvalidParameter,
    OutOfMemory,
    WrongState,
    FileNotFound,
    UnknownImageFormat,
    AccessDenied,
};

enum ImageLockMode
{
    ImageLockModeRead = 1,
    ImageLockModeWrite = 2,
};

struct BitmapData
{
    int Width = 0;
    int Height = 0;
    int Stride = 0;
    PixelFormat Format = QImage::Format_Invalid;
    void* Scan0 = nullptr;
};

// How FromFile stores the rows of a 24-bit BMP.
enum class BmpRows
{
    // As Qt's reader gives them (32 bits a pixel), like every other format:
    // what the view paints fastest.
    Widened,
    // As the file has them (PixelFormat24bppRGB): nothing to convert on the
    // way in, for a fill, or on the way out to another BMP.
    AsStored,
};

class CBitmap
{
public:
    // Decodes by content, not by name, into the upright picture (the EXIF
    // orientation applied), and keeps with it what a save needs from the
    // file (FileRecord). The file is read once. Returns null and sets
    // *status on failure. threads caps the threads a decode may use (0: as
    // many as help), for a caller already running other work on the cores.
    static std::unique_ptr<CBitmap> FromFile(const QString& path, Status* status = nullptr,
                                             BmpRows bmpRows = BmpRows::Widened, int threads = 0);

    // A zero-filled bitmap; GetLastStatus() reports OutOfMemory or InvalidParameter.
    CBitmap(int width, int height, PixelFormat format);
    explicit CBitmap(QImage image);
    ~CBitmap();
    CBitmap(const CBitmap&) = delete;
    CBitmap& operator=(const CBitmap&) = delete;

    // An independent copy of an area, in the same pixel format; null on
    // failure. A copy of the whole image shares its file record.
    std::unique_ptr<CBitmap> Clone(const QRect& area) const;

    // What the file it was opened from gave for saving; null for a bitmap
    // that came from no file.
    std::shared_ptr<const ImageFileRecord> FileRecord() const;
    void SetFileRecord(std::shared_ptr<const ImageFileRecord> record);

    int GetWidth() const;
    int GetHeight() const;
    PixelFormat GetPixelFormat() const;
    Status GetLastStatus() const;

    // One lock at a time (WrongState otherwise); the rectangle must lie within
    // the bitmap (InvalidParameter otherwise). The format is PixelFormat24bppRGB,
    // PixelFormat8bppIndexed (raw bytes of an 8-bit image, grey levels of any
    // other) or the bitmap's own. Every lock's buffer starts with the current
    // pixels, write-only locks included. Unlocking a write lock stores only the
    // pixels whose bytes changed, converted into the stored format with their
    // alpha kept, so untouched pixels keep their exact bytes; a palette image
    // whose palette cannot take a new colour becomes a direct format instead.
    Status LockBits(const QRect& rect, int lockMode, PixelFormat format, BitmapData* data);
    Status UnlockBits(BitmapData* data);

    // How many write locks have been unlocked on this bitmap: a cheap way for
    // a reader to tell whether its cached view of the pixels is still current.
    uint64_t ChangeCount() const { return m_changes.load(std::memory_order_acquire); }

    // Draws the source rectangle (image pixels) onto the target rectangle.
    void Draw(QPainter& painter, const QRectF& target, const QRectF& source) const;

    // The stored image as an independent value (for saving and for tests);
    // later writes to the bitmap do not show in it.
    QImage ToImage() const;

private:
    struct Lock;

    // Stores a write lock's changes; called under m_mutex.
    Status storeLock(const Lock& lock);

    mutable std::mutex m_mutex;
    QImage m_image;
    std::shared_ptr<const ImageFileRecord> m_record;
    Status m_status = Status::Ok;
    std::unique_ptr<Lock> m_lock;
    std::atomic<uint64_t> m_changes{0};
};
