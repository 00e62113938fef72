// The strip-parallel PNG writer and the libdeflate PNG reader against Qt's
// own PNG writer and reader.
#include <random>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include "MetadataFiles.h"
#include "PngCodec.h"

namespace {

// Smooth colours with noise: large enough for many strips, with the detail
// of a photo so every filter gets chosen somewhere.
QImage photoLike(int width, int height, unsigned seed = 7)
{
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failure
    // comes back with the same picture on every run.
    std::mt19937 random(seed);
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Noise runs from -4 to 4. Red adds it and green subtracts it, so the channels do not
            // move together; qBound keeps sums at the edges from leaving 0 to 255.
            const int noise = int(random() % 9) - 4;
            row[x] = qRgba(qBound(0, x * 255 / width + noise, 255), qBound(0, y * 255 / height - noise, 255),
                           qBound(0, (x ^ y) % 256 / 2 + 60 + noise, 255), (x * 7 + y) % 256);
        }
    }
    return image;
}

// Palette and 16-bit pictures are filled by hand, because converting an 8-bit picture would not
// give the chosen alpha values or independent low bytes. For the 16-bit kinds the source gives
// only its size. Whatever is built here carries none of the source's text or colour space.
QImage asFormat(const QImage& image, QImage::Format format)
{
    if (format == QImage::Format_Indexed8) {
        // A palette with transparent entries: 200 colours of varied alpha.
        QImage indexed(image.size(), QImage::Format_Indexed8);
        // Entries 0 to 19 are fully transparent. Above that alpha climbs in steps of 5 and wraps:
        // entry 51 has 255, entry 52 has 260 % 256 = 4.
        QVector<QRgb> table;
        for (int i = 0; i < 200; ++i)
            table << qRgba(i, 255 - i, (i * 37) % 256, i < 20 ? 0 : (i * 5) % 256);
        indexed.setColorTable(table);
        // Scaling red by 199 / 255 keeps each index inside the 200-entry table: red 255 gives 199,
        // the last entry.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                indexed.scanLine(y)[x] = uchar(qRed(image.pixel(x, y)) * 199 / 255);
        return indexed;
    }
    if (format == QImage::Format_Grayscale16) {
        QImage grey(image.size(), format);
        // The cast wraps modulo 65536, so dark and bright levels sit side by side: at y = 0, x =
        // 67 gives 65459 and x = 68 gives 66436 - 65536 = 900.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                reinterpret_cast<quint16*>(grey.scanLine(y))[x] = quint16(x * 977 + y * 131 + (x * y) % 17);
        return grey;
    }
    if (format == QImage::Format_RGBA64 || format == QImage::Format_RGBX64) {
        QImage deep(image.size(), format);
        // RGBX64 still stores an alpha word, which Qt expects to be opaque, hence the fixed 65535
        // for that format.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                reinterpret_cast<QRgba64*>(deep.scanLine(y))[x] = QRgba64::fromRgba64(
                    quint16(x * 311 + y), quint16(y * 257 + x % 13), quint16((x ^ y) * 97),
                    format == QImage::Format_RGBX64 ? 65535 : quint16(x * 1021 + y * 3));
        return deep;
    }
    return image.convertToFormat(format);
}

QByteArray qtPng(const QImage& image)
{
    return MetadataFiles::Encode(image, "PNG");
}

// A failed encode is recorded with EXPECT, as gtest's ASSERT cannot be used in a function that
// returns a value. The caller then goes on with whatever bytes were written.
QByteArray ourPng(const QImage& image, const PngExtras& extras = PngExtras())
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(EncodePng(image, buffer, extras));
    return bytes;
}

// QBuffer takes a non-const array, but it is opened for reading only, so the caller's bytes stay
// as they are. The transform is off so that the pixels compare as stored.
QImage qtRead(const QByteArray& png)
{
    QBuffer buffer(const_cast<QByteArray*>(&png));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    reader.setAutoTransform(false);
    return reader.read();
}

// Every chunk but the pixel data, as type and data.
std::vector<std::pair<QByteArray, QByteArray>> chunksBesidesPixels(const QByteArray& png)
{
    // Chunks stay in file order with repeats kept, so comparing two of these lists also compares
    // the order. The CRCs are not part of it.
    std::vector<std::pair<QByteArray, QByteArray>> chunks;
    qsizetype at = 8;
    // A chunk takes 12 bytes besides its data: 4 of length, 4 of type and 4 of CRC. An empty IEND
    // therefore still fits, and the first chunk follows the 8-byte signature.
    while (at + 12 <= png.size()) {
        // Each byte goes through quint8 first, since a plain char of 0x80 or more may be negative
        // and would spoil the other bits of the length.
        const quint32 length = quint32(quint8(png[at])) << 24 | quint32(quint8(png[at + 1])) << 16
            | quint32(quint8(png[at + 2])) << 8 | quint8(png[at + 3]);
        const QByteArray type = png.mid(at + 4, 4);
        if (type != "IDAT")
            chunks.emplace_back(type, png.mid(at + 8, length));
        at += 12 + length;
    }
    return chunks;
}

void expectSameImage(const QImage& a, const QImage& b, const std::string& what)
{
    // Two null images compare equal, so two failed reads would pass without these checks. ASSERT
    // leaves only this helper; the calling test carries on.
    ASSERT_FALSE(a.isNull()) << what;
    ASSERT_FALSE(b.isNull()) << what;
    EXPECT_EQ(a.format(), b.format()) << what;
    EXPECT_EQ(a.size(), b.size()) << what;
    EXPECT_TRUE(a == b) << what << ": pixels or colour table differ";
    EXPECT_EQ(a.colorSpace(), b.colorSpace()) << what;
    // QImage's == does not look at resolution or text, so they need checks of their own.
    EXPECT_EQ(a.dotsPerMeterX(), b.dotsPerMeterX()) << what;
    EXPECT_EQ(a.textKeys(), b.textKeys()) << what;
    for (const QString& key : a.textKeys())
        EXPECT_EQ(a.text(key), b.text(key)) << what;
}

struct FormatCase
{
    // Labels failure messages and, once cleaned of punctuation, names the test instance, so the
    // cleaned names must stay distinct.
    const char* name;
    QImage::Format format;
};

const FormatCase kFormats[] = {
    {"rgb32", QImage::Format_RGB32},         {"argb32", QImage::Format_ARGB32},
    {"premultiplied", QImage::Format_ARGB32_Premultiplied},
    {"bgr888", QImage::Format_BGR888},       {"rgb888", QImage::Format_RGB888},
    {"grey8", QImage::Format_Grayscale8},    {"grey16", QImage::Format_Grayscale16},
    {"palette+tRNS", QImage::Format_Indexed8}, {"rgbx64", QImage::Format_RGBX64},
    {"rgba64", QImage::Format_RGBA64},       {"rgb16", QImage::Format_RGB16},
};

} // namespace

class PngFormats : public ::testing::TestWithParam<FormatCase>
{
};

// The file holds what Qt's file holds: the same chunks besides the pixels,
// and pixels that read back the same; several strips, odd sizes.
TEST_P(PngFormats, WritesWhatQtWrites)
{
    for (const QSize size : {QSize(1, 1), QSize(3, 700), QSize(1203, 801)}) {
        QImage image = asFormat(photoLike(size.width(), size.height()), GetParam().format);
        // Text and colour space are set after asFormat, which builds some pictures anew and would
        // drop them.
        image.setText("Title", "strips");
        image.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
        const std::string what = std::string(GetParam().name) + " " + std::to_string(size.width()) + "x"
            + std::to_string(size.height());
        const QByteArray ours = ourPng(image);
        const QByteArray theirs = qtPng(image);
        // IDAT is left out because two encoders may compress and split the same pixels
        // differently. The pixels are compared below through one reader, so a difference there
        // comes from the writers.
        EXPECT_EQ(chunksBesidesPixels(ours), chunksBesidesPixels(theirs)) << what;
        expectSameImage(qtRead(ours), qtRead(theirs), what);
    }
}

// Our reader gives what Qt's reader gives, for files written by Qt and by us.
TEST_P(PngFormats, ReadsWhatQtReads)
{
    QImage image = asFormat(photoLike(517, 389), GetParam().format);
    image.setText("Comment", QString::fromUtf8("grüße"));
    image.setDotsPerMeterX(3000);
    image.setDotsPerMeterY(2000);
    for (const QByteArray& file : {qtPng(image), ourPng(image)}) {
        QImage decoded;
        // DecodePng returns false for a file it leaves to Qt. For these formats that counts as a
        // failure.
        ASSERT_TRUE(DecodePng(file, &decoded)) << GetParam().name;
        expectSameImage(decoded, qtRead(file), GetParam().name);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PngFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) {
                             // Test names should hold only letters, digits and underscores, so
                             // "palette+tRNS" becomes "palette_tRNS".
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

namespace {

// A PNG made here row by row, for the kinds Qt's writer never makes.
QByteArray handMadePng(int width, int height, int bitDepth, int colourType, const QByteArray& rows,
                       const std::vector<std::pair<QByteArray, QByteArray>>& chunks = {})
{
    QByteArray png("\x89PNG\r\n\x1A\n", 8);
    auto add = [&png](const QByteArray& type, const QByteArray& data) {
        png += MetadataFiles::PngChunkBytes(type, data);
    };
    // IHDR's 13 bytes are width and height, big-endian, then bit depth, colour type and three
    // zeros for compression, filter method and no interlacing.
    QByteArray header;
    for (quint32 v : {quint32(width), quint32(height)})
        header.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    header.append(char(bitDepth)).append(char(colourType)).append(3, '\0');
    add("IHDR", header);
    // The extra chunks go between IHDR and IDAT, as PNG wants tRNS and gAMA before the pixel data.
    for (const auto& chunk : chunks)
        add(chunk.first, chunk.second);
    // qCompress puts a 4-byte length before the zlib stream; IDAT holds the stream alone.
    add("IDAT", qCompress(rows).mid(4));
    add("IEND", QByteArray());
    return png;
}

// Rows with every filter type in turn, over varied bytes.
QByteArray filteredRows(int height, int rowBytes)
{
    QByteArray rows;
    std::mt19937 random(3);
    for (int y = 0; y < height; ++y) {
        // Filter types 0 to 4 take turns. Random bytes are valid after any of them because PNG's
        // filters work modulo 256.
        rows.append(char(y % 5));
        for (int i = 0; i < rowBytes; ++i)
            rows.append(char(random() % 256));
    }
    return rows;
}

} // namespace

TEST(PngRead, KindsQtDoesNotWriteReadAsQtReadsThem)
{
    const struct {
        const char* name;
        int bitDepth;
        int colourType;
        // Channels times bytes per sample, used only to size the rows: 16-bit RGBA has 4 x 2 = 8.
        // It must agree with bitDepth and colourType.
        int bytesPerPixel;
        // A tRNS colour stores two bytes per sample even at 8 bits, so "\x01\x10" means 272, a
        // level no 8-bit pixel can have.
        std::vector<std::pair<QByteArray, QByteArray>> chunks;
        // Permits a refusal but does not demand one: if DecodePng accepts the file, its picture
        // must still match Qt's.
        bool mayBeLeftToQt;
    } cases[] = {
        {"grey+alpha", 8, 4, 2, {}, false},
        {"rgb with a tRNS colour", 8, 2, 3, {{"tRNS", QByteArray("\0\x10\0\x20\0\x30", 6)}}, false},
        {"rgb with a tRNS colour out of range", 8, 2, 3, {{"tRNS", QByteArray("\x01\x10\0\x20\0\x30", 6)}}, true},
        {"grey with gamma", 8, 0, 1, {{"gAMA", QByteArray("\0\0\xB1\x8F", 4)}}, false},
        {"rgb16", 16, 2, 6, {}, false},
        {"rgba16", 16, 6, 8, {}, false},
        {"grey16 with text", 16, 0, 2, {{"tEXt", QByteArray("Author\0me", 9)}}, false},
        {"grey with a tRNS level", 8, 0, 1, {{"tRNS", QByteArray("\0\x40", 2)}}, true},
    };
    for (const auto& c : cases) {
        const int width = 37;
        QByteArray rows = filteredRows(23, width * c.bytesPerPixel);
        if (c.colourType == 2 && c.bitDepth == 8) {
            // Some pixels of the tRNS colour.
            for (int y = 0; y < 23; y += 3) {
                // A row is 1 + 37 x 3 = 112 bytes, so for y = 3 this is byte 337, just past the
                // filter byte. Random pixels would hardly ever hit the tRNS colour by themselves.
                char* pixel = rows.data() + y * (1 + width * 3) + 1;
                pixel[-1] = 0; // no filter: the bytes are the colour
                pixel[0] = 0x10;
                pixel[1] = 0x20;
                pixel[2] = 0x30;
            }
        }
        const QByteArray png = handMadePng(width, 23, c.bitDepth, c.colourType, rows, c.chunks);
        const QImage theirs = qtRead(png);
        QImage ours;
        if (!DecodePng(png, &ours)) {
            EXPECT_TRUE(c.mayBeLeftToQt) << c.name;
            continue;
        }
        expectSameImage(ours, theirs, c.name);
    }
}

TEST(PngRead, DamagedOrUnusualFilesAreLeftToQt)
{
    const QByteArray good = qtPng(photoLike(50, 40).convertToFormat(QImage::Format_RGB32));
    QImage image;
    // Shows that the undamaged file is accepted, so that refusing its damaged copies below means
    // something.
    ASSERT_TRUE(DecodePng(good, &image));
    QByteArray badCrc = good;
    badCrc[40] = char(badCrc[40] ^ 0x55); // inside the pixel data
    // Byte 28 is IHDR's interlace field: 8 of signature, 8 of length and type, then 12 into the
    // data.
    const QByteArray interlaced = handMadePng(4, 4, 8, 0, QByteArray(4 * 5, '\0')).replace(28, 1, "\x01");
    // PNG defines filter types 0 to 4 only; this row claims 7.
    const QByteArray oddFilter = handMadePng(4, 1, 8, 0, QByteArray("\x07\0\0\0\0", 5));
    // Four rows of 1 + 4 bytes need 20 bytes, and the stream unpacks to 9.
    const QByteArray shortData = handMadePng(4, 4, 8, 0, QByteArray(9, '\0'));
    for (const QByteArray& file : {badCrc, good.left(good.size() - 20), interlaced, oddFilter, shortData,
                                   QByteArray("not a png")}) {
        QImage decoded;
        EXPECT_FALSE(DecodePng(file, &decoded));
    }
}

// libdeflate per strip must not make the file larger than zlib's default
// level does in one stream, which is what Qt's writer uses.
TEST(PngWrite, NoLargerThanZlibDefaultLevel)
{
    std::vector<std::pair<std::string, QImage>> images = {
        {"noisy gradient", photoLike(1600, 1200).convertToFormat(QImage::Format_RGB32)},
        {"noisy gradient with alpha", photoLike(900, 700)},
    };
    const QDir photos(VELMORA_PHOTOS_DIR);
    for (const char* name : {"ladybird.png", "dune.png", "cat.png", "grass.png"}) {
        const QImage photo(photos.filePath(name));
        // A photograph that is absent loads as a null image and is skipped, so the test also runs
        // without the folder.
        if (!photo.isNull())
            images.emplace_back(name, photo);
    }
    // 2 is the number of synthetic pictures listed above and has to change with that list.
    if (images.size() == 2)
        std::cout << "no photographs at " << VELMORA_PHOTOS_DIR << ": synthetic pictures only\n";
    for (const auto& [name, image] : images) {
        const QByteArray ours = ourPng(image);
        const QByteArray theirs = qtPng(image);
        EXPECT_LE(ours.size(), theirs.size()) << name;
        expectSameImage(qtRead(ours), qtRead(theirs), name);
    }
}

TEST(PngWrite, ExtrasReplaceTextAndResolution)
{
    QImage image = photoLike(64, 48).convertToFormat(QImage::Format_RGB32);
    image.setText("Stale", "from the image");
    PngExtras extras;
    extras.ReplaceText = true;
    // The explicit length carries the text past the null after the keyword: 4 + 1 + 9 = 14 bytes.
    extras.Chunks.push_back({"tEXt", QByteArray("Kept\0as stored", 14)});
    // The two nulls end the keyword and give compression method 0; the zlib stream follows without
    // qCompress's length.
    extras.Chunks.push_back({"zTXt", QByteArray("Packed\0\0", 8) + qCompress(QByteArray("squeezed")).mid(4)});
    extras.Resolution.Valid = true;
    extras.Resolution.PixelsPerUnitX = 7;
    extras.Resolution.PixelsPerUnitY = 9;
    // Unit 0 in pHYs means no unit, so 7 and 9 state only an aspect ratio.
    extras.Resolution.Unit = 0;
    const QByteArray png = ourPng(image, extras);
    const QImage back = qtRead(png);
    EXPECT_EQ(back.text("Kept"), "as stored");
    EXPECT_EQ(back.text("Packed"), "squeezed");
    EXPECT_TRUE(back.text("Stale").isEmpty());
    // Without this flag a file lacking pHYs would pass, as the loop would have nothing to check.
    bool sawResolution = false;
    for (const auto& chunk : chunksBesidesPixels(png)) {
        if (chunk.first == "pHYs") {
            EXPECT_EQ(chunk.second, QByteArray("\0\0\0\x07\0\0\0\x09\0", 9));
            sawResolution = true;
        }
    }
    EXPECT_TRUE(sawResolution);
    EXPECT_TRUE(back == image);
}
