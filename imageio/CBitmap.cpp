// CBitmap: decoding, locking with format conversion, and drawing.
//
// A lock hands out a buffer of its own. For a write lock we also keep the
// bytes the buffer held when it was handed out; on unlock only the pixels
// whose bytes the caller changed are converted into the stored format. A
// plain conversion of the whole 24-bit buffer would throw away alpha, 16-bit
// precision and the palette of every pixel, changed or not.
#include "CBitmap.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QRectF>
#include <QRgba64>

#include "BmpReader.h"
#include "ImageMetadata.h"
#include "ImageOrientation.h"
#include "JpegCodec.h"
#include "PngCodec.h"

namespace {

// The decoder refuses images whose pixels would need more than this; a
// hostile header claiming an enormous size then fails cleanly.
constexpr int kAllocationLimitMiB = 1024;
constexpr qint64 kMaxImageBytes = qint64(kAllocationLimitMiB) * 1024 * 1024;
// Room in a file beyond its pixels: headers, palettes, metadata.
constexpr qint64 kMaxFileSlackBytes = qint64(64) * 1024 * 1024;

void setStatus(Status* status, Status value)
{
    if (status)
        *status = value;
}

// Sub-byte formats cannot be locked at arbitrary columns; an 8-bit palette
// holds the same pixels and colours.
QImage normaliseFormat(QImage image)
{
    if (image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB)
        return image.convertToFormat(QImage::Format_Indexed8);
    return image;
}

bool isEightBitRaw(QImage::Format format)
{
    return format == QImage::Format_Indexed8 || format == QImage::Format_Grayscale8;
}

// Formats whose pixels the write-back stores directly.
bool isDirectlyStorable(QImage::Format format)
{
    switch (format) {
    case QImage::Format_BGR888:
    case QImage::Format_RGB888:
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
        return true;
    default:
        return false;
    }
}

// A direct format that holds every pixel of the image without loss.
QImage::Format losslessDirectFormat(const QImage& image)
{
    const bool wide = image.depth() > 32 || image.pixelFormat().redSize() > 8;
    if (wide)
        return image.hasAlphaChannel() ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
    return image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
}

// The straight (not premultiplied) colours of part of a row: read in place
// when the image already stores them, else converted into holder. Null when
// memory for the conversion runs out.
const QRgb* straightColours(const QImage& image, int x0, int y, int width, QImage& holder)
{
    if (image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32)
        return reinterpret_cast<const QRgb*>(image.constScanLine(y)) + x0;
    holder = image.copy(x0, y, width, 1).convertToFormat(QImage::Format_ARGB32);
    return holder.isNull() ? nullptr : reinterpret_cast<const QRgb*>(holder.constScanLine(0));
}

// One row of an area as 24-bit pixels (blue, green, red; straight colours,
// alpha ignored) or as grey bytes. Lock and unlock both go through these, so
// on unlock a pixel converts to the same bytes exactly when the caller left
// it alone. False when memory for a conversion runs out.
bool readRow24(const QImage& image, int x0, int y, int width, uchar* out)
{
    const uchar* line = image.constScanLine(y);
    switch (image.format()) {
    case QImage::Format_BGR888:
        std::memcpy(out, line + 3 * x0, size_t(width) * 3);
        return true;
    case QImage::Format_RGB888:
        for (int x = 0; x < width; ++x) {
            const uchar* p = line + 3 * (x0 + x);
            out[3 * x] = p[2];
            out[3 * x + 1] = p[1];
            out[3 * x + 2] = p[0];
        }
        return true;
    case QImage::Format_Grayscale8:
        for (int x = 0; x < width; ++x)
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = line[x0 + x];
        return true;
    default:
        break;
    }
    QImage straight;
    const QRgb* src = straightColours(image, x0, y, width, straight);
    if (!src)
        return false;
    for (int x = 0; x < width; ++x) {
        out[3 * x] = uchar(qBlue(src[x]));
        out[3 * x + 1] = uchar(qGreen(src[x]));
        out[3 * x + 2] = uchar(qRed(src[x]));
    }
    return true;
}

// Raw bytes of an 8-bit image; the qGray level of the straight colour of any
// other (the weighting the write-back uses; Qt's own grey conversion goes
// through the colour space).
bool readRow8(const QImage& image, int x0, int y, int width, uchar* out)
{
    const uchar* line = image.constScanLine(y);
    if (isEightBitRaw(image.format())) {
        std::memcpy(out, line + x0, size_t(width));
        return true;
    }
    QImage straight;
    const QRgb* src = straightColours(image, x0, y, width, straight);
    if (!src)
        return false;
    for (int x = 0; x < width; ++x)
        out[x] = uchar(qGray(src[x]));
    return true;
}

bool readRow(const QImage& image, PixelFormat format, int x0, int y, int width, uchar* out)
{
    return format == PixelFormat24bppRGB ? readRow24(image, x0, y, width, out) : readRow8(image, x0, y, width, out);
}

uchar greyOf(uchar r, uchar g, uchar b)
{
    return (r == g && g == b) ? r : uchar(qGray(r, g, b));
}

// Stores one changed pixel into a directly storable image; the stored alpha
// stays as it was.
void storePixel(uchar* line, QImage::Format format, int x, uchar r, uchar g, uchar b)
{
    switch (format) {
    case QImage::Format_BGR888: {
        uchar* p = line + 3 * x;
        p[0] = b;
        p[1] = g;
        p[2] = r;
        break;
    }
    case QImage::Format_RGB888: {
        uchar* p = line + 3 * x;
        p[0] = r;
        p[1] = g;
        p[2] = b;
        break;
    }
    case QImage::Format_RGB32:
        reinterpret_cast<QRgb*>(line)[x] = qRgb(r, g, b);
        break;
    case QImage::Format_ARGB32: {
        QRgb& p = reinterpret_cast<QRgb*>(line)[x];
        p = qRgba(r, g, b, qAlpha(p));
        break;
    }
    case QImage::Format_ARGB32_Premultiplied: {
        QRgb& p = reinterpret_cast<QRgb*>(line)[x];
        p = qPremultiply(qRgba(r, g, b, qAlpha(p)));
        break;
    }
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied: {
        uchar* p = line + 4 * x;
        uchar a = format == QImage::Format_RGBX8888 ? 255 : p[3];
        QRgb c = qRgba(r, g, b, a);
        if (format == QImage::Format_RGBA8888_Premultiplied)
            c = qPremultiply(c);
        p[0] = uchar(qRed(c));
        p[1] = uchar(qGreen(c));
        p[2] = uchar(qBlue(c));
        p[3] = a;
        break;
    }
    case QImage::Format_Grayscale8:
        line[x] = greyOf(r, g, b);
        break;
    case QImage::Format_Grayscale16:
        reinterpret_cast<quint16*>(line)[x] = quint16(greyOf(r, g, b) * 257);
        break;
    case QImage::Format_RGBX64:
        reinterpret_cast<QRgba64*>(line)[x] = QRgba64::fromRgba64(r * 257, g * 257, b * 257, 65535);
        break;
    case QImage::Format_RGBA64: {
        QRgba64& p = reinterpret_cast<QRgba64*>(line)[x];
        p = QRgba64::fromRgba64(r * 257, g * 257, b * 257, p.alpha());
        break;
    }
    case QImage::Format_RGBA64_Premultiplied: {
        QRgba64& p = reinterpret_cast<QRgba64*>(line)[x];
        p = QRgba64::fromRgba64(r * 257, g * 257, b * 257, p.alpha()).premultiplied();
        break;
    }
    default:
        break;
    }
}

// A full palette often has entries no pixel uses (decoders pad it to 256);
// those can take new colours. Returned highest first, so pop_back() takes the last.
std::vector<int> unusedPaletteEntries(const QImage& image, int tableSize)
{
    std::vector<bool> used(256, false);
    for (int y = 0; y < image.height(); ++y) {
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x)
            used[row[x]] = true;
    }
    std::vector<int> unused;
    for (int i = 0; i < tableSize && i < 256; ++i)
        if (!used[size_t(i)])
            unused.push_back(i);
    return unused;
}

} // namespace

QVector<QRgb> GreyColorTable()
{
    QVector<QRgb> table(256);
    for (int i = 0; i < 256; ++i)
        table[i] = qRgb(i, i, i);
    return table;
}

struct CBitmap::Lock
{
    QRect rect;
    int mode = 0;
    PixelFormat format = QImage::Format_Invalid;
    QImage buffer; // what the caller reads and writes
};

std::unique_ptr<CBitmap> CBitmap::FromFile(const QString& path, Status* status, BmpRows bmpRows, int threads)
{
    static std::once_flag limitSet;
    std::call_once(limitSet, [] { QImageReader::setAllocationLimit(kAllocationLimitMiB); });

    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || info.isDir()) {
        setStatus(status, Status::FileNotFound);
        return nullptr;
    }
    // A pipe or device could feed the decoder without end.
    if (!info.isFile()) {
        setStatus(status, Status::UnknownImageFormat);
        return nullptr;
    }
    if (!info.isReadable()) {
        setStatus(status, Status::AccessDenied);
        return nullptr;
    }

    // The file is read whole: no picture within the limit needs a file much
    // larger than its pixels, and anything larger is refused unread.
    if (info.size() > kMaxImageBytes + kMaxFileSlackBytes) {
        setStatus(status, Status::OutOfMemory);
        return nullptr;
    }
    // One read serves the decode and the record, so both come from the same
    // bytes whatever happens to the file afterwards.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setStatus(status, Status::AccessDenied);
        return nullptr;
    }
    // The common BMP is read straight into its rows; a BMP holds no
    // metadata and no orientation, so its record is the format and size.
    QImage bmp;
    const QImage::Format bmpFormat = bmpRows == BmpRows::AsStored ? PixelFormat24bppRGB : QImage::Format_RGB32;
    switch (ReadUncompressedBmp(file.handle(), file.size(), bmpFormat, kMaxImageBytes, &bmp)) {
    case BmpReadResult::Ok: {
        auto record = std::make_shared<ImageFileRecord>();
        record->format = "bmp";
        record->storedSize = bmp.size();
        setStatus(status, Status::Ok);
        auto bitmap = std::make_unique<CBitmap>(std::move(bmp));
        bitmap->m_record = std::move(record);
        return bitmap;
    }
    case BmpReadResult::Truncated:
        setStatus(status, Status::UnknownImageFormat);
        return nullptr;
    case BmpReadResult::TooLarge:
        setStatus(status, Status::OutOfMemory);
        return nullptr;
    case BmpReadResult::NotHandled:
        break;
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        setStatus(status, Status::AccessDenied);
        return nullptr;
    }
    file.close();

    auto record = std::make_shared<ImageFileRecord>();
    record->metadata = ReadImageMetadata(bytes);
    record->orientation = NormalisedOrientation(record->metadata.Orientation);
    QImage image;
    bool decoded = false;
    if (LooksLikeJpeg(bytes)) {
        QSize stored;
        switch (DecodeJpeg(bytes, record->orientation, kMaxImageBytes, &image, &stored, threads)) {
        case JpegDecodeResult::Ok:
            decoded = true;
            record->format = "jpeg";
            record->storedSize = stored;
            break;
        case JpegDecodeResult::TooLarge:
            setStatus(status, Status::OutOfMemory);
            return nullptr;
        case JpegDecodeResult::OutOfMemory:
            setStatus(status, Status::OutOfMemory);
            return nullptr;
        case JpegDecodeResult::Failed:
            setStatus(status, Status::UnknownImageFormat);
            return nullptr;
        case JpegDecodeResult::NotHandled:
            break;   // CMYK and YCCK: Qt's decoder knows Adobe's conventions
        }
    }
    if (!decoded) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        reader.setDecideFormatFromContent(true);
        reader.setAutoTransform(false);
        const QSize claimed = reader.size();
        if (claimed.isValid() && qint64(claimed.width()) * claimed.height() * 4 > kMaxImageBytes) {
            setStatus(status, Status::OutOfMemory);
            return nullptr;
        }
        // Known only before the read, which may leave the handler spent.
        record->format = reader.format();
        // Most PNGs go through the quicker decoder, which gives what Qt gives.
        const bool quick = record->format == "png" && DecodePng(bytes, &image);
        if (!quick && (!reader.read(&image) || image.isNull())) {
            setStatus(status, Status::UnknownImageFormat);
            return nullptr;
        }
        record->storedSize = image.size();
        if (record->orientation != 1) {
            image = ToUpright(image, record->orientation);
            if (image.isNull()) {
                setStatus(status, Status::OutOfMemory);
                return nullptr;
            }
        }
    }
    if (record->format == "jpeg")
        record->jpegBytes = std::move(bytes);
    image = normaliseFormat(std::move(image));
    if (image.isNull()) {
        setStatus(status, Status::OutOfMemory);
        return nullptr;
    }
    setStatus(status, Status::Ok);
    auto bitmap = std::make_unique<CBitmap>(std::move(image));
    bitmap->m_record = std::move(record);
    return bitmap;
}

CBitmap::CBitmap(int width, int height, PixelFormat format)
{
    if (width <= 0 || height <= 0 || format == QImage::Format_Invalid || format >= QImage::NImageFormats) {
        m_status = Status::InvalidParameter;
        return;
    }
    const int bitsPerPixel = QImage::toPixelFormat(format).bitsPerPixel();
    if (qint64(width) * height * qMax(bitsPerPixel, 8) / 8 > kMaxImageBytes) {
        m_status = Status::OutOfMemory;
        return;
    }
    QImage image(width, height, format);
    if (image.isNull()) {
        m_status = Status::OutOfMemory;
        return;
    }
    image.fill(0);
    if (format == QImage::Format_Indexed8)
        image.setColorTable(GreyColorTable());
    m_image = normaliseFormat(std::move(image));
    if (m_image.isNull())
        m_status = Status::OutOfMemory;
}

CBitmap::CBitmap(QImage image)
    : m_image(normaliseFormat(std::move(image)))
{
    if (m_image.isNull())
        m_status = Status::InvalidParameter;
}

CBitmap::~CBitmap() = default;

std::unique_ptr<CBitmap> CBitmap::Clone(const QRect& area) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_image.isNull() || !area.isValid() || !m_image.rect().contains(area))
        return nullptr;
    QImage copy = m_image.copy(area);
    if (copy.isNull())
        return nullptr;
    auto clone = std::make_unique<CBitmap>(std::move(copy));
    if (area == m_image.rect())
        clone->m_record = m_record;
    return clone;
}

std::shared_ptr<const ImageFileRecord> CBitmap::FileRecord() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_record;
}

void CBitmap::SetFileRecord(std::shared_ptr<const ImageFileRecord> record)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_record = std::move(record);
}

int CBitmap::GetWidth() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_image.width();
}

int CBitmap::GetHeight() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_image.height();
}

PixelFormat CBitmap::GetPixelFormat() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_image.format();
}

Status CBitmap::GetLastStatus() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_status;
}

Status CBitmap::LockBits(const QRect& rect, int lockMode, PixelFormat format, BitmapData* data)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_image.isNull())
        return m_status == Status::Ok ? Status::InvalidParameter : m_status;
    if (m_lock)
        return Status::WrongState;
    if (!data || (lockMode & (ImageLockModeRead | ImageLockModeWrite)) == 0
        || (lockMode & ~(ImageLockModeRead | ImageLockModeWrite)) != 0)
        return Status::InvalidParameter;
    if (!rect.isValid() || !m_image.rect().contains(rect))
        return Status::InvalidParameter;

    auto lock = std::make_unique<Lock>();
    lock->rect = rect;
    lock->mode = lockMode;
    lock->format = format;
    if (format == m_image.format()) {
        lock->buffer = m_image.copy(rect);
        if (lock->buffer.isNull())
            return Status::OutOfMemory;
    } else if (format == PixelFormat24bppRGB || format == PixelFormat8bppIndexed) {
        lock->buffer = QImage(rect.size(), format == PixelFormat24bppRGB ? QImage::Format_BGR888 : QImage::Format_Grayscale8);
        if (lock->buffer.isNull())
            return Status::OutOfMemory;
        for (int y = 0; y < rect.height(); ++y) {
            if (!readRow(m_image, format, rect.x(), rect.y() + y, rect.width(), lock->buffer.scanLine(y)))
                return Status::OutOfMemory;
        }
    } else {
        return Status::InvalidParameter;
    }

    data->Width = rect.width();
    data->Height = rect.height();
    data->Stride = int(lock->buffer.bytesPerLine());
    data->Format = format;
    data->Scan0 = lock->buffer.bits();
    m_lock = std::move(lock);
    return Status::Ok;
}

Status CBitmap::UnlockBits(BitmapData* data)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_lock)
        return Status::WrongState;
    if (!data || data->Scan0 != static_cast<const void*>(m_lock->buffer.constBits()))
        return Status::InvalidParameter;
    std::unique_ptr<Lock> lock = std::move(m_lock);
    if (!(lock->mode & ImageLockModeWrite))
        return Status::Ok;
    m_changes.fetch_add(1, std::memory_order_acq_rel);
    return storeLock(*lock);
}

Status CBitmap::storeLock(const Lock& lock)
{
    const QRect& rect = lock.rect;
    const int width = rect.width();
    const int height = rect.height();

    // Raw bytes in the stored format: copy the rows back as they are.
    if (lock.format == m_image.format()
        || (lock.format == PixelFormat8bppIndexed && isEightBitRaw(m_image.format()))) {
        const int bytesPerPixel = m_image.depth() / 8;
        if (!m_image.bits())
            return Status::OutOfMemory;
        for (int y = 0; y < height; ++y) {
            std::memcpy(m_image.scanLine(rect.y() + y) + rect.x() * bytesPerPixel,
                        lock.buffer.constScanLine(y), size_t(width) * bytesPerPixel);
        }
        return Status::Ok;
    }

    // The stored row as the lock handed it out, recomputed: the stored image
    // cannot change while the lock is held.
    const int bytesPerPixel = lock.format == PixelFormat24bppRGB ? 3 : 1;
    std::vector<uchar> originalRow(size_t(width) * bytesPerPixel);
    const uchar* nowRow = nullptr;
    auto beginRow = [&](int y) {
        nowRow = lock.buffer.constScanLine(y);
        return readRow(m_image, lock.format, rect.x(), rect.y() + y, width, originalRow.data());
    };
    auto changedColour = [&](int x, uchar& r, uchar& g, uchar& b) {
        const uchar* now = nowRow + x * bytesPerPixel;
        const uchar* was = originalRow.data() + x * bytesPerPixel;
        if (bytesPerPixel == 3) {
            if (now[0] == was[0] && now[1] == was[1] && now[2] == was[2])
                return false;
            b = now[0];
            g = now[1];
            r = now[2];
            return true;
        }
        if (now[0] == was[0])
            return false;
        r = g = b = now[0];
        return true;
    };

    if (m_image.format() == QImage::Format_Indexed8) {
        // Changed pixels take the palette entry of their colour (with the alpha
        // the pixel had); colours the palette lacks are appended while it has
        // room, otherwise the image becomes a direct format that holds them all.
        QVector<QRgb> table = m_image.colorTable();
        // A changed pixel keeps the alpha of the palette entry it had.
        const auto colourOf = [&table](int index, uchar r, uchar g, uchar b) {
            return qRgba(r, g, b, index < table.size() ? qAlpha(table[index]) : 255);
        };
        std::unordered_map<QRgb, int> indexOf;
        for (int i = table.size() - 1; i >= 0; --i)
            indexOf[table[i]] = i;
        bool fits = true;
        bool freeSlotsKnown = false;
        std::vector<int> freeSlots;
        for (int y = 0; y < height && fits; ++y) {
            if (!beginRow(y))
                return Status::OutOfMemory;
            const uchar* stored = m_image.constScanLine(rect.y() + y) + rect.x();
            for (int x = 0; x < width; ++x) {
                uchar r, g, b;
                if (!changedColour(x, r, g, b))
                    continue;
                const QRgb colour = colourOf(stored[x], r, g, b);
                if (indexOf.count(colour))
                    continue;
                if (table.size() < 256) {
                    indexOf[colour] = int(table.size());
                    table.push_back(colour);
                    continue;
                }
                if (!freeSlotsKnown) {
                    freeSlots = unusedPaletteEntries(m_image, int(table.size()));
                    freeSlotsKnown = true;
                }
                if (freeSlots.empty()) {
                    fits = false;
                    break;
                }
                const int slot = freeSlots.back();
                freeSlots.pop_back();
                auto previous = indexOf.find(table[slot]);
                if (previous != indexOf.end() && previous->second == slot)
                    indexOf.erase(previous);
                table[slot] = colour;
                indexOf[colour] = slot;
            }
        }
        if (fits) {
            if (!m_image.bits())
                return Status::OutOfMemory;
            // Entries given new colours were unused and appended ones are
            // new, so the stored pixels still read as they did.
            m_image.setColorTable(table);
            QRgb lastColour = 0;
            int lastIndex = -1;
            for (int y = 0; y < height; ++y) {
                if (!beginRow(y))
                    return Status::OutOfMemory;
                uchar* stored = m_image.scanLine(rect.y() + y) + rect.x();
                for (int x = 0; x < width; ++x) {
                    uchar r, g, b;
                    if (!changedColour(x, r, g, b))
                        continue;
                    const QRgb colour = colourOf(stored[x], r, g, b);
                    if (lastIndex < 0 || colour != lastColour) {
                        lastColour = colour;
                        lastIndex = indexOf[colour];
                    }
                    stored[x] = uchar(lastIndex);
                }
            }
            return Status::Ok;
        }
    }

    // Written in place unless the stored format must first widen; a failed
    // conversion leaves the stored image as it was.
    QImage converted;
    if (!isDirectlyStorable(m_image.format())) {
        converted = m_image.convertToFormat(losslessDirectFormat(m_image));
        if (converted.isNull())
            return Status::OutOfMemory;
    }
    QImage& target = converted.isNull() ? m_image : converted;
    if (!target.bits())
        return Status::OutOfMemory;
    const QImage::Format format = target.format();
    for (int y = 0; y < height; ++y) {
        if (!beginRow(y))
            return Status::OutOfMemory;
        uchar* line = target.scanLine(rect.y() + y);
        for (int x = 0; x < width; ++x) {
            uchar r, g, b;
            if (changedColour(x, r, g, b))
                storePixel(line, format, rect.x() + x, r, g, b);
        }
    }
    if (!converted.isNull())
        m_image = std::move(converted);
    return Status::Ok;
}

void CBitmap::Draw(QPainter& painter, const QRectF& target, const QRectF& source) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_image.isNull())
        painter.drawImage(target, m_image, source);
}

QImage CBitmap::ToImage() const
{
    // An implicitly shared copy: the pixels are not duplicated unless this
    // bitmap is written while the caller still holds it (every write goes
    // through QImage's detaching accessors under the mutex).
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_image;
}
