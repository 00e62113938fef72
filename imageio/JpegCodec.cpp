// DecodeJpeg and EncodeJpegFromSource over libjpeg-turbo.
//
// libjpeg reports fatal errors through a callback that must not return; we
// leave through longjmp back to the setjmp of the function that made the
// call. Every such function keeps its C++ objects outside the guarded part
// (they are made before the setjmp, or belong to the caller), so the jump
// skips no destructor.
#include "JpegCodec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <QColorSpace>
#include <QIODevice>

#include <jpeglib.h>

#include "ImageFileRecord.h"
#include "ImageMetadata.h"
#include "ImageOrientation.h"
#include "MetadataSupport.h"

namespace {

// RGB32 as it lies in memory: blue, green, red, 0xff on little-endian machines.
constexpr J_COLOR_SPACE kRgb32Space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
constexpr int kOutputChunk = 64 * 1024;
// Rows decoded at a time.
constexpr int kBandRows = 64;
// Decoding runs in up to this many strips, each of at least this many unit rows.
constexpr int kMaxStrips = 4;
constexpr int kUnitRowsPerStrip = 16;

struct ErrorTrap
{
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void onFatalError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorTrap*>(info->err)->jump, 1);
}

// Warnings (a truncated file, extraneous bytes) decode what there is, as
// Qt's decoder does; nothing is printed.
void onMessage(j_common_ptr, int) {}

void setUpTrap(ErrorTrap& trap)
{
    jpeg_std_error(&trap.manager);
    trap.manager.error_exit = onFatalError;
    trap.manager.emit_message = onMessage;
}

// A decompressor over bytes in memory; the bytes must outlive it.
struct Decompressor
{
    jpeg_decompress_struct info{};
    ErrorTrap trap{};
    bool created = false;

    Decompressor() { setUpTrap(trap); info.err = &trap.manager; }
    ~Decompressor()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

struct Compressor
{
    jpeg_compress_struct info{};
    ErrorTrap trap{};
    bool created = false;

    Compressor() { setUpTrap(trap); info.err = &trap.manager; }
    ~Compressor()
    {
        if (created)
            jpeg_destroy_compress(&info);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};

enum class MarkerSet { None, Icc, All };

// Reads the header. False when the bytes are no JPEG libjpeg can read.
bool readHeader(Decompressor& d, const QByteArray& bytes, MarkerSet markers)
{
    if (setjmp(d.trap.jump))
        return false;
    jpeg_create_decompress(&d.info);
    d.created = true;
    jpeg_mem_src(&d.info, reinterpret_cast<const unsigned char*>(bytes.constData()), (unsigned long)(bytes.size()));
    if (markers == MarkerSet::All) {
        for (int m = 0; m < 16; ++m)
            jpeg_save_markers(&d.info, JPEG_APP0 + m, 0xFFFF);
        jpeg_save_markers(&d.info, JPEG_COM, 0xFFFF);
    } else if (markers == MarkerSet::Icc) {
        jpeg_save_markers(&d.info, JPEG_APP0 + 2, 0xFFFF);
    }
    return jpeg_read_header(&d.info, TRUE) == JPEG_HEADER_OK;
}

// The pixel format both decodes give for a file's colour model, or Invalid
// for a model left to Qt (CMYK and YCCK need Adobe's inversion rules).
QImage::Format decodedFormat(const jpeg_decompress_struct& info)
{
    if (info.data_precision != 8)
        return QImage::Format_Invalid;
    switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE:
        return QImage::Format_Grayscale8;
    case JCS_YCbCr:
    case JCS_RGB:
        return info.num_components == 3 ? QImage::Format_RGB32 : QImage::Format_Invalid;
    default:
        return QImage::Format_Invalid;
    }
}

// Starts decompression with the one set of settings both decodes use, so the
// picture decoded at save is the picture decoded at open, byte for byte.
bool startDecompress(Decompressor& d, QImage::Format format)
{
    if (setjmp(d.trap.jump))
        return false;
    d.info.out_color_space = format == QImage::Format_Grayscale8 ? JCS_GRAYSCALE : kRgb32Space;
    d.info.dct_method = JDCT_ISLOW;
    d.info.do_fancy_upsampling = TRUE;
    return jpeg_start_decompress(&d.info) != 0;
}

// Reads up to count rows into rows[]; the number read, or -1 on a fatal error.
int readRows(Decompressor& d, JSAMPROW* rows, int count)
{
    if (setjmp(d.trap.jump))
        return -1;
    int done = 0;
    while (done < count && d.info.output_scanline < d.info.output_height) {
        const JDIMENSION got = jpeg_read_scanlines(&d.info, rows + done, JDIMENSION(count - done));
        if (got == 0)
            break;
        done += int(got);
    }
    return done;
}

void finishDecompress(Decompressor& d)
{
    if (setjmp(d.trap.jump))
        return;
    jpeg_abort_decompress(&d.info);
}

// Stored rows of a band, decoded into a buffer of the band's own.
class StoredBands
{
public:
    StoredBands(Decompressor& d, int bandRows, int bytesPerPixel)
        : m_decoder(d), m_rows(bandRows),
          m_stride(size_t(d.info.output_width) * size_t(bytesPerPixel)),
          m_buffer(m_stride * size_t(bandRows)), m_pointers(size_t(bandRows))
    {
        for (int i = 0; i < bandRows; ++i)
            m_pointers[size_t(i)] = m_buffer.data() + m_stride * size_t(i);
    }
    // The next band's rows, at most count; the count read (0 at the end),
    // -1 on a fatal error.
    int Next(int count) { return readRows(m_decoder, m_pointers.data(), std::min(count, m_rows)); }
    const uchar* Row(int i) const { return m_pointers[size_t(i)]; }

private:
    Decompressor& m_decoder;
    int m_rows;
    size_t m_stride;
    std::vector<uchar> m_buffer;
    std::vector<JSAMPROW> m_pointers;
};

bool skipEach(Decompressor& d, int count)
{
    while (count > 0) {
        const JDIMENSION skipped = jpeg_skip_scanlines(&d.info, JDIMENSION(count));
        if (skipped == 0)
            return false;
        count -= int(skipped);
    }
    return true;
}

bool skipRows(Decompressor& d, int count)
{
    if (setjmp(d.trap.jump))
        return false;
    return skipEach(d, count);
}

// Called for each band of decoded stored rows, firstRow onwards; calls for
// different strips come from different threads at once. A band lets a
// turned picture be walked in small tiles, a few memory pages at a time.
using RowVisitor = std::function<void(int firstRow, int rows, const StoredBands& band)>;

// Decodes stored rows firstRow .. endRow - 1; the rows above are skipped,
// which costs only their entropy decoding.
bool decodeStrip(const QByteArray& bytes, QImage::Format format, int firstRow, int endRow, const RowVisitor& visit)
{
    Decompressor d;
    if (!readHeader(d, bytes, MarkerSet::None) || decodedFormat(d.info) != format || !startDecompress(d, format))
        return false;
    if (firstRow > 0 && !skipRows(d, firstRow))
        return false;
    StoredBands bands(d, kBandRows, format == QImage::Format_Grayscale8 ? 1 : 4);
    for (int y = firstRow; y < endRow;) {
        const int rows = bands.Next(endRow - y);
        if (rows <= 0)
            return false;
        visit(y, rows, bands);
        y += rows;
    }
    finishDecompress(d);
    return true;
}

// Decodes stored rows in strips of whole units (unitRows rows) on several
// threads: a single-scan file decodes from any row on after a skip. A file
// of several scans is decoded whole before its first row comes out, so it
// goes in one strip. Every strip count gives the rows of a plain decode.
struct StoredLayout
{
    int width = 0;
    int height = 0;
    int unitRows = 8;
    bool oneScan = true;
};

// Read from a header just read, before any thread uses the same bytes.
StoredLayout storedLayout(const jpeg_decompress_struct& header, int unitRows)
{
    StoredLayout layout;
    layout.width = int(header.image_width);
    layout.height = int(header.image_height);
    layout.unitRows = unitRows;
    layout.oneScan = !header.progressive_mode && header.comps_in_scan == header.num_components;
    return layout;
}

// Which stored rows to decode, and on how many threads at most (0: as many
// strips as the rows make worth it).
struct RowSpan
{
    int first = 0;
    int end = -1;   // -1: to the last row
    int threads = 0;
};

bool decodeStoredRows(const QByteArray& bytes, QImage::Format format, const StoredLayout& layout,
                      const RowVisitor& visit, RowSpan span = {})
{
    const int unitRows = layout.unitRows;
    const int first = std::clamp(span.first, 0, layout.height) / unitRows * unitRows;
    const int end = span.end < 0 ? layout.height : std::clamp(span.end, first, layout.height);
    const int units = (end - first + unitRows - 1) / unitRows;
    int strips = layout.oneScan ? std::clamp(units / kUnitRowsPerStrip, 1, kMaxStrips) : 1;
    if (span.threads > 0)
        strips = std::min(strips, span.threads);
    const int unitsPerStrip = (units + strips - 1) / strips;
    std::vector<char> done(size_t(strips), 0);
    std::vector<std::thread> threads;
    auto run = [&](int strip) {
        const int from = std::min(end, first + strip * unitsPerStrip * unitRows);
        const int to = std::min(end, first + (strip + 1) * unitsPerStrip * unitRows);
        done[size_t(strip)] = from >= to || decodeStrip(bytes, format, from, to, visit);
    };
    for (int strip = 1; strip < strips; ++strip) {
        try {
            threads.emplace_back(run, strip);
        } catch (const std::system_error&) {
            run(strip);
        }
    }
    run(0);
    for (std::thread& t : threads)
        t.join();
    return std::all_of(done.begin(), done.end(), [](char ok) { return ok != 0; });
}

// Where stored pixel (sx, sy) lies in the upright image, as a byte pointer
// and the step to the next stored pixel of the row.
struct UprightWalk
{
    const uchar* start;
    qsizetype step;
};

UprightWalk walkOfStoredRow(const QImage& upright, const OrientationMap& map, int sy, int bytesPerPixel)
{
    const QPoint first = map.UprightPosition(0, sy);
    const QPoint next = map.UprightPosition(1, sy);
    const qsizetype stride = upright.bytesPerLine();
    const uchar* start = upright.constBits() + first.y() * stride + qsizetype(first.x()) * bytesPerPixel;
    return {start, (next.x() - first.x()) * bytesPerPixel + (next.y() - first.y()) * stride};
}

// Copies count pixels from a contiguous row to pixels step bytes apart, or
// the other way round (typed, so a turned picture costs no call per pixel).
template <typename Pixel>
void spreadPixels(uchar* to, qsizetype toStep, const uchar* from, qsizetype fromStep, int count)
{
    for (int i = 0; i < count; ++i, to += toStep, from += fromStep)
        *reinterpret_cast<Pixel*>(to) = *reinterpret_cast<const Pixel*>(from);
}

void copyPixels(uchar* to, qsizetype toStep, const uchar* from, qsizetype fromStep, int count, int bytesPerPixel)
{
    if (bytesPerPixel == 4)
        spreadPixels<quint32>(to, toStep, from, fromStep, count);
    else
        spreadPixels<uchar>(to, toStep, from, fromStep, count);
}

// Whether count pixels step bytes apart differ from a contiguous row.
template <typename Pixel>
bool pixelsDiffer(const uchar* now, qsizetype step, const uchar* was, int count)
{
    const Pixel* old = reinterpret_cast<const Pixel*>(was);
    for (int i = 0; i < count; ++i, now += step)
        if (*reinterpret_cast<const Pixel*>(now) != old[i])
            return true;
    return false;
}

// Places a band of stored rows in a turned or mirrored upright image: stored
// pixel x of band row r goes to start + x * step + r * rowStep. Column by
// column, so a transposing turn writes each upright row's share of the band
// in one run while the band itself stays in the cache.
template <typename Pixel>
void placeBand(uchar* start, qsizetype step, qsizetype rowStep, const StoredBands& band, int rows, int width)
{
    const Pixel* from[kBandRows];
    for (int r = 0; r < rows; ++r)
        from[r] = reinterpret_cast<const Pixel*>(band.Row(r));
    for (int x = 0; x < width; ++x) {
        uchar* to = start + step * x;
        for (int r = 0; r < rows; ++r, to += rowStep)
            *reinterpret_cast<Pixel*>(to) = from[r][x];
    }
}

void setUprightDensity(QImage& image, int x, int y, int orientation)
{
    if (OrientationTransposes(orientation))
        std::swap(x, y);
    image.setDotsPerMeterX(x);
    image.setDotsPerMeterY(y);
}

// Resolution from the JFIF header, as Qt's reader takes it, along the
// upright picture's axes (orientations 5 to 8 swap them).
void takeDensity(const jpeg_decompress_struct& info, int orientation, QImage& image)
{
    if (!info.saw_JFIF_marker || info.X_density == 0 || info.Y_density == 0)
        return;
    int x = 0, y = 0;
    if (info.density_unit == 1) {
        x = qRound(info.X_density / 0.0254);
        y = qRound(info.Y_density / 0.0254);
    } else if (info.density_unit == 2) {
        x = info.X_density * 100;
        y = info.Y_density * 100;
    } else {
        return;
    }
    setUprightDensity(image, x, y, orientation);
}

// A JPEG without an absolute JFIF density (a camera's or an editor's) states
// its resolution in EXIF, if at all.
void takeExifResolution(const QByteArray& bytes, int orientation, QImage& image)
{
    const QByteArray exifHeader("Exif\0\0", 6);
    for (const MetadataSupport::JpegSegment& segment : MetadataSupport::JpegSegments(bytes)) {
        if (segment.marker != 0xE1 || !bytes.mid(segment.payloadOffset, 6).startsWith(exifHeader))
            continue;
        const PrintResolution r = ExifResolution(bytes.mid(segment.payloadOffset + 6, segment.payloadSize - 6));
        if (r.Valid && r.Unit != PrintResolution::None) {
            const double perMetre = r.Unit == PrintResolution::Inch ? 1 / 0.0254 : 100;
            setUprightDensity(image, qRound(r.X * perMetre), qRound(r.Y * perMetre), orientation);
        }
        return;
    }
}

void takeIccProfile(Decompressor& d, QImage& image)
{
    JOCTET* profile = nullptr;
    unsigned int length = 0;
    if (setjmp(d.trap.jump))
        return;
    if (!jpeg_read_icc_profile(&d.info, &profile, &length) || !profile)
        return;
    const QByteArray icc(reinterpret_cast<const char*>(profile), int(length));
    std::free(profile);
    image.setColorSpace(QColorSpace::fromIccProfile(icc));
}

// ---------------------------------------------------------------------------
// Output

// A destination that appends to a QByteArray.
struct ByteArrayDestination
{
    jpeg_destination_mgr manager{};
    QByteArray* out = nullptr;
    qsizetype used = 0;

    static void init(j_compress_ptr info)
    {
        auto* self = reinterpret_cast<ByteArrayDestination*>(info->dest);
        self->used = self->out->size();
        self->out->resize(self->used + kOutputChunk);
        self->manager.next_output_byte = reinterpret_cast<JOCTET*>(self->out->data() + self->used);
        self->manager.free_in_buffer = kOutputChunk;
    }
    static boolean empty(j_compress_ptr info)
    {
        auto* self = reinterpret_cast<ByteArrayDestination*>(info->dest);
        self->used = self->out->size();
        self->out->resize(self->used + std::max<qsizetype>(kOutputChunk, self->used / 2));
        self->manager.next_output_byte = reinterpret_cast<JOCTET*>(self->out->data() + self->used);
        self->manager.free_in_buffer = size_t(self->out->size() - self->used);
        return TRUE;
    }
    static void term(j_compress_ptr info)
    {
        auto* self = reinterpret_cast<ByteArrayDestination*>(info->dest);
        self->out->resize(self->out->size() - qsizetype(self->manager.free_in_buffer));
    }
    void Attach(jpeg_compress_struct& info, QByteArray* target)
    {
        out = target;
        manager.init_destination = init;
        manager.empty_output_buffer = empty;
        manager.term_destination = term;
        info.dest = &manager;
    }
};

// The marker segments to copy: APPn and COM, in file order.
struct KeptMarker
{
    int marker;
    QByteArray payload;
};

std::vector<KeptMarker> keptMarkers(const jpeg_decompress_struct& info)
{
    std::vector<KeptMarker> kept;
    for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next)
        kept.push_back({m->marker, QByteArray(reinterpret_cast<const char*>(m->data), int(m->data_length))});
    return kept;
}

bool writeMarkers(Compressor& c, const std::vector<KeptMarker>& markers)
{
    if (setjmp(c.trap.jump))
        return false;
    for (const KeptMarker& m : markers) {
        if (!m.payload.isEmpty() || m.marker == JPEG_COM)
            jpeg_write_marker(&c.info, m.marker, reinterpret_cast<const JOCTET*>(m.payload.constData()),
                              unsigned(m.payload.size()));
    }
    return true;
}

void applyRewriter(std::vector<KeptMarker>& markers, const JpegMarkerRewriter& rewrite)
{
    if (!rewrite)
        return;
    for (KeptMarker& m : markers)
        m.payload = rewrite(m.marker, m.payload);
    markers.erase(std::remove_if(markers.begin(), markers.end(),
                                 [](const KeptMarker& m) { return m.payload.isEmpty() && m.marker != JPEG_COM; }),
                  markers.end());
}

// ---------------------------------------------------------------------------
// The scan script, read from the SOS headers of the file itself: libjpeg
// reads scans only while it decodes them, and keeps no list.

std::vector<jpeg_scan_info> readScanScript(const QByteArray& bytes)
{
    std::vector<jpeg_scan_info> scans;
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype n = bytes.size();
    int componentIds[MAX_COMPONENTS];
    int components = 0;
    qsizetype i = 2;
    while (i + 4 <= n) {
        if (p[i] != 0xFF) {
            ++i;
            continue;
        }
        const int marker = p[i + 1];
        if (marker == 0xFF) {   // fill byte
            ++i;
            continue;
        }
        if (marker == 0xD9)
            break;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            i += 2;
            continue;
        }
        const int length = (p[i + 2] << 8) | p[i + 3];
        if (length < 2 || i + 2 + length > n)
            break;
        const uchar* body = p + i + 4;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && length >= 8) {
            components = std::min<int>(body[5], MAX_COMPONENTS);
            for (int c = 0; c < components && 6 + 3 * c < length - 2; ++c)
                componentIds[c] = body[6 + 3 * c];
        }
        qsizetype next = i + 2 + length;
        if (marker == 0xDA && length >= 6) {
            jpeg_scan_info scan{};
            scan.comps_in_scan = std::min<int>(body[0], MAX_COMPS_IN_SCAN);
            for (int k = 0; k < scan.comps_in_scan; ++k) {
                scan.component_index[k] = 0;
                for (int c = 0; c < components; ++c)
                    if (componentIds[c] == body[1 + 2 * k])
                        scan.component_index[k] = c;
            }
            const uchar* tail = body + 1 + 2 * body[0];
            if (tail + 3 <= p + i + 2 + length) {
                scan.Ss = tail[0];
                scan.Se = tail[1];
                scan.Ah = tail[2] >> 4;
                scan.Al = tail[2] & 15;
            }
            scans.push_back(scan);
            // The entropy-coded data runs to the next marker that is not a
            // stuffed 0xFF00 or a restart marker.
            while (next + 1 < n && !(p[next] == 0xFF && p[next + 1] != 0 && !(p[next + 1] >= 0xD0 && p[next + 1] <= 0xD7)))
                ++next;
        }
        i = next;
    }
    return scans;
}

// ---------------------------------------------------------------------------
// Keeping blocks

// The unit that is encoded again or kept whole: the MCU, or one block in a
// file of one component (whose scans are made of single blocks).
struct Units
{
    int width = 0;     // pixels
    int height = 0;
    int columns = 0;
    int rows = 0;
};

Units unitsOf(const jpeg_decompress_struct& info)
{
    Units u;
    u.width = info.num_components == 1 ? DCTSIZE : DCTSIZE * info.max_h_samp_factor;
    u.height = info.num_components == 1 ? DCTSIZE : DCTSIZE * info.max_v_samp_factor;
    u.columns = int((info.image_width + JDIMENSION(u.width) - 1) / JDIMENSION(u.width));
    u.rows = int((info.image_height + JDIMENSION(u.height) - 1) / JDIMENSION(u.height));
    return u;
}

JDIMENSION roundUp(JDIMENSION value, JDIMENSION multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

// Blocks of component c in one unit, across and down.
int unitBlocksAcross(const jpeg_decompress_struct& info, int c)
{
    return info.num_components == 1 ? 1 : info.comp_info[c].h_samp_factor;
}
int unitBlocksDown(const jpeg_decompress_struct& info, int c)
{
    return info.num_components == 1 ? 1 : info.comp_info[c].v_samp_factor;
}

// Decodes the kept bytes again, the rows of span, and marks every unit
// holding a stored pixel whose decoded value differs from the upright
// image's. False when the decode fails; the marks are then incomplete.
bool findTouchedUnits(const QByteArray& bytes, const StoredLayout& layout, const QImage& upright, int orientation,
                      const Units& units, RowSpan span, std::vector<uint8_t>& touched)
{
    const QImage::Format format = upright.format();
    const int width = layout.width;
    const int bytesPerPixel = format == QImage::Format_Grayscale8 ? 1 : 4;
    const OrientationMap map = MapForOrientation(orientation, QSize(width, layout.height));
    const RowVisitor compare = [&](int firstRow, int rows, const StoredBands& band) {
        for (int r = 0; r < rows; ++r) {
            const int sy = firstRow + r;
            uint8_t* marks = touched.data() + size_t(sy / units.height) * size_t(units.columns);
            const UprightWalk walk = walkOfStoredRow(upright, map, sy, bytesPerPixel);
            if (walk.step != bytesPerPixel)
                break;   // a turned or mirrored picture: tile by tile below
            for (int column = 0; column < units.columns; ++column) {
                const int x0 = column * units.width;
                const int x1 = std::min(width, x0 + units.width);
                if (!marks[column])
                    marks[column] = std::memcmp(walk.start + walk.step * x0, band.Row(r) + size_t(x0) * size_t(bytesPerPixel),
                                                size_t(x1 - x0) * size_t(bytesPerPixel))
                                    != 0;
            }
            if (r + 1 == rows)
                return;
        }
        const UprightWalk walk = walkOfStoredRow(upright, map, firstRow, bytesPerPixel);
        const qsizetype rowStep = walkOfStoredRow(upright, map, firstRow + 1, bytesPerPixel).start - walk.start;
        for (int column = 0; column < units.columns; ++column) {
            const int x0 = column * units.width;
            const int x1 = std::min(width, x0 + units.width);
            for (int r = 0; r < rows; ++r) {
                const int sy = firstRow + r;
                uint8_t& mark = touched[size_t(sy / units.height) * size_t(units.columns) + size_t(column)];
                if (mark)
                    continue;
                const uchar* now = walk.start + rowStep * r + walk.step * x0;
                const uchar* was = band.Row(r) + size_t(x0) * size_t(bytesPerPixel);
                mark = bytesPerPixel == 4 ? pixelsDiffer<quint32>(now, walk.step, was, x1 - x0)
                                          : pixelsDiffer<uchar>(now, walk.step, was, x1 - x0);
            }
        }
    };
    return decodeStoredRows(bytes, format, layout, compare, span);
}

bool readCoefficients(Decompressor& d, jvirt_barray_ptr** arrays)
{
    if (setjmp(d.trap.jump))
        return false;
    *arrays = jpeg_read_coefficients(&d.info);
    return *arrays != nullptr;
}

// The scratch file's compressor: the source's colour model, sampling factors
// and quantisation tables, so its coefficients are what an encode of the
// whole picture with the file's own settings would give.
void copyTables(const jpeg_decompress_struct& source, jpeg_compress_struct& c)
{
    for (int n = 0; n < NUM_QUANT_TBLS; ++n) {
        if (!source.quant_tbl_ptrs[n])
            continue;
        if (!c.quant_tbl_ptrs[n])
            c.quant_tbl_ptrs[n] = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(&c));
        std::memcpy(c.quant_tbl_ptrs[n]->quantval, source.quant_tbl_ptrs[n]->quantval,
                    sizeof(source.quant_tbl_ptrs[n]->quantval));
        c.quant_tbl_ptrs[n]->sent_table = FALSE;
    }
}

// Compresses rows of stored pixels (4 bytes a pixel, or 1 for grey) with the
// source's settings into *out.
bool compressScratch(Compressor& c, const jpeg_decompress_struct& source, int width, int height, bool grey,
                     JSAMPROW* rows, QByteArray* out, ByteArrayDestination& destination)
{
    if (setjmp(c.trap.jump))
        return false;
    jpeg_create_compress(&c.info);
    c.created = true;
    destination.Attach(c.info, out);
    c.info.image_width = JDIMENSION(width);
    c.info.image_height = JDIMENSION(height);
    c.info.input_components = grey ? 1 : 4;
    c.info.in_color_space = grey ? JCS_GRAYSCALE : kRgb32Space;
    jpeg_set_defaults(&c.info);
    jpeg_set_colorspace(&c.info, source.jpeg_color_space);
    for (int i = 0; i < source.num_components; ++i) {
        c.info.comp_info[i].h_samp_factor = source.comp_info[i].h_samp_factor;
        c.info.comp_info[i].v_samp_factor = source.comp_info[i].v_samp_factor;
        c.info.comp_info[i].quant_tbl_no = source.comp_info[i].quant_tbl_no;
    }
    copyTables(source, c.info);
    c.info.dct_method = JDCT_ISLOW;
    c.info.optimize_coding = FALSE;
    c.info.write_JFIF_header = FALSE;
    c.info.write_Adobe_marker = FALSE;
    jpeg_start_compress(&c.info, TRUE);
    jpeg_write_scanlines(&c.info, rows, JDIMENSION(height));
    jpeg_finish_compress(&c.info);
    return true;
}

// Copies the blocks of the marked units of one unit row from the scratch
// file (which starts at unit column firstColumn) into the source's arrays.
bool copyScratchBlocks(Decompressor& scratch, Decompressor& source, jvirt_barray_ptr* sourceArrays, int unitRow,
                       int firstColumn, const uint8_t* marks, int columns)
{
    // The source's own errors come here too.
    if (setjmp(scratch.trap.jump))
        return false;
    if (setjmp(source.trap.jump))
        return false;
    jvirt_barray_ptr* scratchArrays = jpeg_read_coefficients(&scratch.info);
    if (!scratchArrays || scratch.info.num_components != source.info.num_components)
        return false;
    for (int c = 0; c < source.info.num_components; ++c) {
        const jpeg_component_info& comp = source.info.comp_info[c];
        const int across = unitBlocksAcross(source.info, c);
        const int down = unitBlocksDown(source.info, c);
        const JDIMENSION arrayWidth = roundUp(comp.width_in_blocks, JDIMENSION(comp.h_samp_factor));
        const JDIMENSION scratchWidth = roundUp(scratch.info.comp_info[c].width_in_blocks,
                                                  JDIMENSION(scratch.info.comp_info[c].h_samp_factor));
        const JDIMENSION scratchHeight = roundUp(scratch.info.comp_info[c].height_in_blocks,
                                                   JDIMENSION(scratch.info.comp_info[c].v_samp_factor));
        const JDIMENSION arrayHeight = roundUp(comp.height_in_blocks, JDIMENSION(comp.v_samp_factor));
        const JDIMENSION top = JDIMENSION(unitRow * down);
        const JDIMENSION count = std::min<JDIMENSION>(JDIMENSION(down), std::min(arrayHeight - top, scratchHeight));
        JBLOCKARRAY into = (*source.info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&source.info),
                                                                  sourceArrays[c], top, count, TRUE);
        JBLOCKARRAY from = (*scratch.info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&scratch.info),
                                                                   scratchArrays[c], 0, count, FALSE);
        for (int column = 0; column < columns; ++column) {
            if (!marks[column])
                continue;
            for (int bx = 0; bx < across; ++bx) {
                const JDIMENSION x = JDIMENSION(column * across + bx);
                const JDIMENSION sx = JDIMENSION((column - firstColumn) * across + bx);
                if (x >= arrayWidth || sx >= scratchWidth)
                    continue;
                for (JDIMENSION by = 0; by < count; ++by)
                    std::memcpy(into[by][x], from[by][sx], sizeof(JBLOCK));
            }
        }
    }
    jpeg_finish_decompress(&scratch.info);
    return true;
}

// Encodes the marked units of one unit row again from the upright picture.
bool encodeUnitRow(Decompressor& source, jvirt_barray_ptr* arrays, const QImage& upright, const OrientationMap& map,
                   const Units& units, int unitRow, const uint8_t* marks)
{
    int first = -1, last = -1;
    for (int column = 0; column < units.columns; ++column) {
        if (marks[column]) {
            if (first < 0)
                first = column;
            last = column;
        }
    }
    if (first < 0)
        return true;
    const int storedWidth = int(source.info.image_width);
    const int storedHeight = int(source.info.image_height);
    const int x0 = first * units.width;
    const int x1 = std::min(storedWidth, (last + 1) * units.width);
    const int y0 = unitRow * units.height;
    const int y1 = std::min(storedHeight, y0 + units.height);
    const bool grey = upright.format() == QImage::Format_Grayscale8;
    const int bytesPerPixel = grey ? 1 : 4;

    // The stored pixels of the scratch area, rows padded by libjpeg itself at
    // the image's right and bottom edges, as a whole encode would pad them.
    const size_t stride = size_t(x1 - x0) * size_t(bytesPerPixel);
    std::vector<uchar> pixels(stride * size_t(y1 - y0));
    std::vector<JSAMPROW> rows(size_t(y1 - y0));
    for (int y = y0; y < y1; ++y) {
        uchar* out = pixels.data() + stride * size_t(y - y0);
        rows[size_t(y - y0)] = out;
        const UprightWalk walk = walkOfStoredRow(upright, map, y, bytesPerPixel);
        copyPixels(out, bytesPerPixel, walk.start + walk.step * x0, walk.step, x1 - x0, bytesPerPixel);
    }

    QByteArray scratchBytes;
    {
        Compressor c;
        ByteArrayDestination destination;
        if (!compressScratch(c, source.info, x1 - x0, y1 - y0, grey, rows.data(), &scratchBytes, destination))
            return false;
    }
    Decompressor scratch;
    if (!readHeader(scratch, scratchBytes, MarkerSet::None))
        return false;
    return copyScratchBlocks(scratch, source, arrays, unitRow, first, marks, units.columns);
}

// Which kind of colour model the coefficient path keeps: the ones whose
// decode and encode libjpeg does alike.
bool blocksKeepable(const jpeg_decompress_struct& info)
{
    if (info.data_precision != 8)
        return false;
    switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE:
        return info.num_components == 1;
    case JCS_YCbCr:
    case JCS_RGB:
        return info.num_components == 3;
    default:
        return false;
    }
}

bool writeKeptBlocks(Compressor& c, Decompressor& source, jvirt_barray_ptr* arrays,
                     std::vector<jpeg_scan_info>& script, const std::vector<KeptMarker>& markers, QByteArray* out,
                     ByteArrayDestination& destination)
{
    if (setjmp(c.trap.jump))
        return false;
    jpeg_create_compress(&c.info);
    c.created = true;
    destination.Attach(c.info, out);
    jpeg_copy_critical_parameters(&source.info, &c.info);
    c.info.write_JFIF_header = FALSE;
    c.info.write_Adobe_marker = FALSE;
    c.info.restart_interval = source.info.restart_interval;
    c.info.arith_code = source.info.arith_code;
    std::memcpy(c.info.arith_dc_L, source.info.arith_dc_L, sizeof(c.info.arith_dc_L));
    std::memcpy(c.info.arith_dc_U, source.info.arith_dc_U, sizeof(c.info.arith_dc_U));
    std::memcpy(c.info.arith_ac_K, source.info.arith_ac_K, sizeof(c.info.arith_ac_K));
    c.info.optimize_coding = source.info.arith_code ? FALSE : TRUE;
    if (script.size() > 1 || source.info.progressive_mode) {
        c.info.scan_info = script.data();
        c.info.num_scans = int(script.size());
    }
    jpeg_write_coefficients(&c.info, arrays);
    if (!writeMarkers(c, markers))
        return false;
    if (setjmp(c.trap.jump))
        return false;
    jpeg_finish_compress(&c.info);
    return true;
}

enum class KeepResult { Written, NotKeepable };

// The stored rows that hold the pixels of an upright area.
RowSpan storedRowsOf(const QRect& area, const OrientationMap& map)
{
    if (area.isEmpty())
        return {0, 0};
    const QPoint a = map.StoredPosition(area.left(), area.top());
    const QPoint b = map.StoredPosition(area.right(), area.bottom());
    return {std::min(a.y(), b.y()), std::max(a.y(), b.y()) + 1};
}

KeepResult keepBlocks(const QImage& upright, const ImageFileRecord& record, const JpegMarkerRewriter& rewrite,
                      const std::optional<QRect>& changed, QByteArray* out, JpegSaveOutcome* outcome)
{
    Decompressor source;
    if (!readHeader(source, record.jpegBytes, MarkerSet::All) || !blocksKeepable(source.info))
        return KeepResult::NotKeepable;
    const int orientation = NormalisedOrientation(record.orientation);
    const QSize stored(int(source.info.image_width), int(source.info.image_height));
    if (UprightSize(stored, orientation) != upright.size() || decodedFormat(source.info) != upright.format())
        return KeepResult::NotKeepable;

    // A scan script the file's own decoder could follow, kept as it is.
    std::vector<jpeg_scan_info> script = readScanScript(record.jpegBytes);
    if (script.empty())
        return KeepResult::NotKeepable;

    // The entropy decode of the coefficients and the pixel decode for the
    // comparison read the same bytes independently; they run side by side.
    // Only the rows of the changed area need comparing: a few unit rows of
    // a photo with a small fill, decoded in one strip.
    const Units units = unitsOf(source.info);
    const StoredLayout layout = storedLayout(source.info, units.height);
    const OrientationMap map = MapForOrientation(orientation, stored);
    RowSpan span;
    if (changed)
        span = storedRowsOf(changed->intersected(QRect(QPoint(0, 0), upright.size())), map);
    const bool nothingChanged = changed && span.first >= span.end;
    std::vector<uint8_t> touched(size_t(units.columns) * size_t(units.rows), 0);
    bool compared = false;
    auto compare = [&] {
        compared = nothingChanged || findTouchedUnits(record.jpegBytes, layout, upright, orientation, units, span, touched);
    };
    std::thread comparer;
    try {
        comparer = std::thread(compare);
    } catch (const std::system_error&) {
        compare();
    }
    jvirt_barray_ptr* arrays = nullptr;
    const bool read = readCoefficients(source, &arrays);
    if (comparer.joinable())
        comparer.join();
    if (!read || !compared)
        return KeepResult::NotKeepable;

    int encoded = 0;
    for (int row = 0; row < units.rows; ++row) {
        const uint8_t* marks = touched.data() + size_t(row) * size_t(units.columns);
        if (!encodeUnitRow(source, arrays, upright, map, units, row, marks))
            return KeepResult::NotKeepable;
        encoded += int(std::count(marks, marks + units.columns, uint8_t(1)));
    }

    if (outcome) {
        outcome->blocksKept = true;
        outcome->mcusTotal = units.columns * units.rows;
        outcome->mcusEncoded = encoded;
    }
    // The picture as opened: the file as it was read is what a new encode
    // of the same blocks and segments would give.
    if (encoded == 0) {
        *out = record.jpegBytes;
        return KeepResult::Written;
    }

    std::vector<KeptMarker> markers = keptMarkers(source.info);
    applyRewriter(markers, rewrite);
    out->clear();
    out->reserve(record.jpegBytes.size() + record.jpegBytes.size() / 8);
    Compressor c;
    ByteArrayDestination destination;
    if (!writeKeptBlocks(c, source, arrays, script, markers, out, destination)) {
        if (outcome)
            *outcome = JpegSaveOutcome{};
        return KeepResult::NotKeepable;
    }
    return KeepResult::Written;
}

// ---------------------------------------------------------------------------
// Whole encode with the source's settings

bool encodeWhole(Compressor& c, const QImage& stored, const jpeg_decompress_struct* source,
                 const std::vector<jpeg_scan_info>& script, const std::vector<KeptMarker>& markers, QByteArray* out,
                 ByteArrayDestination& destination, std::vector<JSAMPROW>& rows, std::vector<jpeg_scan_info>& scans)
{
    if (setjmp(c.trap.jump))
        return false;
    jpeg_create_compress(&c.info);
    c.created = true;
    destination.Attach(c.info, out);
    const bool grey = stored.format() == QImage::Format_Grayscale8;
    c.info.image_width = JDIMENSION(stored.width());
    c.info.image_height = JDIMENSION(stored.height());
    c.info.input_components = grey ? 1 : 4;
    c.info.in_color_space = grey ? JCS_GRAYSCALE : kRgb32Space;
    jpeg_set_defaults(&c.info);
    const J_COLOR_SPACE space = grey ? JCS_GRAYSCALE
                                     : (source && source->jpeg_color_space == JCS_RGB ? JCS_RGB : JCS_YCbCr);
    jpeg_set_colorspace(&c.info, space);
    c.info.write_JFIF_header = FALSE;
    c.info.write_Adobe_marker = FALSE;
    c.info.dct_method = JDCT_ISLOW;
    if (source) {
        const bool sameModel = source->jpeg_color_space == space && source->num_components == c.info.num_components;
        copyTables(*source, c.info);
        for (int i = 0; i < c.info.num_components; ++i) {
            const jpeg_component_info& from = source->comp_info[std::min(i, source->num_components - 1)];
            c.info.comp_info[i].quant_tbl_no = from.quant_tbl_no;
            // Another model: the first component's sampling for luminance,
            // full resolution for colour, as the source had at most.
            const bool full = sameModel || i == 0;
            c.info.comp_info[i].h_samp_factor = full ? from.h_samp_factor : 1;
            c.info.comp_info[i].v_samp_factor = full ? from.v_samp_factor : 1;
        }
        c.info.restart_interval = source->restart_interval;
        c.info.arith_code = source->arith_code;
        c.info.optimize_coding = source->arith_code ? FALSE : TRUE;
        if (sameModel && (script.size() > 1 || source->progressive_mode)) {
            scans = script;
            c.info.scan_info = scans.data();
            c.info.num_scans = int(scans.size());
        } else if (source->progressive_mode) {
            jpeg_simple_progression(&c.info);
        }
    } else {
        c.info.optimize_coding = TRUE;
    }
    jpeg_start_compress(&c.info, TRUE);
    if (!writeMarkers(c, markers))
        return false;
    if (setjmp(c.trap.jump))
        return false;
    for (int y = 0; y < stored.height(); ++y)
        rows[size_t(y)] = const_cast<uchar*>(stored.constScanLine(y));
    jpeg_write_scanlines(&c.info, rows.data(), JDIMENSION(stored.height()));
    jpeg_finish_compress(&c.info);
    return true;
}

// Adobe's segment names the colour transform and an ICC profile the colour
// model of the source; neither may go with pixels of another model.
bool markerFitsModel(const KeptMarker& m, const jpeg_decompress_struct& source, J_COLOR_SPACE written)
{
    if (source.jpeg_color_space == written)
        return true;
    if (m.marker == JPEG_APP0 + 14 && m.payload.startsWith("Adobe"))
        return false;
    if (m.marker == JPEG_APP0 + 2 && m.payload.startsWith("ICC_PROFILE"))
        return source.jpeg_color_space != JCS_CMYK && source.jpeg_color_space != JCS_YCCK;
    return true;
}

bool encodeWholeFromSource(const QImage& upright, const ImageFileRecord& record, const JpegMarkerRewriter& rewrite,
                           QByteArray* out)
{
    QImage stored = ToStored(upright, record.orientation);
    if (stored.isNull())
        return false;
    if (stored.format() != QImage::Format_Grayscale8 && stored.format() != QImage::Format_RGB32) {
        stored = stored.convertToFormat(stored.isGrayscale() && !stored.hasAlphaChannel() ? QImage::Format_Grayscale8
                                                                                            : QImage::Format_RGB32);
        if (stored.isNull())
            return false;
    }
    Decompressor source;
    const bool known = readHeader(source, record.jpegBytes, MarkerSet::All);
    std::vector<jpeg_scan_info> script;
    std::vector<KeptMarker> markers;
    if (known) {
        script = readScanScript(record.jpegBytes);
        const J_COLOR_SPACE written = stored.format() == QImage::Format_Grayscale8
                                          ? JCS_GRAYSCALE
                                          : (source.info.jpeg_color_space == JCS_RGB ? JCS_RGB : JCS_YCbCr);
        for (KeptMarker& m : keptMarkers(source.info))
            if (markerFitsModel(m, source.info, written))
                markers.push_back(std::move(m));
        applyRewriter(markers, rewrite);
    }
    std::vector<JSAMPROW> rows(size_t(stored.height()));
    std::vector<jpeg_scan_info> scans;
    // A scan script libjpeg's encoder will not take (one a decoder followed
    // may still break its rules) gives way to its standard progression.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Compressor c;
        ByteArrayDestination destination;
        out->clear();
        if (encodeWhole(c, stored, known ? &source.info : nullptr, script, markers, out, destination, rows, scans))
            return true;
        if (script.size() <= 1)
            break;
        script.clear();
    }
    return false;
}

} // namespace

bool LooksLikeJpeg(const QByteArray& bytes)
{
    return bytes.size() >= 3 && uchar(bytes[0]) == 0xFF && uchar(bytes[1]) == 0xD8 && uchar(bytes[2]) == 0xFF;
}

JpegDecodeResult DecodeJpeg(const QByteArray& bytes, int orientation, qint64 maxBytes, QImage* image,
                            QSize* storedSize, int threads)
{
    Decompressor d;
    if (!LooksLikeJpeg(bytes) || !readHeader(d, bytes, MarkerSet::Icc))
        return JpegDecodeResult::Failed;
    const QImage::Format format = decodedFormat(d.info);
    if (format == QImage::Format_Invalid)
        return JpegDecodeResult::NotHandled;
    const QSize stored(int(d.info.image_width), int(d.info.image_height));
    const int bytesPerPixel = format == QImage::Format_Grayscale8 ? 1 : 4;
    if (qint64(stored.width()) * stored.height() * 4 > maxBytes)
        return JpegDecodeResult::TooLarge;
    orientation = NormalisedOrientation(orientation);
    QImage out(UprightSize(stored, orientation), format);
    if (out.isNull())
        return JpegDecodeResult::OutOfMemory;

    // Each stored row goes to its upright place as it is decoded.
    const OrientationMap map = MapForOrientation(orientation, stored);
    uchar* bits = out.bits();
    const RowVisitor place = [&](int firstRow, int rows, const StoredBands& band) {
        const int width = stored.width();
        if (orientation == 1) {
            for (int r = 0; r < rows; ++r)
                std::memcpy(bits + (firstRow + r) * out.bytesPerLine(), band.Row(r), size_t(width) * size_t(bytesPerPixel));
            return;
        }
        // The band's rows land one fixed step apart in the upright image.
        const UprightWalk walk = walkOfStoredRow(out, map, firstRow, bytesPerPixel);
        const qsizetype rowStep = walkOfStoredRow(out, map, firstRow + 1, bytesPerPixel).start - walk.start;
        uchar* start = bits + (walk.start - out.constBits());
        if (bytesPerPixel == 4)
            placeBand<quint32>(start, walk.step, rowStep, band, rows, width);
        else
            placeBand<uchar>(start, walk.step, rowStep, band, rows, width);
    };
    if (!decodeStoredRows(bytes, format, storedLayout(d.info, unitsOf(d.info).height), place, {0, -1, threads}))
        return JpegDecodeResult::Failed;
    takeDensity(d.info, orientation, out);
    const bool absoluteJfif = d.info.saw_JFIF_marker && d.info.density_unit != 0 && d.info.X_density != 0
        && d.info.Y_density != 0;
    if (!absoluteJfif)
        takeExifResolution(bytes, orientation, out);
    takeIccProfile(d, out);
    if (storedSize)
        *storedSize = stored;
    *image = std::move(out);
    return JpegDecodeResult::Ok;
}

bool EncodeJpegFromSource(const QImage& upright, const ImageFileRecord& source, QIODevice& device,
                          const JpegMarkerRewriter& rewriteChanged, JpegSaveOutcome* outcome,
                          const std::optional<QRect>& changed)
{
    if (upright.isNull())
        return false;
    QByteArray bytes;
    if (outcome)
        *outcome = JpegSaveOutcome{};
    if (keepBlocks(upright, source, rewriteChanged, changed, &bytes, outcome) != KeepResult::Written) {
        if (!encodeWholeFromSource(upright, source, rewriteChanged, &bytes))
            return false;
    }
    return device.write(bytes) == bytes.size();
}
