// ReadUncompressedBmp: header checks, then the rows read in bands, one band
// a thread, with no copy of the file in between.
#include "BmpReader.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <QtEndian>

namespace {

constexpr qint64 kFileHeaderBytes = 14;
// BITMAPINFOHEADER, BITMAPV4HEADER, BITMAPV5HEADER: the same first 40 bytes.
constexpr quint32 kInfoHeaderSizes[] = {40, 108, 124};
constexpr quint32 kUncompressed = 0;   // BI_RGB
// A thread reads at least this many bytes of rows; the page cache copies
// faster than a thread starts below that.
constexpr qint64 kBytesPerThread = qint64(4) << 20;
constexpr int kMaxThreads = 8;
// RGB32 rows are converted from the file's rows this many at a time.
constexpr int kConvertRows = 64;
// Pictures this large get their rows in huge pages where the system offers
// them: a fault per 2 MiB instead of per 4 KiB, and a quicker release.
constexpr qsizetype kHugePageBytes = qsizetype(8) << 20;

struct Header
{
    qint64 pixelOffset = 0;
    int width = 0;
    int height = 0;       // rows in the file
    bool bottomUp = true; // the file's first row is the picture's last
    int dpmX = 0;
    int dpmY = 0;
};

// The image's rows, for the reading threads.
struct Rows
{
    uchar* scan0;
    qsizetype stride;
    uchar* row(int y) const { return scan0 + qsizetype(y) * stride; }
};

bool readAll(int fd, void* buffer, qint64 bytes, qint64 offset)
{
    char* out = static_cast<char*>(buffer);
    while (bytes > 0) {
        const ssize_t n = pread(fd, out, size_t(bytes), off_t(offset));
        if (n <= 0)
            return false;
        out += n;
        bytes -= n;
        offset += n;
    }
    return true;
}

// Reads file rows [first, end) of the pixel array into the image rows they
// belong to, iovecs pointing straight at those rows.
bool readRowsInPlace(int fd, const Header& h, qint64 rowBytes, const Rows& image, int first, int end)
{
    std::vector<iovec> parts;
    const int batch = std::min(IOV_MAX, 1024);
    parts.reserve(size_t(std::min(batch, end - first)));
    for (int row = first; row < end;) {
        const int count = std::min(batch, end - row);
        parts.clear();
        for (int i = 0; i < count; ++i) {
            const int y = h.bottomUp ? h.height - 1 - (row + i) : row + i;
            parts.push_back(iovec{image.row(y), size_t(rowBytes)});
        }
        qint64 offset = h.pixelOffset + qint64(row) * rowBytes;
        qint64 left = qint64(count) * rowBytes;
        iovec* next = parts.data();
        int remaining = count;
        while (left > 0) {
            const ssize_t n = preadv(fd, next, remaining, off_t(offset));
            if (n <= 0)
                return false;
            offset += n;
            left -= n;
            // A short read ends somewhere in a row: go on from there.
            qint64 done = n;
            while (remaining > 0 && done >= qint64(next->iov_len)) {
                done -= qint64(next->iov_len);
                ++next;
                --remaining;
            }
            if (remaining > 0 && done > 0) {
                next->iov_base = static_cast<char*>(next->iov_base) + done;
                next->iov_len -= size_t(done);
            }
        }
        row += count;
    }
    return true;
}

// Reads file rows [first, end) a few at a time and widens them to RGB32.
bool readRowsAsRgb32(int fd, const Header& h, qint64 rowBytes, const Rows& image, int first, int end)
{
    std::vector<uchar> band(size_t(rowBytes) * size_t(std::min(kConvertRows, end - first)));
    for (int row = first; row < end;) {
        const int count = std::min(kConvertRows, end - row);
        if (!readAll(fd, band.data(), qint64(count) * rowBytes, h.pixelOffset + qint64(row) * rowBytes))
            return false;
        for (int i = 0; i < count; ++i) {
            const uchar* in = band.data() + qint64(i) * rowBytes;
            const int y = h.bottomUp ? h.height - 1 - (row + i) : row + i;
            QRgb* out = reinterpret_cast<QRgb*>(image.row(y));
            for (int x = 0; x < h.width; ++x, in += 3)
                out[x] = qRgb(in[2], in[1], in[0]);
        }
        row += count;
    }
    return true;
}

BmpReadResult parseHeader(int fd, qint64 fileSize, Header* header)
{
    uchar bytes[kFileHeaderBytes + 40];
    if (fileSize < qint64(sizeof bytes) || !readAll(fd, bytes, sizeof bytes, 0))
        return BmpReadResult::NotHandled;
    if (bytes[0] != 'B' || bytes[1] != 'M')
        return BmpReadResult::NotHandled;
    const quint32 pixelOffset = qFromLittleEndian<quint32>(bytes + 10);
    const quint32 infoSize = qFromLittleEndian<quint32>(bytes + 14);
    const qint32 width = qFromLittleEndian<qint32>(bytes + 18);
    const qint32 height = qFromLittleEndian<qint32>(bytes + 22);
    const quint16 planes = qFromLittleEndian<quint16>(bytes + 26);
    const quint16 bitsPerPixel = qFromLittleEndian<quint16>(bytes + 28);
    const quint32 compression = qFromLittleEndian<quint32>(bytes + 30);
    const bool knownHeader
        = std::find(std::begin(kInfoHeaderSizes), std::end(kInfoHeaderSizes), infoSize) != std::end(kInfoHeaderSizes);
    if (!knownHeader || planes != 1 || bitsPerPixel != 24 || compression != kUncompressed || width <= 0 || height == 0
        || height == INT_MIN || pixelOffset < kFileHeaderBytes + infoSize)
        return BmpReadResult::NotHandled;
    header->pixelOffset = pixelOffset;
    header->width = width;
    header->height = height < 0 ? -height : height;
    header->bottomUp = height > 0;
    header->dpmX = qFromLittleEndian<qint32>(bytes + 38);
    header->dpmY = qFromLittleEndian<qint32>(bytes + 42);
    return BmpReadResult::Ok;
}

void adviseHugePages(QImage& image)
{
    const qsizetype bytes = image.sizeInBytes();
    if (bytes < kHugePageBytes)
        return;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return;
    const auto start = (reinterpret_cast<quintptr>(image.bits()) + quintptr(page) - 1) & ~quintptr(page - 1);
    const auto end = reinterpret_cast<quintptr>(image.bits()) + quintptr(bytes);
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);   // advice only; refusal is fine
}

} // namespace

BmpReadResult ReadUncompressedBmp(int fd, qint64 fileSize, QImage::Format format, qint64 maxBytes, QImage* image)
{
    if (!image || (format != QImage::Format_BGR888 && format != QImage::Format_RGB32))
        return BmpReadResult::NotHandled;
    Header h;
    if (parseHeader(fd, fileSize, &h) != BmpReadResult::Ok)
        return BmpReadResult::NotHandled;
    // Divisions, not products: a header may claim 2^31 - 1 pixels both ways.
    const qint64 rowBytes = (qint64(h.width) * 3 + 3) & ~qint64(3);
    if (h.pixelOffset > fileSize || (fileSize - h.pixelOffset) / rowBytes < h.height)
        return BmpReadResult::Truncated;
    if (qint64(h.width) * h.height > maxBytes / 4)
        return BmpReadResult::TooLarge;

    QImage out(h.width, h.height, format);
    if (out.isNull())
        return BmpReadResult::NotHandled;   // Qt's reader fails as it always has
    if (format == QImage::Format_BGR888 && out.bytesPerLine() != rowBytes)
        return BmpReadResult::NotHandled;
    adviseHugePages(out);

    const int threads = int(std::clamp<qint64>(rowBytes * h.height / kBytesPerThread, 1,
                                               std::min<qint64>(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()))));
    // The threads write through these only: QImage's own accessors are not
    // for several threads at once.
    const Rows rows{out.bits(), out.bytesPerLine()};
    std::atomic<bool> failed{false};
    auto readBand = [&](int index) {
        const int first = int(qint64(h.height) * index / threads);
        const int end = int(qint64(h.height) * (index + 1) / threads);
        try {
            const bool ok = format == QImage::Format_BGR888 ? readRowsInPlace(fd, h, rowBytes, rows, first, end)
                                                            : readRowsAsRgb32(fd, h, rowBytes, rows, first, end);
            if (!ok)
                failed = true;
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(size_t(threads));
    int started = 1;
    try {
        for (; started < threads; ++started)
            workers.emplace_back(readBand, started);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: this thread reads the other bands too.
    }
    readBand(0);
    for (int index = started; index < threads; ++index)
        readBand(index);
    for (std::thread& worker : workers)
        worker.join();
    if (failed)
        return BmpReadResult::NotHandled;   // the file changed under us

    out.setDotsPerMeterX(h.dpmX);
    out.setDotsPerMeterY(h.dpmY);
    *image = std::move(out);
    return BmpReadResult::Ok;
}
