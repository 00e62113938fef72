// EncodeGif: a palette for the image, then giflib writes it into memory.
#include "GifWriter.h"

#include <gif_lib.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

// What the three converters below fill in: each pixel is an index into palette, and
// transparentIndex stays NO_TRANSPARENT_COLOR unless one entry stands for transparent pixels.
struct IndexedPicture
{
    std::vector<GifColorType> palette;
    std::vector<GifByteType> pixels; // width * height indices, no padding
    int transparentIndex = NO_TRANSPARENT_COLOR;
};

// giflib's output callback. UserData is the QByteArray given to EGifOpen; returning the full
// length tells giflib that nothing was lost.
int writeToByteArray(GifFileType* gif, const GifByteType* data, int length)
{
    static_cast<QByteArray*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
    return length;
}

GifColorType gifColour(QRgb c)
{
    return GifColorType{GifByteType(qRed(c)), GifByteType(qGreen(c)), GifByteType(qBlue(c))};
}

// Keeps the table's order, so the image's own indices stay valid and no colour has to be searched
// for.
bool fromPalette(const QImage& image, IndexedPicture& picture)
{
    const QVector<QRgb> table = image.colorTable();
    for (int i = 0; i < table.size(); ++i) {
        picture.palette.push_back(gifColour(table[i]));
        if (picture.transparentIndex == NO_TRANSPARENT_COLOR && qAlpha(table[i]) < 128)
            picture.transparentIndex = i;
    }
    // An image without a table gets one black entry, which also keeps the clamp below from
    // reaching -1.
    if (picture.palette.empty())
        picture.palette.push_back(GifColorType{0, 0, 0});
    // An index past the table is clamped to the last entry: with 4 colours, a byte of 9 becomes 3.
    for (int y = 0; y < image.height(); ++y) {
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x)
            picture.pixels.push_back(std::min<int>(row[x], int(picture.palette.size()) - 1));
    }
    return true;
}

// Entry i is grey level i, so the pixel bytes serve as indices unchanged: level 200 points at
// (200, 200, 200).
bool fromGrey(const QImage& grey, IndexedPicture& picture)
{
    for (int i = 0; i < 256; ++i)
        picture.palette.push_back(GifColorType{GifByteType(i), GifByteType(i), GifByteType(i)});
    for (int y = 0; y < grey.height(); ++y) {
        const uchar* row = grey.constScanLine(y);
        // Copies width bytes and not the whole scan line, which Qt may pad to a multiple of four
        // bytes.
        picture.pixels.insert(picture.pixels.end(), row, row + grey.width());
    }
    return true;
}

// Expects 32-bit ARGB pixels. A first pass gathers the distinct colours; if they fit, a second
// pass turns pixels into indices, otherwise giflib quantises the image.
bool fromColours(const QImage& argb, IndexedPicture& picture)
{
    const int width = argb.width();
    const int height = argb.height();
    const size_t count = size_t(width) * height;
    bool anyTransparent = false;
    std::unordered_map<QRgb, int> indexOf;
    bool exact = true;
    for (int y = 0; y < height && exact; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            if (qAlpha(row[x]) < 128) {
                anyTransparent = true;
                continue;
            }
            // Alpha is forced to full so that pixels differing only in alpha share an entry:
            // 0x80FF0000 and 0xFFFF0000 count as one red.
            const QRgb opaque = row[x] | 0xff000000u;
            if (indexOf.count(opaque))
                continue;
            if (indexOf.size() >= (anyTransparent ? 255u : 256u)) {
                exact = false;
                break;
            }
            // The size before insertion is the new index, so colours are numbered 0, 1, 2 in the
            // order they are met.
            indexOf.emplace(opaque, int(indexOf.size()));
        }
    }

    // A transparent pixel may turn up after 256 colours were gathered, when the limit in the loop
    // was still 256. With its own entry that would make 257, so the count is checked again.
    if (exact && !(anyTransparent && indexOf.size() > 255)) {
        picture.palette.resize(indexOf.size());
        // The map has no useful order; each colour goes to the index stored with it, which the
        // pixels refer to.
        for (const auto& entry : indexOf)
            picture.palette[size_t(entry.second)] = gifColour(entry.first);
        if (anyTransparent) {
            // At most 255 colours come before it, so this index still fits a byte.
            picture.transparentIndex = int(picture.palette.size());
            picture.palette.push_back(GifColorType{0, 0, 0});
        }
        picture.pixels.reserve(count);
        for (int y = 0; y < height; ++y) {
            const QRgb* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
            for (int x = 0; x < width; ++x)
                picture.pixels.push_back(GifByteType(qAlpha(row[x]) < 128 ? picture.transparentIndex
                                                                            : indexOf[row[x] | 0xff000000u]));
        }
        if (picture.palette.empty())
            picture.palette.push_back(GifColorType{0, 0, 0});
        return true;
    }

    // More colours than GIF can hold: median-cut quantisation, leaving one
    // entry free for transparency when the image needs it.
    std::vector<GifByteType> red(count), green(count), blue(count);
    // GifQuantizeBuffer takes each channel as a separate plane without row padding.
    for (int y = 0; y < height; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const size_t i = size_t(y) * width + x;
            red[i] = GifByteType(qRed(row[x]));
            green[i] = GifByteType(qGreen(row[x]));
            blue[i] = GifByteType(qBlue(row[x]));
        }
    }
    int colours = anyTransparent ? 255 : 256;
    // Room for the largest palette giflib can return. On input colours is the number wanted, on
    // return the number made, and the palette is cut to that below.
    picture.palette.assign(256, GifColorType{0, 0, 0});
    picture.pixels.resize(count);
    if (GifQuantizeBuffer(unsigned(width), unsigned(height), &colours, red.data(), green.data(), blue.data(),
                          picture.pixels.data(), picture.palette.data()) != GIF_OK)
        return false;
    picture.palette.resize(size_t(std::max(colours, 1)));
    if (anyTransparent) {
        picture.transparentIndex = int(picture.palette.size());
        picture.palette.push_back(GifColorType{0, 0, 0});
        for (int y = 0; y < height; ++y) {
            const QRgb* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
            for (int x = 0; x < width; ++x)
                if (qAlpha(row[x]) < 128)
                    picture.pixels[size_t(y) * width + x] = GifByteType(picture.transparentIndex);
        }
    }
    return true;
}

// Picks the converter by pixel format; formats without a case of their own go through ARGB32. A
// conversion that yields a null image counts as failure.
bool toIndexed(const QImage& image, IndexedPicture& picture)
{
    switch (image.format()) {
    case QImage::Format_Indexed8:
        return fromPalette(image, picture);
    case QImage::Format_Grayscale8:
        return fromGrey(image, picture);
    case QImage::Format_Grayscale16: {
        const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
        return !grey.isNull() && fromGrey(grey, picture);
    }
    default: {
        const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
        return !argb.isNull() && fromColours(argb, picture);
    }
    }
}

} // namespace

bool EncodeGif(const QImage& image, QByteArray* out)
{
    // GIF stores width and height in 16 bits, hence 65535.
    if (image.isNull() || !out || image.width() > 65535 || image.height() > 65535)
        return false;
    IndexedPicture picture;
    if (!toIndexed(image, picture))
        return false;

    // giflib wants a colour map of a power of two entries.
    const int bits = std::max(1, GifBitSize(int(picture.palette.size())));
    // Five colours need 3 bits, so the palette grows to 8 entries; no pixel refers to the black
    // ones added.
    picture.palette.resize(size_t(1) << bits, GifColorType{0, 0, 0});
    // giflib copies the entries into a map that this function owns and has to free on the later
    // ways out, failed or not.
    ColorMapObject* map = GifMakeMapObject(int(picture.palette.size()), picture.palette.data());
    if (!map)
        return false;

    QByteArray bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(&bytes, writeToByteArray, &error);
    if (!gif) {
        GifFreeMapObject(map);
        return false;
    }
    // The graphics control extension that carries transparency belongs to GIF89a. The version must
    // be set before the screen descriptor, since the file header is written with it.
    if (picture.transparentIndex != NO_TRANSPARENT_COLOR)
        EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, image.width(), image.height(), bits, 0, map) == GIF_OK;
    // A graphics control block applies to the image that follows, so it has to be written before
    // the image descriptor.
    if (ok && picture.transparentIndex != NO_TRANSPARENT_COLOR) {
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, picture.transparentIndex};
        GifByteType extension[4];
        const size_t length = EGifGCBToExtension(&gcb, extension);
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(length), extension) == GIF_OK;
    }
    // No local colour map is passed, so the pixels use the one from the screen descriptor.
    ok = ok && EGifPutImageDesc(gif, 0, 0, image.width(), image.height(), false, nullptr) == GIF_OK;
    for (int y = 0; ok && y < image.height(); ++y)
        ok = EGifPutLine(gif, picture.pixels.data() + size_t(y) * image.width(), image.width()) == GIF_OK;
    // Called even after a failed step, because it also frees gif. It writes the trailer that ends
    // the file, so its failure counts as a failed encoding.
    if (EGifCloseFile(gif, &error) != GIF_OK)
        ok = false;
    GifFreeMapObject(map);
    // The bytes have gone to a local array so far, which is why a failure leaves *out as it was.
    if (!ok)
        return false;
    *out = std::move(bytes);
    return true;
}
