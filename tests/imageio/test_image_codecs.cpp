// The encoder list, FindEncoderByExtension and saving through every encoder.
#include <cmath>
#include <optional>
#include <string>

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include "ImageCodecs.h"
#include "RunAsNobody.h"

namespace {

// Entries are compared position by position, so a reordered list fails even when it holds the same
// five encoders. The index numbers in the next test rest on this order: 0 for bmp, 1 for jpeg, 2
// for gif, 3 for tiff, 4 for png.
TEST(EncoderList, FixedOrderAndTexts)
{
    const struct
    {
        const char* clsid;
        const char* description;
        const char* extensions;
        const char* mime;
    } expected[] = {
        {"bmp", "BMP", "*.BMP;*.DIB;*.RLE", "image/bmp"},
        {"jpeg", "JPEG", "*.JPG;*.JPEG;*.JPE;*.JFIF", "image/jpeg"},
        {"gif", "GIF", "*.GIF", "image/gif"},
        {"tiff", "TIFF", "*.TIF;*.TIFF", "image/tiff"},
        {"png", "PNG", "*.PNG", "image/png"},
    };
    const std::vector<ImageCodecInfo>& encoders = GetImageEncoders();
    // This must stop the test on a mismatch, because the loop below runs to encoders.size() and
    // would read past the end of expected if the list were longer.
    ASSERT_EQ(encoders.size(), std::size(expected));
    for (size_t i = 0; i < encoders.size(); ++i) {
        EXPECT_EQ(encoders[i].Clsid, QByteArray(expected[i].clsid));
        EXPECT_EQ(encoders[i].FormatDescription, QString(expected[i].description));
        EXPECT_EQ(encoders[i].FilenameExtension, QString(expected[i].extensions));
        EXPECT_EQ(encoders[i].MimeType, QString(expected[i].mime));
    }
}

TEST(EncoderList, FindEncoderByExtension)
{
    // Matching ignores case and accepts a part of an entry, so "jpg" without its dot finds
    // "*.JPG". The empty string is part of every list and still has to give -1. ".jpg " shows that
    // a trailing space is not trimmed, and the last entry starts with a letter that only looks
    // like a Latin B, so it must not match "*.BMP".
    const struct
    {
        const char* extension;
        int index;
    } cases[] = {
        {".jpg", 1},   {".JPG", 1},  {".jpeg", 1}, {".JpE", 1}, {".jfif", 1},
        {".JP", 1},    // part of an entry: the first list containing it
        {".P", 4},     // only "*.PNG" contains ".P"
        {".gif", 2},   {".tif", 3},  {".TIFF", 3}, {".dib", 0}, {".rle", 0},
        {".bmp", 0},   {".png", 4},  {".xyz", -1}, {"", -1},    {".d/file", -1},
        {"jpg", 1},    {".jpg ", -1}, {".ΒMP", -1},
    };
    for (const auto& c : cases) {
        // A marker value, so that a failed lookup which clears or overwrites the output is
        // noticed, not only one that returns the wrong index.
        QByteArray clsid = "unchanged";
        EXPECT_EQ(FindEncoderByExtension(QString::fromUtf8(c.extension), &clsid), c.index) << c.extension;
        if (c.index >= 0) {
            EXPECT_EQ(clsid, GetImageEncoders()[size_t(c.index)].Clsid) << c.extension;
        } else {
            EXPECT_EQ(clsid, QByteArray("unchanged")) << c.extension;
        }
    }
}

// A picture of 8 x 6 distinct colours (so every lossless format, GIF included,
// must give it back exactly), scaled up so JPEG has smooth areas to work on.
QImage testPicture(QImage::Format format)
{
    // Blocks of 6 x 6 pixels: 48 / 6 = 8 columns and 36 / 6 = 6 rows give 48 colours, which fit in
    // a GIF palette of 256. In the last block red is 7 * 32 + 10 = 234, green 5 * 40 + 5 = 205 and
    // blue 200 - 7 * 20 = 60, so no channel leaves 0..255.
    QImage image(48, 36, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb((x / 6) * 32 + 10, (y / 6) * 40 + 5, 200 - (x / 6) * 20));
    // The RGB32 source is opaque, so a format with alpha starts out with alpha 255 everywhere; the
    // alpha tests change pixels from there.
    return image.convertToFormat(format);
}

// A 20 x 10 grey ramp, every pixel a level of its own.
QImage greyRamp()
{
    // The step of 12 per column is larger than the highest row number, 9, so no two pixels share a
    // level. The last one is 19 * 12 + 9 = 237, which fits a uchar, and the 200 levels fit a
    // palette of 256.
    QImage grey(20, 10, QImage::Format_Grayscale8);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            grey.scanLine(y)[x] = uchar(x * 12 + y);
    return grey;
}

// The test picture with a palette of its own colours.
QImage palettePicture()
{
    // The 48 colours fit an 8-bit colour table. ThresholdDither replaces the default error
    // diffusion, so no rounding error is carried from one pixel to its neighbours.
    return testPicture(QImage::Format_RGB32).convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
}

// The whole file, or nothing when it cannot be opened.
std::optional<QByteArray> fileBytes(const QString& path)
{
    QFile file(path);
    // An empty file gives an empty array and an unreadable one gives nullopt. Callers assert that
    // there is a value before comparing, so two failed reads cannot pass for unchanged bytes.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Mean absolute difference per colour channel, in levels of 0..255: a single pixel that is 6 off
// in red alone gives 6 / 3 = 2. The loops follow the size of the first image, so callers assert
// equal sizes first; an empty image would divide zero by zero. Converting to RGB32 reduces both
// sides to 8 bits and leaves alpha out, so neither lost depth nor lost alpha shows up here.
double meanDifference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * x.width() * x.height());
}

// The first frame as stored, with one palette index per pixel, row after row. The default values
// are also what readGif returns for a file it cannot read, so tests check the sizes before they
// index into the vectors.
struct GifContent
{
    std::vector<QRgb> palette;
    std::vector<int> indices;
    int transparentIndex = -1;   // of the first frame; -1 for none
};

GifContent readGif(const QString& path)
{
    GifContent content;
    int error = 0;
    GifFileType* gif = DGifOpenFileName(QFile::encodeName(path).constData(), &error);
    if (!gif)
        return content;
    // DGifSlurp decodes the whole file into SavedImages, so it has to succeed before a frame can
    // be looked at. On failure control falls through to the close call below and the content stays
    // at its defaults.
    if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0) {
        const SavedImage& frame = gif->SavedImages[0];
        // A frame's own colour map takes precedence over the global one. A GIF may have neither,
        // which is why the loop tests map before using it.
        const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
        for (int i = 0; map && i < map->ColorCount; ++i)
            content.palette.push_back(qRgb(map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue));
        const int count = frame.ImageDesc.Width * frame.ImageDesc.Height;
        // The indices are copied because RasterBits belongs to giflib and is freed by
        // DGifCloseFile.
        content.indices.assign(frame.RasterBits, frame.RasterBits + count);
        GraphicsControlBlock control;
        // This fails when the frame has no graphics control block, and transparentIndex then stays
        // -1. A block without transparency gives giflib's NO_TRANSPARENT_COLOR, which is -1 as
        // well, so both cases read the same.
        if (DGifSavedExtensionToGCB(gif, 0, &control) == GIF_OK)
            content.transparentIndex = control.TransparentColor;
    }
    DGifCloseFile(gif, &error);
    return content;
}

// googletest builds a new fixture for each test, so each one starts with an empty folder of its
// own, and QTemporaryDir removes it with its contents afterwards.
class SaveFixture : public ::testing::Test
{
protected:
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Picks the encoder by the extension in the name, saves into the test's folder and reads the
    // file back through CBitmap. The file stays there, so a test can afterwards examine it with
    // readGif. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    QImage saveAndLoad(const QImage& image, const QString& name)
    {
        QByteArray clsid;
        EXPECT_GE(FindEncoderByExtension(name.mid(name.lastIndexOf('.')), &clsid), 0);
        CBitmap bitmap(image);
        EXPECT_EQ(SaveImageToFile(bitmap, path(name), clsid), Status::Ok) << name.toStdString();
        // Starts as an error, so the check below passes only if FromFile itself reports Ok.
        Status status = Status::GenericError;
        const auto loaded = CBitmap::FromFile(path(name), &status);
        EXPECT_EQ(status, Status::Ok) << name.toStdString();
        // A failed load gives a null image of size 0 x 0. Callers that use the picture assert its
        // size first, which stops them before they read pixels.
        return loaded ? loaded->ToImage() : QImage();
    }

    // Hidden files are listed too, so a temporary file whose name starts with a dot would also be
    // found. Subfolders are neither listed nor entered.
    QStringList leftovers() const { return QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir m_dir;
};

TEST_F(SaveFixture, EveryEncoderRoundTrips)
{
    const struct
    {
        const char* name;
        double tolerance; // mean difference per channel
    } cases[] = {{"out.bmp", 0}, {"out.jpg", 6}, {"out.gif", 0}, {"out.tif", 0}, {"out.png", 0}};
    const QImage source = testPicture(QImage::Format_RGB32);
    for (const auto& c : cases) {
        const QImage loaded = saveAndLoad(source, c.name);
        ASSERT_EQ(loaded.size(), source.size()) << c.name;
        // Exact formats are compared pixel by pixel, so a failure names the position. The loaded
        // alpha is forced to 255 there, which leaves only colours to compare. JPEG is lossy and is
        // judged by its mean error instead.
        if (c.tolerance == 0) {
            for (int y = 0; y < source.height(); ++y)
                for (int x = 0; x < source.width(); ++x)
                    ASSERT_EQ(loaded.pixel(x, y) | 0xff000000u, source.pixel(x, y)) << c.name << " " << x << "," << y;
        } else {
            EXPECT_LE(meanDifference(loaded, source), c.tolerance) << c.name;
        }
    }
}

TEST_F(SaveFixture, FormatsSurviveWhereTheFileFormatHasThem)
{
    const QImage grey = greyRamp();
    const QImage palette = palettePicture();
    // The values need more than 8 bits. Red at x = 1 is 1003; cut to 8 bits and widened again it
    // could only be a multiple of 257, such as 1028. Alpha runs from 40000 to 40005, so the pixels
    // are translucent as well.
    QImage deep(6, 4, QImage::Format_RGBA64);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            reinterpret_cast<QRgba64*>(deep.scanLine(y))[x] =
                QRgba64::fromRgba64(quint16(1000 * x + 3), quint16(7000 * y + 1), quint16(x * y * 999 + 17), quint16(40000 + x));
    // The largest level is 10000 * 3 + 333 * 5 + 1 = 31666, so nothing wraps in a quint16.
    QImage deepGrey(6, 4, QImage::Format_Grayscale16);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            reinterpret_cast<quint16*>(deepGrey.scanLine(y))[x] = quint16(10000 * y + 333 * x + 1);

    const struct
    {
        const char* name;
        // A reference, so the four images above have to outlive this table.
        const QImage& image;
        bool stayGrey;
        // Not set for palette.gif, because its loaded picture is not indexed; what that file's
        // palette holds is tested separately through readGif.
        bool stayIndexed;
        bool exact16;
    } cases[] = {
        {"grey.png", grey, true, false, false},   {"grey.tif", grey, true, false, false},
        {"grey.bmp", grey, true, false, false},   {"grey.gif", grey, true, false, false},
        {"grey.jpg", grey, true, false, false},   {"palette.gif", palette, false, false, false},
        {"palette.png", palette, false, true, false}, {"palette.bmp", palette, false, true, false},
        {"deep.png", deep, false, false, true},   {"deepgrey.png", deepGrey, true, false, true},
        {"deep.tif", deep, false, false, true},   {"deepgrey.tif", deepGrey, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage loaded = saveAndLoad(c.image, c.name);
        ASSERT_EQ(loaded.size(), c.image.size());
        // isGrayscale looks at the pixels of a 32-bit image, so grey.gif can pass although it is
        // decoded to 32 bits. For an indexed image it requires entry i to be the grey level i.
        if (c.stayGrey) {
            EXPECT_TRUE(loaded.isGrayscale()) << "decoded as format " << loaded.format();
        }
        if (c.stayIndexed) {
            EXPECT_EQ(loaded.format(), QImage::Format_Indexed8);
        }
        // meanDifference works on 8 bits and would miss a lost low byte, so depth and full 16-bit
        // channels are compared here, alpha included.
        if (c.exact16) {
            EXPECT_EQ(loaded.depth(), c.image.depth());
            for (int y = 0; y < c.image.height(); ++y)
                for (int x = 0; x < c.image.width(); ++x)
                    EXPECT_EQ(loaded.pixelColor(x, y).rgba64(), c.image.pixelColor(x, y).rgba64()) << x << "," << y;
        } else {
            const double tolerance = QString(c.name).endsWith(".jpg") ? 3 : 0;
            EXPECT_LE(meanDifference(loaded, c.image), tolerance);
        }
    }
}

TEST_F(SaveFixture, ManyColoursToGifAreQuantisedCloseToTheOriginal)
{
    // Each of the 64 * 64 = 4096 pixels has its own pair of red and green, so there are 16 times
    // more colours than a GIF palette can hold. The highest value is 63 * 4 = 252 in every
    // channel.
    QImage smooth(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            smooth.setPixel(x, y, qRgb(x * 4, y * 4, (x + y) * 2));
    const QImage loaded = saveAndLoad(smooth, "smooth.gif");
    ASSERT_EQ(loaded.size(), smooth.size());
    // Median cut over 4096 colours of a smooth ramp: a few levels off on average.
    EXPECT_LE(meanDifference(loaded, smooth), 8.0);
    const GifContent gif = readGif(path("smooth.gif"));
    // readGif counts the entries of the stored table, used or not. GIF table sizes are powers of
    // two, so 256 is the full size and the next smaller one would be 128.
    EXPECT_EQ(gif.palette.size(), 256u);
}

// GIF holds palettes; what the file holds is read back with giflib itself,
// since Qt decodes GIF to 32-bit pixels.
TEST_F(SaveFixture, GifKeepsThePaletteAndGreyGetsAGreyPalette)
{
    const QImage palette = palettePicture();
    const QImage grey = greyRamp();

    // The returned picture is not needed: the call is made for its own checks and for the file it
    // leaves at this path.
    saveAndLoad(palette, "palette.gif");
    const GifContent fromPalette = readGif(path("palette.gif"));
    // The stored table may be longer than the source's, since its size is a power of two: 48
    // colours take at least 64 entries. Only the first colorCount() entries are compared.
    ASSERT_GE(fromPalette.palette.size(), size_t(palette.colorCount()));
    for (int i = 0; i < palette.colorCount(); ++i)
        EXPECT_EQ(fromPalette.palette[size_t(i)], palette.color(i) | 0xff000000u) << "entry " << i;
    ASSERT_EQ(fromPalette.indices.size(), size_t(palette.width() * palette.height()));
    // The index numbers must match, not just the colours they lead to, so an encoder that reorders
    // or merges entries fails here.
    for (int y = 0; y < palette.height(); ++y)
        for (int x = 0; x < palette.width(); ++x)
            EXPECT_EQ(fromPalette.indices[size_t(y * palette.width() + x)], palette.pixelIndex(x, y));

    saveAndLoad(grey, "grey.gif");
    const GifContent fromGrey = readGif(path("grey.gif"));
    ASSERT_FALSE(fromGrey.palette.empty());
    // Covers every entry of the table, including those that no pixel uses.
    for (QRgb entry : fromGrey.palette)
        EXPECT_TRUE(qRed(entry) == qGreen(entry) && qGreen(entry) == qBlue(entry));
    ASSERT_EQ(fromGrey.indices.size(), size_t(grey.width() * grey.height()));
    // The level is looked up through the palette, because an index need not equal the grey level
    // it stands for.
    for (int y = 0; y < grey.height(); ++y)
        for (int x = 0; x < grey.width(); ++x)
            EXPECT_EQ(qRed(fromGrey.palette[fromGrey.indices[size_t(y * grey.width() + x)]]), grey.scanLine(y)[x]);
}

TEST_F(SaveFixture, TransparentPixelsStayTransparentInGif)
{
    QImage image = testPicture(QImage::Format_ARGB32);
    // One row becomes fully transparent. Row 4 lies in the same 6-pixel blocks, so checking it
    // below shows that the opaque pixels right beside the transparent ones keep their colour and
    // alpha 255.
    for (int x = 0; x < image.width(); ++x)
        image.setPixel(x, 3, qRgba(0, 0, 0, 0));
    const QImage loaded = saveAndLoad(image, "alpha.gif");
    ASSERT_EQ(loaded.size(), image.size());
    for (int x = 0; x < image.width(); ++x) {
        EXPECT_EQ(qAlpha(loaded.pixel(x, 3)), 0) << x;
        EXPECT_EQ(loaded.pixel(x, 4), image.pixel(x, 4)) << x;
    }
}

// GIF has no partial transparency: a palette entry or a pixel with alpha
// below 128 becomes the transparent colour, one with 128 or more is opaque.
struct GifAlphaCase
{
    int alpha;
    bool transparent;
};

// Joins the helpers of SaveFixture with a parameter, which TEST_P needs. Both tests below run once
// for each alpha in the list further down.
class GifAlpha : public SaveFixture, public ::testing::WithParamInterface<GifAlphaCase>
{
};

TEST_P(GifAlpha, PaletteEntryBelowHalfAlphaIsTheTransparentColour)
{
    const GifAlphaCase& c = GetParam();
    // Three entries, one with the alpha under test; each used by two pixels.
    QImage image(6, 1, QImage::Format_Indexed8);
    image.setColorTable({qRgb(200, 30, 40), qRgba(20, 180, 60, c.alpha), qRgb(10, 40, 220)});
    const int indices[6] = {0, 1, 2, 1, 0, 2};
    for (int x = 0; x < 6; ++x)
        image.scanLine(0)[x] = uchar(indices[x]);
    // Makes sure the colour table really holds the alpha under test; otherwise the cases would
    // check an opaque entry.
    ASSERT_EQ(qAlpha(image.color(1)), c.alpha);

    const QImage loaded = saveAndLoad(image, "palette-alpha.gif").convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(loaded.size(), image.size());
    const GifContent gif = readGif(path("palette-alpha.gif"));
    // The entry has to keep its place: index 1 in the source is index 1 in the file, with no
    // separate transparent entry added elsewhere.
    EXPECT_EQ(gif.transparentIndex, c.transparent ? 1 : -1);
    for (int x = 0; x < 6; ++x) {
        const QRgb got = loaded.pixel(x, 0);
        if (indices[x] == 1 && c.transparent) {
            EXPECT_EQ(qAlpha(got), 0) << "pixel " << x;
        } else {
            // An entry with alpha 128 or more loses its alpha but not its colour: (20, 180, 60)
            // with alpha 200 comes back as the same colour with alpha 255.
            EXPECT_EQ(got, image.color(indices[x]) | 0xff000000u) << "pixel " << x;
        }
    }
}

TEST_P(GifAlpha, PixelBelowHalfAlphaIsTransparent)
{
    const GifAlphaCase& c = GetParam();
    QImage image(4, 2, QImage::Format_ARGB32);
    image.fill(qRgb(90, 120, 150));
    // The two marked pixels differ in row and column, so a mix-up of x and y or a shifted row
    // would show.
    image.setPixel(1, 0, qRgba(250, 10, 10, c.alpha));
    image.setPixel(2, 1, qRgba(250, 10, 10, c.alpha));

    const QImage loaded = saveAndLoad(image, "pixel-alpha.gif").convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(loaded.size(), image.size());
    // Only the presence of a transparent colour is checked. The source has no palette, so the
    // encoder is free to choose the index.
    EXPECT_EQ(readGif(path("pixel-alpha.gif")).transparentIndex >= 0, c.transparent);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            const bool marked = (x == 1 && y == 0) || (x == 2 && y == 1);
            if (marked && c.transparent) {
                EXPECT_EQ(qAlpha(loaded.pixel(x, y)), 0) << x << "," << y;
            } else {
                // qRgb gives alpha 255, so a marked pixel with alpha 200 must come back fully
                // opaque and still as (250, 10, 10).
                EXPECT_EQ(loaded.pixel(x, y), (marked ? qRgb(250, 10, 10) : qRgb(90, 120, 150))) << x << "," << y;
            }
        }
}

// 127 and 128 sit on either side of the threshold, so an off-by-one comparison fails in one of
// them.
INSTANTIATE_TEST_SUITE_P(Alphas, GifAlpha,
                         ::testing::Values(GifAlphaCase{0, true}, GifAlphaCase{1, true}, GifAlphaCase{100, true},
                                           GifAlphaCase{127, true}, GifAlphaCase{128, false},
                                           GifAlphaCase{200, false}, GifAlphaCase{255, false}),
                         [](const ::testing::TestParamInfo<GifAlphaCase>& info) {
                             return "Alpha" + std::to_string(info.param.alpha);
                         });

// Alpha survives where the file format has it (BMP included: 32-bit with an
// alpha mask); opaque images stay 24-bit in BMP.
TEST_F(SaveFixture, AlphaSurvivesInFormatsThatHoldIt)
{
    QImage translucent = testPicture(QImage::Format_ARGB32);
    for (int y = 0; y < translucent.height(); ++y)
        for (int x = 0; x < translucent.width(); ++x) {
            const QRgb p = translucent.pixel(x, y);
            // Alpha starts at 0 in the top left corner and rises to (47 * 5 + 35 * 3) % 256 = 340
            // % 256 = 84 in the bottom right one, so it wraps once and covers faint, middling and
            // strong pixels.
            translucent.setPixel(x, y, qRgba(qRed(p), qGreen(p), qBlue(p), (x * 5 + y * 3) % 256));
        }
    for (const char* name : {"alpha.bmp", "alpha.png", "alpha.tif"}) {
        SCOPED_TRACE(name);
        const QImage loaded = saveAndLoad(translucent, name).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(loaded.size(), translucent.size());
        // TIFF stores premultiplied colours, so colours of faint pixels round.
        const int tolerance = QString(name).endsWith(".tif") ? 128 : 0;
        for (int y = 0; y < translucent.height(); ++y)
            for (int x = 0; x < translucent.width(); ++x) {
                const QRgb want = translucent.pixel(x, y), got = loaded.pixel(x, y);
                ASSERT_EQ(qAlpha(got), qAlpha(want)) << x << "," << y;
                // With tolerance 0 this skips only alpha 0, where a colour has no meaning; for
                // TIFF it skips alpha up to 64. It also keeps alpha 0 out of the divisions below.
                if (qAlpha(want) * 2 > tolerance) {
                    // One step of a premultiplied value is worth 255 / alpha levels. At (20, 0)
                    // red is 106 and alpha 100: about 42 is stored, which gives back about 107,
                    // within the allowed 255 / 100 + 1 = 3. Formats without that rounding must
                    // match exactly.
                    ASSERT_NEAR(qRed(got), qRed(want), tolerance ? 255 / qAlpha(want) + 1 : 0) << x << "," << y;
                    ASSERT_NEAR(qBlue(got), qBlue(want), tolerance ? 255 / qAlpha(want) + 1 : 0) << x << "," << y;
                }
            }
    }
    // The image has an alpha channel but no translucent pixel, so the choice of 24 bits has to
    // follow the pixels and not the format. imageFormat reports what the file itself declares.
    QImage opaque = testPicture(QImage::Format_ARGB32);
    CBitmap bitmap(opaque);
    ASSERT_EQ(SaveImageToFile(bitmap, path("opaque.bmp"), "bmp"), Status::Ok);
    EXPECT_EQ(QImageReader(path("opaque.bmp")).imageFormat(), QImage::Format_RGB32);
}

TEST_F(SaveFixture, SavingOverTheOpenedFileWorks)
{
    const QString file = path("photo.png");
    ASSERT_TRUE(testPicture(QImage::Format_RGB32).save(file, "PNG"));
    auto bitmap = CBitmap::FromFile(file);
    ASSERT_TRUE(bitmap);
    BitmapData data;
    ASSERT_EQ(bitmap->LockBits(QRect(0, 0, 1, 1), ImageLockModeWrite, PixelFormat24bppRGB, &data), Status::Ok);
    // In this format blue is the first byte of a pixel. The picture has blue 200 at (0, 0), so
    // finding 0x42 after reloading proves that the edit reached the file.
    static_cast<uchar*>(data.Scan0)[0] = 0x42;
    ASSERT_EQ(bitmap->UnlockBits(&data), Status::Ok);
    ASSERT_EQ(SaveImageToFile(*bitmap, file, "png"), Status::Ok);
    const auto reloaded = CBitmap::FromFile(file);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(qBlue(reloaded->ToImage().pixel(0, 0)), 0x42);
    EXPECT_EQ(leftovers(), QStringList{"photo.png"});
}

// Whatever makes a save fail, an existing file keeps its bytes and no
// temporary file is left beside it.
TEST_F(SaveFixture, FailedSavesLeaveTheTargetAlone)
{
    const QString file = path("keep.jpg");
    ASSERT_TRUE(testPicture(QImage::Format_RGB32).save(file, "JPEG"));
    const std::optional<QByteArray> before = fileBytes(file);
    ASSERT_TRUE(before);

    // Both formats keep the width in 16 bits, which ends at 65535. The bitmap itself is valid, so
    // the failures come from the encoders and not from a broken source.
    CBitmap tooWide(70000, 1, QImage::Format_RGB32); // beyond what GIF and JPEG can store
    ASSERT_EQ(tooWide.GetLastStatus(), Status::Ok);
    const struct
    {
        const char* name;
        QByteArray clsid;
        Status status;
    } cases[] = {{"gif encoder fails", "gif", Status::GenericError},
                 {"jpeg encoder fails", "jpeg", Status::GenericError},
                 {"unknown encoder", "webp", Status::InvalidParameter}};
    // The target is named keep.jpg in every case: the encoder is chosen by the id passed in, not
    // by the file name.
    for (const auto& c : cases) {
        EXPECT_EQ(SaveImageToFile(tooWide, file, c.clsid), c.status) << c.name;
        const std::optional<QByteArray> after = fileBytes(file);
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, *before) << c.name;
        EXPECT_EQ(leftovers(), QStringList{"keep.jpg"}) << c.name;
    }
    // A small valid bitmap and a known encoder, so that the path alone can cause the errors: first
    // a folder that does not exist, then a path that is itself a folder.
    CBitmap small(4, 4, QImage::Format_RGB32);
    EXPECT_EQ(SaveImageToFile(small, path("no-such-folder/x.png"), "png"), Status::FileNotFound);
    EXPECT_EQ(SaveImageToFile(small, m_dir.path(), "png"), Status::InvalidParameter);
}

// Root writes into any folder whatever its mode: as root the case runs as
// nobody.
TEST_F(SaveFixture, ReadOnlyFolderRefusesTheSave)
{
    VELMORA_RUN_AS_NOBODY_WHEN_ROOT();
    const QString folder = path("locked");
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString file = folder + "/keep.png";
    ASSERT_TRUE(testPicture(QImage::Format_RGB32).save(file, "PNG"));
    const std::optional<QByteArray> before = fileBytes(file);
    ASSERT_TRUE(before);
    // Only the folder loses its write permission; keep.png keeps its own. Read and execute stay,
    // because the checks below still have to list the folder and open the file.
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // Some users are not bound by folder permissions. The probe finds that out by trying, and the
    // test is skipped, since the refusal could not happen.
    QFile probe(folder + "/probe");
    if (probe.open(QIODevice::WriteOnly)) {
        probe.remove();
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        GTEST_SKIP() << "this user can write into a read-only folder";
    }
    CBitmap other(4, 4, QImage::Format_RGB32);
    EXPECT_EQ(SaveImageToFile(other, file, "png"), Status::AccessDenied);
    const std::optional<QByteArray> after = fileBytes(file);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.png"});
    // Write permission is given back so that QTemporaryDir can delete what is inside; the skip
    // above does the same.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_F(SaveFixture, RealPhotosRoundTripThroughEveryLosslessEncoder)
{
    const QDir photos(VELMORA_PHOTOS_DIR);
    if (!photos.exists())
        GTEST_SKIP() << "no photographs at " << VELMORA_PHOTOS_DIR;
    for (const char* photo : {"cat.png", "grass.png"}) {
        const auto bitmap = CBitmap::FromFile(photos.filePath(photo));
        ASSERT_TRUE(bitmap) << photo;
        const QImage source = bitmap->ToImage();
        // GIF is not in this list, since its 256 colours cannot hold an arbitrary photograph
        // exactly.
        for (const char* extension : {".bmp", ".tif", ".png"}) {
            SCOPED_TRACE(std::string(photo) + extension);
            // The names get a second extension, such as "cat.png.bmp". saveAndLoad goes by the
            // last dot, so this one is written as BMP.
            const QImage loaded = saveAndLoad(source, QString(photo) + extension);
            ASSERT_EQ(loaded.size(), source.size());
            EXPECT_EQ(loaded.isGrayscale(), source.isGrayscale());
            EXPECT_EQ(meanDifference(loaded, source), 0.0);
        }
    }
}

} // namespace
