// The strip-parallel PNG writer and the libdeflate PNG reader.
//
// Both let Qt decide what a file holds apart from the pixels: the writer has
// Qt write a one-pixel image with the image's format, colour table, colour
// space, resolution and text and takes every chunk but the pixel data from
// that; the reader has Qt read the file's own chunks around a one-pixel image
// of the file's header, and takes the format, colour table, colour space,
// text and resolution from that. So both behave as Qt does by construction,
// and only the pixel data go the fast way.
#include "PngCodec.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <QBuffer>
#include <QColorSpace>
#include <QIODevice>
#include <QImageReader>
#include <QImageWriter>

#include <libdeflate.h>
#include <zlib.h>

#include "MetadataSupport.h"

using namespace MetadataSupport;

namespace {

constexpr int kWindowBytes = 32768;
const QByteArray kSignature("\x89PNG\r\n\x1A\n", 8);

// What Qt writes around the pixel data.
struct ChunkFrame
{
    PngChunk header;                     // IHDR
    std::vector<PngChunk> beforePixels;  // between IHDR and IDAT
    std::vector<PngChunk> afterPixels;   // between IDAT and IEND
    QByteArray pixelData;                // the IDAT data joined (only when Qt's pixels are used)
};

bool frameFromPng(const QByteArray& png, ChunkFrame* frame)
{
    bool seenPixels = false;
    bool seenHeader = false;
    for (const PngChunkPlace& place : PngChunkPlaces(png)) {
        const QByteArray data = png.mid(place.dataOffset, place.size);
        if (place.type == "IHDR") {
            frame->header = {place.type, data};
            seenHeader = true;
        } else if (place.type == "IDAT") {
            frame->pixelData += data;
            seenPixels = true;
        } else if (place.type != "IEND") {
            (seenPixels ? frame->afterPixels : frame->beforePixels).push_back({place.type, data});
        }
    }
    return seenHeader && seenPixels && frame->header.Data.size() == 13;
}

QByteArray qtPng(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    return writer.write(image) ? bytes : QByteArray();
}

// A one-pixel image Qt writes with the same chunks as the whole image.
QImage templateImage(const QImage& image, bool withText)
{
    if (withText)
        return image.copy(0, 0, 1, 1);
    QImage tiny(1, 1, image.format());
    if (tiny.isNull())
        return tiny;
    tiny.fill(0);
    tiny.setColorTable(image.colorTable());
    tiny.setColorSpace(image.colorSpace());
    tiny.setDotsPerMeterX(image.dotsPerMeterX());
    tiny.setDotsPerMeterY(image.dotsPerMeterY());
    tiny.setOffset(image.offset());
    return tiny;
}

// How the image's rows become PNG sample rows.
enum class RowKind
{
    Rgb32ToRgb,     // QRgb words to R, G, B
    Argb32ToRgba,   // QRgb words to R, G, B, A
    Bgr888ToRgb,
    Bytes,          // the row's bytes as they are (RGB888, grey 8, palette 8)
    Swap16,         // 16-bit grey to big-endian
    Rgba64ToRgb16,  // QRgba64 to big-endian R, G, B
    Rgba64ToRgba16, // QRgba64 to big-endian R, G, B, A
};

struct RowPlan
{
    RowKind kind = RowKind::Bytes;
    QImage::Format convertTo = QImage::Format_Invalid; // row converted first when set
    int bytesPerPixel = 1;                             // the filters' pixel distance
    qsizetype rowBytes = 0;
};

bool planRows(const QImage& image, int colourType, int bitDepth, RowPlan* plan)
{
    const QImage::Format format = image.format();
    const qsizetype width = image.width();
    if (colourType == 2 && bitDepth == 8) {
        plan->bytesPerPixel = 3;
        if (format == QImage::Format_RGB32 || format == QImage::Format_ARGB32)
            plan->kind = RowKind::Rgb32ToRgb;
        else if (format == QImage::Format_BGR888)
            plan->kind = RowKind::Bgr888ToRgb;
        else if (format == QImage::Format_RGB888)
            plan->kind = RowKind::Bytes;
        else {
            plan->kind = RowKind::Rgb32ToRgb;
            plan->convertTo = QImage::Format_RGB32;
        }
    } else if (colourType == 6 && bitDepth == 8) {
        plan->bytesPerPixel = 4;
        plan->kind = RowKind::Argb32ToRgba;
        if (format != QImage::Format_ARGB32)
            plan->convertTo = QImage::Format_ARGB32;
    } else if (colourType == 0 && bitDepth == 8 && format == QImage::Format_Grayscale8) {
        plan->bytesPerPixel = 1;
        plan->kind = RowKind::Bytes;
    } else if (colourType == 0 && bitDepth == 16 && format == QImage::Format_Grayscale16) {
        plan->bytesPerPixel = 2;
        plan->kind = RowKind::Swap16;
    } else if (colourType == 3 && bitDepth == 8 && format == QImage::Format_Indexed8) {
        plan->bytesPerPixel = 1;
        plan->kind = RowKind::Bytes;
    } else if ((colourType == 2 || colourType == 6) && bitDepth == 16) {
        const bool alpha = colourType == 6;
        plan->bytesPerPixel = alpha ? 8 : 6;
        plan->kind = alpha ? RowKind::Rgba64ToRgba16 : RowKind::Rgba64ToRgb16;
        const QImage::Format direct = alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
        if (format != direct)
            plan->convertTo = direct;
    } else {
        return false;
    }
    plan->rowBytes = width * plan->bytesPerPixel;
    return true;
}

void fetchRow(const QImage& image, const RowPlan& plan, int y, uchar* out)
{
    QImage converted;
    const uchar* line = image.constScanLine(y);
    if (plan.convertTo != QImage::Format_Invalid) {
        converted = image.copy(0, y, image.width(), 1).convertToFormat(plan.convertTo);
        line = converted.constScanLine(0);
    }
    const int width = image.width();
    switch (plan.kind) {
    case RowKind::Rgb32ToRgb: {
        const auto* px = reinterpret_cast<const QRgb*>(line);
        for (int x = 0; x < width; ++x) {
            out[3 * x] = uchar(qRed(px[x]));
            out[3 * x + 1] = uchar(qGreen(px[x]));
            out[3 * x + 2] = uchar(qBlue(px[x]));
        }
        break;
    }
    case RowKind::Argb32ToRgba: {
        const auto* px = reinterpret_cast<const QRgb*>(line);
        for (int x = 0; x < width; ++x) {
            out[4 * x] = uchar(qRed(px[x]));
            out[4 * x + 1] = uchar(qGreen(px[x]));
            out[4 * x + 2] = uchar(qBlue(px[x]));
            out[4 * x + 3] = uchar(qAlpha(px[x]));
        }
        break;
    }
    case RowKind::Bgr888ToRgb:
        for (int x = 0; x < width; ++x) {
            out[3 * x] = line[3 * x + 2];
            out[3 * x + 1] = line[3 * x + 1];
            out[3 * x + 2] = line[3 * x];
        }
        break;
    case RowKind::Bytes:
        std::memcpy(out, line, size_t(plan.rowBytes));
        break;
    case RowKind::Swap16: {
        const auto* v = reinterpret_cast<const quint16*>(line);
        for (int x = 0; x < width; ++x) {
            out[2 * x] = uchar(v[x] >> 8);
            out[2 * x + 1] = uchar(v[x]);
        }
        break;
    }
    case RowKind::Rgba64ToRgb16:
    case RowKind::Rgba64ToRgba16: {
        const int channels = plan.kind == RowKind::Rgba64ToRgba16 ? 4 : 3;
        const auto* v = reinterpret_cast<const quint16*>(line);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                out[2 * (channels * x + c)] = uchar(v[4 * x + c] >> 8);
                out[2 * (channels * x + c) + 1] = uchar(v[4 * x + c]);
            }
        }
        break;
    }
    }
}

// The filters of the PNG format over one row (n bytes, pixel distance bpp);
// prev is the row above (zeros for the first row).
inline int paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

void applyFilter(int type, const uchar* cur, const uchar* prev, qsizetype n, int bpp, uchar* out)
{
    switch (type) {
    case 0:
        std::memcpy(out, cur, size_t(n));
        break;
    case 1:
        for (qsizetype i = 0; i < n; ++i)
            out[i] = uchar(cur[i] - (i >= bpp ? cur[i - bpp] : 0));
        break;
    case 2:
        for (qsizetype i = 0; i < n; ++i)
            out[i] = uchar(cur[i] - prev[i]);
        break;
    case 3:
        for (qsizetype i = 0; i < n; ++i)
            out[i] = uchar(cur[i] - ((i >= bpp ? cur[i - bpp] : 0) + prev[i]) / 2);
        break;
    default:
        for (qsizetype i = 0; i < bpp && i < n; ++i)
            out[i] = uchar(cur[i] - prev[i]);
        for (qsizetype i = bpp; i < n; ++i)
            out[i] = uchar(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
        break;
    }
}

// libpng's choice: every filter tried, the one whose bytes, read as signed,
// have the smallest sum of magnitudes wins; palette rows are not filtered.
class RowFilter
{
public:
    RowFilter(qsizetype rowBytes, int bpp, bool adaptive)
        : m_rowBytes(rowBytes), m_bpp(bpp), m_adaptive(adaptive), m_trial(size_t(rowBytes)), m_zeros(size_t(rowBytes), 0)
    {
    }

    // Writes the filter byte and the filtered row (rowBytes + 1 bytes).
    void filter(const uchar* cur, const uchar* prev, uchar* out)
    {
        if (!prev)
            prev = m_zeros.data();
        if (!m_adaptive) {
            out[0] = 0;
            applyFilter(0, cur, prev, m_rowBytes, m_bpp, out + 1);
            return;
        }
        quint64 best = ~quint64(0);
        int bestType = 0;
        for (int type = 0; type < 5; ++type) {
            uchar* target = m_trial.data();
            applyFilter(type, cur, prev, m_rowBytes, m_bpp, target);
            quint64 sum = 0;
            for (qsizetype i = 0; i < m_rowBytes; ++i)
                sum += uchar(std::abs(int(qint8(target[i]))));
            if (sum < best) {
                best = sum;
                bestType = type;
                std::memcpy(out + 1, target, size_t(m_rowBytes));
            }
        }
        out[0] = uchar(bestType);
    }

private:
    qsizetype m_rowBytes;
    int m_bpp;
    bool m_adaptive;
    std::vector<uchar> m_trial;
    std::vector<uchar> m_zeros;
};

struct Strip
{
    int firstRow = 0;
    int endRow = 0;
    std::unique_ptr<uchar, decltype(&std::free)> data{nullptr, &std::free};
    qsizetype size = 0;
    uLong adler = 1;
    qsizetype rawSize = 0;
    uLong crc = 0;
    bool ok = false;
};

// Filters rows [first, end) into out, each with its filter byte.
void filterRows(const QImage& image, const RowPlan& plan, bool adaptive, int first, int end, uchar* out)
{
    RowFilter filter(plan.rowBytes, plan.bytesPerPixel, adaptive);
    std::vector<uchar> rows[2] = {std::vector<uchar>(size_t(plan.rowBytes)), std::vector<uchar>(size_t(plan.rowBytes))};
    bool havePrevious = false;
    if (first > 0) {
        fetchRow(image, plan, first - 1, rows[1].data());
        havePrevious = true;
    }
    for (int y = first; y < end; ++y) {
        std::vector<uchar>& cur = rows[(y - first) % 2];
        const std::vector<uchar>& prev = rows[(y - first + 1) % 2];
        fetchRow(image, plan, y, cur.data());
        filter.filter(cur.data(), havePrevious ? prev.data() : nullptr, out + qsizetype(y - first) * (plan.rowBytes + 1));
        havePrevious = true;
    }
}

// zlib in strips, as parallel gzip tools do: each strip's compressor starts
// with the previous strip's last 32 KiB of filtered data as its dictionary,
// so matches reach back across the seam as in one stream, and ends with a
// sync flush (an empty stored block) on a byte boundary, so the strips join
// into one stream. The level and strategy are libpng's: the default level,
// and Z_FILTERED, which suits filtered rows.
void compressStrip(const QImage& image, const RowPlan& plan, bool adaptive, bool last, Strip& strip)
{
    const qsizetype filteredRow = plan.rowBytes + 1;
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_FILTERED) != Z_OK)
        return;
    if (strip.firstRow > 0) {
        // Filtered again here: the strip before may still be in the works.
        const int dictionaryRows
            = int(std::min<qsizetype>(strip.firstRow, (kWindowBytes + filteredRow - 1) / filteredRow));
        std::vector<uchar> dictionary(size_t(dictionaryRows * filteredRow));
        filterRows(image, plan, adaptive, strip.firstRow - dictionaryRows, strip.firstRow, dictionary.data());
        const qsizetype take = std::min<qsizetype>(qsizetype(dictionary.size()), kWindowBytes);
        deflateSetDictionary(&stream, dictionary.data() + dictionary.size() - size_t(take), uInt(take));
    }
    strip.rawSize = qsizetype(strip.endRow - strip.firstRow) * filteredRow;
    std::vector<uchar> filtered(size_t(strip.rawSize));
    filterRows(image, plan, adaptive, strip.firstRow, strip.endRow, filtered.data());
    strip.adler = adler32(1, filtered.data(), uInt(filtered.size()));

    const qsizetype capacity = qsizetype(deflateBound(&stream, uLong(filtered.size()))) + 64;
    strip.data.reset(static_cast<uchar*>(std::malloc(size_t(capacity))));
    if (!strip.data) {
        deflateEnd(&stream);
        return;
    }
    stream.next_in = filtered.data();
    stream.avail_in = uInt(filtered.size());
    stream.next_out = strip.data.get();
    stream.avail_out = uInt(capacity);
    const int code = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    strip.ok = last ? code == Z_STREAM_END : (code == Z_OK && stream.avail_in == 0 && stream.avail_out > 0);
    strip.size = capacity - qsizetype(stream.avail_out);
    strip.crc = crc32(0, strip.data.get(), uInt(strip.size));
    deflateEnd(&stream);
}

class ChunkWriter
{
public:
    explicit ChunkWriter(QIODevice& device) : m_device(device) {}

    void raw(const QByteArray& bytes) { m_ok = m_ok && m_device.write(bytes) == bytes.size(); }

    void chunk(const QByteArray& type, const QByteArray& data)
    {
        QByteArray bytes;
        AppendPngChunk(bytes, type, data);
        raw(bytes);
    }

    // One IDAT from pieces whose CRCs are known or computed here.
    void pixelChunk(const QByteArray& prefix, const uchar* body, qsizetype bodySize, uLong bodyCrc, const QByteArray& suffix)
    {
        QByteArray head;
        AppendBigEndian32(head, quint32(prefix.size() + bodySize + suffix.size()));
        head += "IDAT";
        head += prefix;
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.constData() + 4), uInt(head.size() - 4));
        crc = crc32_combine(crc, bodyCrc, z_off_t(bodySize));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(suffix.constData()), uInt(suffix.size()));
        raw(head);
        if (bodySize > 0)
            m_ok = m_ok && m_device.write(reinterpret_cast<const char*>(body), bodySize) == bodySize;
        QByteArray tail = suffix;
        AppendBigEndian32(tail, quint32(crc));
        raw(tail);
    }

    bool ok() const { return m_ok; }

private:
    QIODevice& m_device;
    bool m_ok = true;
};

void writeFrameStart(ChunkWriter& writer, const ChunkFrame& frame, const QImage& image, const PngExtras& extras)
{
    writer.raw(kSignature);
    QByteArray header = frame.header.Data;
    QByteArray size;
    AppendBigEndian32(size, quint32(image.width()));
    AppendBigEndian32(size, quint32(image.height()));
    header.replace(0, 8, size);
    writer.chunk("IHDR", header);
    for (const PngChunk& chunk : extras.HeaderChunks)
        writer.chunk(chunk.Type, chunk.Data);
    const auto isColour = [](const QByteArray& type) {
        return type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM";
    };
    for (const PngChunk& chunk : frame.beforePixels) {
        if (chunk.Type == "pHYs" && (extras.Resolution.Valid || extras.OmitResolution))
            continue;
        if (extras.ReplaceColour && isColour(chunk.Type))
            continue;
        writer.chunk(chunk.Type, chunk.Data);
    }
    if (extras.Resolution.Valid) {
        QByteArray phys;
        AppendBigEndian32(phys, extras.Resolution.PixelsPerUnitX);
        AppendBigEndian32(phys, extras.Resolution.PixelsPerUnitY);
        phys.append(char(extras.Resolution.Unit));
        writer.chunk("pHYs", phys);
    }
    for (const PngChunk& chunk : extras.Chunks)
        writer.chunk(chunk.Type, chunk.Data);
}

void writeFrameEnd(ChunkWriter& writer, const ChunkFrame& frame)
{
    for (const PngChunk& chunk : frame.afterPixels)
        writer.chunk(chunk.Type, chunk.Data);
    writer.chunk("IEND", QByteArray());
}

// Qt writes the whole file; its chunks are kept and the extras added.
bool encodeThroughQt(const QImage& image, QIODevice& device, const PngExtras& extras)
{
    ChunkFrame frame;
    if (!frameFromPng(qtPng(image), &frame))
        return false;
    if (extras.ReplaceText) {
        auto isText = [](const PngChunk& c) { return c.Type == "tEXt" || c.Type == "zTXt" || c.Type == "iTXt"; };
        frame.beforePixels.erase(std::remove_if(frame.beforePixels.begin(), frame.beforePixels.end(), isText),
                                 frame.beforePixels.end());
        frame.afterPixels.erase(std::remove_if(frame.afterPixels.begin(), frame.afterPixels.end(), isText),
                                frame.afterPixels.end());
    }
    ChunkWriter writer(device);
    writeFrameStart(writer, frame, image, extras);
    writer.chunk("IDAT", frame.pixelData);
    writeFrameEnd(writer, frame);
    return writer.ok();
}

} // namespace

bool EncodePng(const QImage& image, QIODevice& device, const PngExtras& extras)
{
    if (image.isNull())
        return false;
    ChunkFrame frame;
    if (!frameFromPng(qtPng(templateImage(image, !extras.ReplaceText)), &frame))
        return false;
    const int bitDepth = quint8(frame.header.Data[8]);
    const int colourType = quint8(frame.header.Data[9]);
    const bool interlaced = frame.header.Data[12] != 0;
    RowPlan plan;
    if (interlaced || !planRows(image, colourType, bitDepth, &plan))
        return encodeThroughQt(image, device, extras);

    // Strips of about half a megabyte, at least one per core where the image
    // has that many.
    const qsizetype filteredRow = plan.rowBytes + 1;
    const qsizetype total = filteredRow * image.height();
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const qsizetype target = std::max<qsizetype>(256 * 1024, total / (4 * cores));
    const int rowsPerStrip = int(std::max<qsizetype>(1, (target + filteredRow - 1) / filteredRow));
    std::vector<Strip> strips;
    for (int y = 0; y < image.height(); y += rowsPerStrip) {
        Strip strip;
        strip.firstRow = y;
        strip.endRow = std::min(image.height(), y + rowsPerStrip);
        strips.push_back(std::move(strip));
    }
    const bool adaptive = colourType != 3 && bitDepth >= 8;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < strips.size(); i = next++)
            compressStrip(image, plan, adaptive, i + 1 == strips.size(), strips[i]);
    };
    const int threads = int(std::min<size_t>(size_t(cores), strips.size()));
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread& thread : pool)
        thread.join();

    uLong adler = 1;
    for (const Strip& strip : strips) {
        if (!strip.ok)
            return false;
        adler = adler32_combine(adler, strip.adler, z_off_t(strip.rawSize));
    }

    ChunkWriter writer(device);
    writeFrameStart(writer, frame, image, extras);
    for (size_t i = 0; i < strips.size(); ++i) {
        // The zlib header (32 KiB window, default level) opens the stream, the
        // Adler-32 of all the data closes it.
        const QByteArray prefix = i == 0 ? QByteArray("\x78\x9C", 2) : QByteArray();
        QByteArray suffix;
        if (i + 1 == strips.size())
            AppendBigEndian32(suffix, quint32(adler));
        writer.pixelChunk(prefix, strips[i].data.get(), strips[i].size, strips[i].crc, suffix);
        strips[i].data.reset();
    }
    writeFrameEnd(writer, frame);
    return writer.ok();
}

namespace {

// Every buffer the unfiltering reads or writes has this many bytes to spare
// past its row, so a pixel of 3 or 6 bytes is loaded and stored as 4 or 8.
constexpr int kRowSlack = 8;

#if defined(__SSE2__)
// Sub, Average and Paeth undone a pixel at a time for pixels of Bpp bytes:
// the bytes of one pixel go in parallel, in 16-bit lanes (the chain runs
// from pixel to pixel, so wider vectors would not help).
template <int Bpp>
__m128i loadPixel(const uchar* p)
{
    if constexpr (Bpp <= 4) {
        qint32 v;
        std::memcpy(&v, p, 4);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
    } else {
        qint64 v;
        std::memcpy(&v, p, 8);
        return _mm_unpacklo_epi8(_mm_cvtsi64_si128(v), _mm_setzero_si128());
    }
}

// Writes 4 or 8 bytes: the bytes past the pixel are the next pixel's, which
// its own store overwrites, or the row's slack.
template <int Bpp>
void storePixel(uchar* p, __m128i v)
{
    const __m128i packed = _mm_packus_epi16(v, v);
    if constexpr (Bpp <= 4) {
        const qint32 word = _mm_cvtsi128_si32(packed);
        std::memcpy(p, &word, 4);
    } else {
        const qint64 word = _mm_cvtsi128_si64(packed);
        std::memcpy(p, &word, 8);
    }
}

template <int Bpp>
void unfilterPixels(int type, const uchar* in, const uchar* prev, uchar* out, qsizetype n)
{
    const __m128i mask = _mm_set1_epi16(0xFF);
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero; // the pixel to the left, undone
    __m128i c = zero; // the pixel above-left
    for (qsizetype i = 0; i + Bpp <= n; i += Bpp) {
        const __m128i x = loadPixel<Bpp>(in + i);
        const __m128i b = loadPixel<Bpp>(prev + i);
        __m128i predictor;
        if (type == 1) {
            predictor = a;
        } else if (type == 3) {
            predictor = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        } else {
            const __m128i pa0 = _mm_sub_epi16(b, c);
            const __m128i pb0 = _mm_sub_epi16(a, c);
            const __m128i pc0 = _mm_add_epi16(pa0, pb0);
            const __m128i pa = _mm_max_epi16(pa0, _mm_sub_epi16(zero, pa0));
            const __m128i pb = _mm_max_epi16(pb0, _mm_sub_epi16(zero, pb0));
            const __m128i pc = _mm_max_epi16(pc0, _mm_sub_epi16(zero, pc0));
            const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
            const __m128i takeA = _mm_cmpeq_epi16(smallest, pa);
            const __m128i takeB = _mm_andnot_si128(takeA, _mm_cmpeq_epi16(smallest, pb));
            const __m128i takeC = _mm_andnot_si128(_mm_or_si128(takeA, takeB), _mm_set1_epi16(-1));
            predictor = _mm_or_si128(_mm_or_si128(_mm_and_si128(takeA, a), _mm_and_si128(takeB, b)), _mm_and_si128(takeC, c));
        }
        a = _mm_and_si128(_mm_add_epi16(x, predictor), mask);
        c = b;
        storePixel<Bpp>(out + i, a);
    }
}
#endif

// The PNG filters undone for one row: in holds the filtered bytes, prev the
// row above, already undone (zeros for the first row), out receives the row.
bool unfilterRow(int type, const uchar* in, const uchar* prev, uchar* out, qsizetype n, int bpp)
{
    if (type == 0) {
        std::memcpy(out, in, size_t(n));
        return true;
    }
    if (type == 2) {
        for (qsizetype i = 0; i < n; ++i)
            out[i] = uchar(in[i] + prev[i]);
        return true;
    }
    if (type > 4)
        return false;
#if defined(__SSE2__)
    switch (bpp) {
    case 3:
        unfilterPixels<3>(type, in, prev, out, n);
        return true;
    case 4:
        unfilterPixels<4>(type, in, prev, out, n);
        return true;
    case 6:
        unfilterPixels<6>(type, in, prev, out, n);
        return true;
    case 8:
        unfilterPixels<8>(type, in, prev, out, n);
        return true;
    default:
        break;
    }
#endif
    for (qsizetype i = 0; i < bpp && i < n; ++i)
        out[i] = uchar(in[i] + (type == 1 ? 0 : type == 3 ? prev[i] / 2 : prev[i]));
    for (qsizetype i = bpp; i < n; ++i) {
        const int left = out[i - bpp];
        const int predictor = type == 1 ? left : type == 3 ? (left + prev[i]) / 2 : paeth(left, prev[i], prev[i - bpp]);
        out[i] = uchar(in[i] + predictor);
    }
    return true;
}

// How the file's sample rows become the rows of the image Qt would give.
enum class StoreKind
{
    RgbToRgb32,
    RgbToArgb32Keyed, // truecolour with a tRNS colour
    RgbaToArgb32,
    GreyAlphaToArgb32,
    Bytes,            // grey 8 to Grayscale8, palette 8 to Indexed8
    Grey16,
    Rgb16ToRgbx64,
    Rgba16ToRgba64,
};

bool planStore(int colourType, int bitDepth, QImage::Format format, bool keyed, StoreKind* kind, int* channels)
{
    struct Case
    {
        int colourType, bitDepth;
        QImage::Format format;
        bool keyed;
        StoreKind kind;
        int channels;
    };
    static const Case cases[] = {
        {2, 8, QImage::Format_RGB32, false, StoreKind::RgbToRgb32, 3},
        {2, 8, QImage::Format_ARGB32, true, StoreKind::RgbToArgb32Keyed, 3},
        {6, 8, QImage::Format_ARGB32, false, StoreKind::RgbaToArgb32, 4},
        {4, 8, QImage::Format_ARGB32, false, StoreKind::GreyAlphaToArgb32, 2},
        {0, 8, QImage::Format_Grayscale8, false, StoreKind::Bytes, 1},
        {3, 8, QImage::Format_Indexed8, false, StoreKind::Bytes, 1},
        {0, 16, QImage::Format_Grayscale16, false, StoreKind::Grey16, 1},
        {2, 16, QImage::Format_RGBX64, false, StoreKind::Rgb16ToRgbx64, 3},
        {6, 16, QImage::Format_RGBA64, false, StoreKind::Rgba16ToRgba64, 4},
    };
    for (const Case& c : cases) {
        if (c.colourType == colourType && c.bitDepth == bitDepth && c.format == format && c.keyed == keyed) {
            *kind = c.kind;
            *channels = c.channels;
            return true;
        }
    }
    return false;
}

void storeRow(StoreKind kind, const uchar* in, int width, const uchar* key, uchar* out)
{
    auto* words = reinterpret_cast<QRgb*>(out);
    auto* wide = reinterpret_cast<quint16*>(out);
    switch (kind) {
    case StoreKind::RgbToRgb32:
        for (int x = 0; x < width; ++x)
            words[x] = qRgb(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
        break;
    case StoreKind::RgbToArgb32Keyed:
        // tRNS holds the colour as 16-bit samples (high bytes zero here).
        for (int x = 0; x < width; ++x) {
            const uchar* p = in + 3 * x;
            const bool clear = p[0] == key[1] && p[1] == key[3] && p[2] == key[5];
            words[x] = qRgba(p[0], p[1], p[2], clear ? 0 : 255);
        }
        break;
    case StoreKind::RgbaToArgb32:
        for (int x = 0; x < width; ++x)
            words[x] = qRgba(in[4 * x], in[4 * x + 1], in[4 * x + 2], in[4 * x + 3]);
        break;
    case StoreKind::GreyAlphaToArgb32:
        for (int x = 0; x < width; ++x)
            words[x] = qRgba(in[2 * x], in[2 * x], in[2 * x], in[2 * x + 1]);
        break;
    case StoreKind::Bytes:
        std::memcpy(out, in, size_t(width));
        break;
    case StoreKind::Grey16:
        for (int x = 0; x < width; ++x)
            wide[x] = quint16(in[2 * x] << 8 | in[2 * x + 1]);
        break;
    case StoreKind::Rgb16ToRgbx64:
    case StoreKind::Rgba16ToRgba64: {
        const int channels = kind == StoreKind::Rgba16ToRgba64 ? 4 : 3;
        for (int x = 0; x < width; ++x) {
            const uchar* p = in + 2 * channels * x;
            for (int c = 0; c < 3; ++c)
                wide[4 * x + c] = quint16(p[2 * c] << 8 | p[2 * c + 1]);
            wide[4 * x + 3] = channels == 4 ? quint16(p[6] << 8 | p[7]) : 0xFFFF;
        }
        break;
    }
    }
}

// A one-pixel PNG with the file's header and every chunk but the pixel data,
// for Qt to read.
QImage qtTemplateOf(const std::vector<PngChunk>& before, const std::vector<PngChunk>& after, const PngChunk& header,
                    qsizetype pixelBytes)
{
    QByteArray png = kSignature;
    QByteArray tinyHeader = header.Data;
    tinyHeader.replace(0, 8, QByteArray("\0\0\0\1\0\0\0\1", 8));
    AppendPngChunk(png, "IHDR", tinyHeader);
    for (const PngChunk& chunk : before)
        AppendPngChunk(png, chunk.Type, chunk.Data);
    AppendPngChunk(png, "IDAT", qCompress(QByteArray(int(1 + pixelBytes), '\0')).mid(4));
    for (const PngChunk& chunk : after)
        AppendPngChunk(png, chunk.Type, chunk.Data);
    AppendPngChunk(png, "IEND", QByteArray());
    QBuffer buffer(&png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    reader.setAutoTransform(false);
    return reader.read();
}

} // namespace

bool DecodePng(const QByteArray& fileBytes, QImage* image)
{
    PngChunk header;
    std::vector<PngChunk> before;
    std::vector<PngChunk> after;
    std::vector<PngChunkPlace> pixelChunks;
    QByteArray key;
    bool ended = false;
    for (const PngChunkPlace& place : PngChunkPlaces(fileBytes)) {
        if (place.type == "IDAT") {
            if (!after.empty())
                return false; // pixel data split by other chunks
            pixelChunks.push_back(place);
            continue;
        }
        if (place.type == "IEND") {
            ended = true;
            break;
        }
        PngChunk chunk{place.type, fileBytes.mid(place.dataOffset, place.size)};
        if (chunk.Type == "IHDR")
            header = chunk;
        else
            (pixelChunks.empty() ? before : after).push_back(chunk);
        if (chunk.Type == "tRNS")
            key = chunk.Data;
    }
    if (!ended || pixelChunks.empty() || header.Data.size() != 13)
        return false;
    const quint32 width = ReadBigEndian32(header.Data, 0);
    const quint32 height = ReadBigEndian32(header.Data, 4);
    const int bitDepth = quint8(header.Data[8]);
    const int colourType = quint8(header.Data[9]);
    if (width == 0 || height == 0 || width > 0x7FFFFFF || height > 0x7FFFFFF || header.Data[10] != 0
        || header.Data[11] != 0 || header.Data[12] != 0)
        return false;
    const int samples[] = {1, 0, 3, 1, 2, 0, 4};
    if (colourType > 6 || samples[colourType] == 0 || (bitDepth != 8 && bitDepth != 16))
        return false;
    const int bytesPerPixel = samples[colourType] * bitDepth / 8;
    const qsizetype rowBytes = qsizetype(width) * bytesPerPixel;

    const QImage tiny = qtTemplateOf(before, after, header, bytesPerPixel);
    StoreKind kind;
    int channels = 0;
    const bool keyed = colourType == 2 && key.size() == 6;
    // libpng has its own ways with a tRNS colour an 8-bit file cannot hold.
    if (keyed && bitDepth == 8 && (key[0] != 0 || key[2] != 0 || key[4] != 0))
        return false;
    if (tiny.isNull() || !planStore(colourType, bitDepth, tiny.format(), keyed, &kind, &channels))
        return false;

    // The image's rows are written over the inflated rows they come from:
    // the inflated data sit at the end of the buffer, and an image row never
    // reaches the next inflated row.
    const qsizetype stride = ((qsizetype(width) * tiny.depth() / 8) + 3) & ~qsizetype(3);
    const qsizetype filteredRow = rowBytes + 1;
    const qsizetype rawSize = filteredRow * height;
    const qsizetype imageSize = stride * height;
    const qsizetype bufferSize = std::max(rawSize, imageSize);
    if (imageSize > (qsizetype(1) << 30))
        return false;
    auto* buffer = static_cast<uchar*>(std::malloc(size_t(bufferSize + kRowSlack)));
    if (!buffer)
        return false;
    QImage result(buffer, int(width), int(height), stride, tiny.format(), [](void* p) { std::free(p); }, buffer);
    if (result.isNull()) {
        std::free(buffer);
        return false;
    }
    uchar* raw = buffer + (bufferSize - rawSize);
    QByteArray joined;
    const char* compressed = fileBytes.constData() + pixelChunks.front().dataOffset;
    qsizetype compressedSize = pixelChunks.front().size;
    if (pixelChunks.size() > 1) {
        for (const PngChunkPlace& place : pixelChunks)
            joined.append(fileBytes.constData() + place.dataOffset, place.size);
        compressed = joined.constData();
        compressedSize = joined.size();
    }
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    if (!decompressor)
        return false;
    size_t produced = 0;
    const libdeflate_result inflated
        = libdeflate_zlib_decompress(decompressor, compressed, size_t(compressedSize), raw, size_t(rawSize), &produced);
    libdeflate_free_decompressor(decompressor);
    joined.clear();
    if (inflated != LIBDEFLATE_SUCCESS || qsizetype(produced) != rawSize)
        return false;

    std::vector<uchar> rows[2] = {std::vector<uchar>(size_t(rowBytes + kRowSlack)),
                                  std::vector<uchar>(size_t(rowBytes + kRowSlack), 0)};
    for (quint32 y = 0; y < height; ++y) {
        std::vector<uchar>& cur = rows[y % 2];
        const std::vector<uchar>& prev = rows[(y + 1) % 2];
        const uchar* in = raw + qsizetype(y) * filteredRow;
        if (!unfilterRow(in[0], in + 1, prev.data(), cur.data(), rowBytes, bytesPerPixel))
            return false;
        storeRow(kind, cur.data(), int(width), reinterpret_cast<const uchar*>(key.constData()), buffer + qsizetype(y) * stride);
    }
    result.setColorTable(tiny.colorTable());
    result.setColorSpace(tiny.colorSpace());
    result.setDotsPerMeterX(tiny.dotsPerMeterX());
    result.setDotsPerMeterY(tiny.dotsPerMeterY());
    result.setOffset(tiny.offset());
    for (const QString& textKey : tiny.textKeys())
        result.setText(textKey, tiny.text(textKey));
    *image = std::move(result);
    return true;
}
