// JpegFixtures: libjpeg in the tests, with a longjmp error trap.
#include "JpegFixtures.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <QFile>
#include <QPoint>

#include "CBitmap.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

namespace {

// The manager has to stay the first member: fatal() receives only the pointer in info->err and
// casts it back to the whole Trap to reach jump.
struct Trap
{
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, so this leaves through longjmp; the value 1 makes
// the matching setjmp return nonzero and take its cleanup branch.
[[noreturn]] void fatal(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<Trap*>(info->err)->jump, 1);
}
void quiet(j_common_ptr, int) {}

// Fatal errors jump back to the caller's setjmp; warnings stay silent.
void trapErrors(jpeg_decompress_struct& d, Trap& trap)
{
    // jpeg_std_error fills in every handler and returns the manager's address, so the two
    // overrides must follow it. This runs before jpeg_create_decompress, which can already raise
    // an error itself.
    d.err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = fatal;
    trap.manager.emit_message = quiet;
}

// Needs the caller's setjmp in place. The source manager keeps a pointer into bytes and copies
// nothing, so bytes must outlive the decoding.
void readFrom(jpeg_decompress_struct& d, const QByteArray& bytes)
{
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.constData()), (unsigned long)(bytes.size()));
}

// rows and cmykPixels belong to the caller, so a longjmp out of libjpeg skips neither destructor.
// On success the caller also owns *buffer, which libjpeg allocates with malloc.
bool compress(const QImage& picture, const JpegFixtureOptions& o, unsigned char** buffer, unsigned long* size,
              std::vector<JSAMPROW>& rows, std::vector<unsigned char>& cmykPixels)
{
    // Zeroed, so that destroying it after an early failure finds no memory manager to release.
    jpeg_compress_struct c{};
    Trap trap{};
    c.err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = fatal;
    if (setjmp(trap.jump)) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, buffer, size);
    c.image_width = JDIMENSION(picture.width());
    c.image_height = JDIMENSION(picture.height());
    // Grey wins when both grey and cmyk are set. An RGB32 pixel lies in little-endian memory as
    // blue, green, red, filler, which is what JCS_EXT_BGRX reads, so colour scan lines need no
    // repacking.
    if (o.grey) {
        c.input_components = 1;
        c.in_color_space = JCS_GRAYSCALE;
    } else if (o.cmyk) {
        c.input_components = 4;
        c.in_color_space = JCS_CMYK;
    } else {
        c.input_components = 4;
        c.in_color_space = JCS_EXT_BGRX;
    }
    // The defaults are derived from in_color_space and overwrite the other parameters, so this
    // comes after the colour space and before every setting below.
    jpeg_set_defaults(&c);
    // This replaces the default YCbCr and resets the component table to 1 x 1 sampling, so it has
    // to precede the sampling factors.
    if (o.rgbModel)
        jpeg_set_colorspace(&c, JCS_RGB);
    jpeg_set_quality(&c, o.quality, TRUE);
    // Only the first component changes; the others keep 1 x 1. With 2 x 2 in YCbCr an MCU covers
    // 16 x 16 pixels and holds four Y blocks, one Cb and one Cr. A grey file ignores both sampling
    // options.
    if (!o.grey) {
        c.comp_info[0].h_samp_factor = o.hSampling;
        c.comp_info[0].v_samp_factor = o.vSampling;
    }
    // JFIF covers only grey and YCbCr, so the header is left out for the other two models even
    // when jfif is set.
    c.write_JFIF_header = o.jfif && !o.rgbModel && !o.cmyk ? TRUE : FALSE;
    c.restart_interval = unsigned(o.restartInterval);
    c.arith_code = o.arithmetic ? TRUE : FALSE;
    // The scan script is built from the component count and colour space, so both must be final
    // here.
    if (o.progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    // Markers are accepted only between jpeg_start_compress and the first scan line. A payload
    // above 65533 bytes does not fit the 16-bit length field and ends in the error branch.
    for (const JpegSegment& s : o.segments)
        jpeg_write_marker(&c, s.marker, reinterpret_cast<const JOCTET*>(s.payload.constData()), unsigned(s.payload.size()));
    if (o.cmyk) {
        // Adobe's CMYK is stored inverted: 255 means no ink.
        cmykPixels.resize(size_t(picture.width()) * picture.height() * 4);
        // Inverted ink equals the RGB value, so the channels are copied as they are. Pure red
        // (255, 0, 0) becomes 255, 0, 0, 255: no cyan, full magenta and yellow, no black. The
        // buffer was sized once beforehand, so the row pointers taken here stay valid.
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                const QRgb p = picture.pixel(x, y);
                unsigned char* q = cmykPixels.data() + (size_t(y) * picture.width() + x) * 4;
                q[0] = uchar(qRed(p));
                q[1] = uchar(qGreen(p));
                q[2] = uchar(qBlue(p));
                q[3] = 255;
            }
            rows[size_t(y)] = cmykPixels.data() + size_t(y) * picture.width() * 4;
        }
    } else {
        // The rows point straight into the image. The cast only satisfies JSAMPROW, since the
        // compressor reads its input and does not write it.
        for (int y = 0; y < picture.height(); ++y)
            rows[size_t(y)] = const_cast<uchar*>(picture.constScanLine(y));
    }
    // The memory destination grows on demand and never suspends, so one call takes all the rows.
    jpeg_write_scanlines(&c, rows.data(), JDIMENSION(picture.height()));
    // Runs the passes still due, as for a progressive file, and stores the final address and
    // length in *buffer and *size.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

// Reads the bytes twice, because walking the scans and fetching the coefficients are separate
// decoder modes. Lists in out are appended to, so it must come in fresh; after a failure it may be
// partly filled.
bool readContents(const QByteArray& bytes, JpegContents& out)
{
    jpeg_decompress_struct d{};
    Trap trap{};
    trapErrors(d, trap);
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    readFrom(d, bytes);
    // Saving must be requested before jpeg_read_header, which otherwise skips these segments. The
    // limit 0xFFFF exceeds the largest possible payload, so nothing is cut short.
    for (int m = 0; m < 16; ++m)
        jpeg_save_markers(&d, JPEG_APP0 + m, 0xFFFF);
    jpeg_save_markers(&d, JPEG_COM, 0xFFFF);
    // TRUE demands an image: a stream holding only tables is an error and gives false.
    jpeg_read_header(&d, TRUE);
    out.width = int(d.image_width);
    out.height = int(d.image_height);
    out.colorSpace = int(d.jpeg_color_space);
    out.progressive = d.progressive_mode != 0;
    out.arithmetic = d.arith_code != 0;
    out.restartInterval = int(d.restart_interval);
    out.maxH = d.max_h_samp_factor;
    out.maxV = d.max_v_samp_factor;
    // These are the tables defined before the first scan, with their 64 entries in natural order,
    // not zigzag. An unused slot still gets an empty entry so that later indexes stay right.
    for (int n = 0; n < NUM_QUANT_TBLS; ++n) {
        std::vector<unsigned short> table;
        if (d.quant_tbl_ptrs[n])
            table.assign(d.quant_tbl_ptrs[n]->quantval, d.quant_tbl_ptrs[n]->quantval + DCTSIZE2);
        out.quantTables.push_back(table);
    }
    // The payloads are copied, since the marker list lives in d's memory and goes with it.
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
        out.segments.push_back({m->marker, QByteArray(reinterpret_cast<const char*>(m->data), int(m->data_length))});

    // The scans, as the decoder meets them.
    d.buffered_image = TRUE;
    // Buffered-image mode must be on before this call; otherwise it would read a multi-scan file
    // to its end by itself and leave the loop no scan starts to see.
    jpeg_start_decompress(&d);
    for (;;) {
        const int r = jpeg_consume_input(&d);
        // At the end of the data the memory source supplies an EOI of its own, so truncated bytes
        // end the loop too.
        if (r == JPEG_REACHED_EOI || r == JPEG_SUSPENDED)
            break;
        if (r == JPEG_REACHED_SOS) {
            // At a scan start these fields describe the scan about to be read. Ss 1, Se 5, Ah 0,
            // Al 2, for example, means coefficients 1 to 5 without their two lowest bits, which
            // later scans refine.
            JpegScan scan;
            for (int i = 0; i < d.comps_in_scan; ++i)
                scan.components.push_back(d.cur_comp_info[i]->component_index);
            scan.Ss = d.Ss;
            scan.Se = d.Se;
            scan.Ah = d.Ah;
            scan.Al = d.Al;
            out.scans.push_back(scan);
        }
    }
    jpeg_abort_decompress(&d);
    jpeg_destroy_decompress(&d);

    // The coefficients, read a second time through the coefficient interface.
    jpeg_decompress_struct e{};
    // A trap of its own: d is destroyed by now, and errors of e must land in the branch that
    // destroys e.
    Trap trap2{};
    trapErrors(e, trap2);
    if (setjmp(trap2.jump)) {
        jpeg_destroy_decompress(&e);
        return false;
    }
    readFrom(e, bytes);
    jpeg_read_header(&e, TRUE);
    // Only the entropy coding is undone, so these are the quantized values exactly as stored. The
    // arrays belong to e.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&e);
    for (int c = 0; c < e.num_components; ++c) {
        const jpeg_component_info& comp = e.comp_info[c];
        JpegComponentBlocks blocks;
        blocks.h = comp.h_samp_factor;
        blocks.v = comp.v_samp_factor;
        blocks.quantTable = comp.quant_tbl_no;
        blocks.widthInBlocks = int(comp.width_in_blocks);
        blocks.heightInBlocks = int(comp.height_in_blocks);
        // The block counts leave out the padding that fills up the last MCU. A picture 20 pixels
        // wide with 2 x 2 sampling has 3 Y blocks per row, but 2 for each chroma component.
        blocks.coefficients.resize(size_t(blocks.widthInBlocks) * blocks.heightInBlocks * 64);
        for (int by = 0; by < blocks.heightInBlocks; ++by) {
            // Fetches one block row for reading only (FALSE). The memory manager may reuse the row
            // on the next access, hence the copy.
            JBLOCKARRAY row = (*e.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&e), arrays[c],
                                                          JDIMENSION(by), 1, FALSE);
            for (int bx = 0; bx < blocks.widthInBlocks; ++bx)
                std::memcpy(blocks.coefficients.data() + (size_t(by) * blocks.widthInBlocks + bx) * 64, row[0][bx],
                            sizeof(JBLOCK));
        }
        out.components.push_back(std::move(blocks));
    }
    jpeg_finish_decompress(&e);
    jpeg_destroy_decompress(&e);
    return true;
}

bool decodePlainly(const QByteArray& bytes, QImage& image)
{
    jpeg_decompress_struct d{};
    Trap trap{};
    trapErrors(d, trap);
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    readFrom(d, bytes);
    jpeg_read_header(&d, TRUE);
    const bool grey = d.jpeg_color_space == JCS_GRAYSCALE;
    // Has to be set between reading the header and starting. libjpeg has no conversion from CMYK
    // to BGRX, so a CMYK file ends in the error branch.
    d.out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGRX;
    jpeg_start_decompress(&d);
    image = QImage(int(d.output_width), int(d.output_height), grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    while (d.output_scanline < d.output_height) {
        // output_scanline is advanced by jpeg_read_scanlines, which makes it both row index and
        // loop counter.
        JSAMPROW row = image.scanLine(int(d.output_scanline));
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

// A scan of one component is not interleaved: its MCU is a single 8 x 8 block whatever the
// sampling factors say. Both MCU functions below depend on this.
bool singleComponent(const JpegContents& f)
{
    return f.components.size() == 1;
}

} // namespace

QByteArray MakeJpeg(const QImage& picture, const JpegFixtureOptions& options)
{
    const QImage source = picture.convertToFormat(options.grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // compress() stores one pointer per scan line by index, so the vector needs its full height up
    // front.
    std::vector<JSAMPROW> rows(size_t(source.height()));
    std::vector<unsigned char> cmyk;
    const bool ok = compress(source, options, &buffer, &size, rows, cmyk);
    QByteArray bytes = ok ? QByteArray(reinterpret_cast<const char*>(buffer), int(size)) : QByteArray();
    // Pairs with libjpeg's malloc; QByteArray has made its own copy by then.
    std::free(buffer);
    return bytes;
}

JpegContents ReadJpegContents(const QByteArray& bytes)
{
    JpegContents contents;
    contents.ok = readContents(bytes, contents);
    return contents;
}

// Gives a null image on failure, even if some rows had already been decoded.
QImage DecodeJpegPlainly(const QByteArray& bytes)
{
    QImage image;
    if (!decodePlainly(bytes, image))
        return {};
    return image;
}

// Compares only the components and blocks both files have, and takes the sampling from a, so a and
// b should share one layout.
std::vector<QPoint> DifferingMcus(const JpegContents& a, const JpegContents& b)
{
    std::set<std::pair<int, int>> mcus;
    for (size_t c = 0; c < a.components.size() && c < b.components.size(); ++c) {
        const JpegComponentBlocks& x = a.components[c];
        const JpegComponentBlocks& y = b.components[c];
        const int h = singleComponent(a) ? 1 : x.h;
        const int v = singleComponent(a) ? 1 : x.v;
        for (int by = 0; by < std::min(x.heightInBlocks, y.heightInBlocks); ++by)
            for (int bx = 0; bx < std::min(x.widthInBlocks, y.widthInBlocks); ++bx)
                if (std::memcmp(x.Block(bx, by), y.Block(bx, by), 64 * sizeof(short)) != 0)
                    mcus.insert({by / v, bx / h});
    }
    // The set is keyed by row, then column, so the points come out in the same order as from
    // McusOfRect and the two lists can be compared directly.
    std::vector<QPoint> out;
    for (const auto& m : mcus)
        out.emplace_back(m.second, m.first);
    return out;
}

std::vector<QPoint> McusOfRect(const JpegContents& file, const QRect& rect)
{
    const int w = singleComponent(file) ? 8 : 8 * file.maxH;
    const int h = singleComponent(file) ? 8 : 8 * file.maxV;
    std::vector<QPoint> out;
    // QRect's right() and bottom() are inclusive, hence <=. With MCUs 16 pixels wide, a rectangle
    // at x 10 of width 10 ends at 19 and touches columns 0 and 1.
    for (int my = rect.top() / h; my <= rect.bottom() / h; ++my)
        for (int mx = rect.left() / w; mx <= rect.right() / w; ++mx)
            out.emplace_back(mx, my);
    std::sort(out.begin(), out.end(), [](const QPoint& p, const QPoint& q) {
        return p.y() != q.y() ? p.y() < q.y() : p.x() < q.x();
    });
    return out;
}

QByteArray ExifWithOrientation(int orientation)
{
    // The explicit length keeps the two zero bytes, at which a plain C string would end.
    QByteArray exif("Exif\0\0", 6);
    // Offsets count from the first 'I', not from "Exif". The value is a little-endian SHORT, so
    // its low byte comes first in the four-byte field; only the low byte of orientation is stored.
    const unsigned char tiff[] = {
        'I', 'I', 42, 0, 8, 0, 0, 0,               // header, IFD0 at 8
        1, 0,                                      // one entry
        0x12, 0x01, 3, 0, 1, 0, 0, 0,              // 274 Orientation, SHORT, count 1
        uchar(orientation), 0, 0, 0,               // its value
        0, 0, 0, 0,                                // no next IFD
    };
    exif.append(reinterpret_cast<const char*>(tiff), sizeof(tiff));
    return exif;
}

QImage FixturePicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // A noise of 0 to 22 computed from the position alone, so each run gives the same
            // picture. Unsigned arithmetic lets the products wrap without undefined behaviour.
            const int noise = int(((unsigned(x) * 73856093u) ^ (unsigned(y) * 19349663u)) % 23u);
            // max(1, ...) avoids dividing by zero for a picture one pixel wide or high. The mask
            // keeps blue in range below zero as well: -22 becomes 234, where % would stay
            // negative.
            image.setPixel(x, y, qRgb((x * 255 / std::max(1, width - 1) + noise) % 256,
                                      (y * 200 / std::max(1, height - 1) + 2 * noise) % 256,
                                      (128 + (x - y) / 2 + noise) & 255));
        }
    }
    return image;
}

void PaintBitmap(CBitmap& bitmap, const QRect& rect, QRgb colour)
{
    BitmapData data;
    // ASSERT_EQ returns from the function on failure, which gtest permits only in a void function.
    ASSERT_EQ(bitmap.LockBits(rect, ImageLockModeWrite, PixelFormat24bppRGB, &data), Status::Ok);
    for (int y = 0; y < rect.height(); ++y) {
        // Scan0 is the rectangle's top left pixel, so x and y count from there. Rows lie Stride
        // bytes apart, and each pixel is stored blue, green, red.
        uchar* row = static_cast<uchar*>(data.Scan0) + y * data.Stride;
        for (int x = 0; x < rect.width(); ++x) {
            row[3 * x] = uchar(qBlue(colour));
            row[3 * x + 1] = uchar(qGreen(colour));
            row[3 * x + 2] = uchar(qRed(colour));
        }
    }
    ASSERT_EQ(bitmap.UnlockBits(&data), Status::Ok);
}

// An unreadable file and an empty one both give an empty array.
QByteArray ReadFileBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Opening with WriteOnly truncates an existing file; a short or failed write gives false.
bool WriteFileBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
