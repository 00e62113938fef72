// The encoder list, FindEncoderByExtension and SaveImageToFile.
#include "ImageCodecs.h"

#include <algorithm>

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>

#include "BmpWriter.h"
#include "CBitmap.h"
#include "GifWriter.h"
#include "ImageMetadataWriter.h"
#include "ImageOrientation.h"
#include "JpegCodec.h"
#include "PngCodec.h"
#include "TiffStorage.h"

namespace {

// Grey stays grey and a palette stays a palette in every format that has
// them; Qt's BMP writer knows only palettes, so grey goes there as one.
QImage prepareForFormat(const QImage& image, const QByteArray& clsid)
{
    const bool grey = image.format() == QImage::Format_Grayscale8 || image.format() == QImage::Format_Grayscale16;
    if (clsid == "bmp") {
        if (grey) {
            const QVector<QRgb> table = GreyColorTable();
            // Grey to indexed keeps the grey level as the index only with this table.
            QImage out(image.size(), QImage::Format_Indexed8);
            if (out.isNull())
                return {};
            out.setColorTable(table);
            const QImage grey8 = image.convertToFormat(QImage::Format_Grayscale8);
            for (int y = 0; y < image.height(); ++y)
                std::copy_n(grey8.constScanLine(y), image.width(), out.scanLine(y));
            out.setDotsPerMeterX(image.dotsPerMeterX());
            out.setDotsPerMeterY(image.dotsPerMeterY());
            return out;
        }
        if (image.depth() > 32)
            return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    }
    if (clsid == "jpeg" && image.format() == QImage::Format_Grayscale16)
        return image.convertToFormat(QImage::Format_Grayscale8);
    return image;
}

// Qt opens a grey PNG with a transparent level (tRNS) as a palette of the
// 256 grey levels with that one transparent: the level, or -1 for any other
// picture.
int transparentGreyLevel(const QImage& image)
{
    if (image.format() != QImage::Format_Indexed8 || image.colorCount() != 256)
        return -1;
    const QVector<QRgb> table = image.colorTable();
    int level = -1;
    for (int i = 0; i < 256; ++i) {
        if (qAlpha(table[i]) == 0 && level < 0)
            level = i;
        else if (table[i] != qRgb(i, i, i))
            return -1;
    }
    return level;
}

// Such a picture is written grey again, the palette index being the level,
// with the tRNS chunk that names the transparent level.
bool encodeGreyWithTransparentLevel(const QImage& image, int level, PngExtras extras, QIODevice& device)
{
    QImage grey(image.size(), QImage::Format_Grayscale8);
    if (grey.isNull())
        return false;
    for (int y = 0; y < image.height(); ++y)
        std::copy_n(image.constScanLine(y), image.width(), grey.scanLine(y));
    grey.setColorSpace(image.colorSpace());
    grey.setDotsPerMeterX(image.dotsPerMeterX());
    grey.setDotsPerMeterY(image.dotsPerMeterY());
    for (const QString& key : image.textKeys())
        grey.setText(key, image.text(key));
    extras.Chunks.insert(extras.Chunks.begin(), {"tRNS", QByteArray(1, '\0') + char(level)});
    return EncodePng(grey, device, extras);
}

// Formats whose saved file states the orientation of its pixels: a JPEG
// keeps its EXIF segment, Qt's TIFF writer writes the tag, a PNG gets the
// EXIF block (in an eXIf chunk) stating it.
constexpr const char* kFormatsKeepingOrientation[] = {"jpeg", "tiff", "png"};

// The pixels a save writes: a file of the format the picture came from gets
// them back in its stored orientation (its tag still says how to show them),
// any other file gets them upright, and states orientation 1.
int savedOrientation(const ImageFileRecord* record, const QByteArray& clsid)
{
    if (!record || record->format != clsid)
        return 1;
    for (const char* format : kFormatsKeepingOrientation)
        if (clsid == format)
            return NormalisedOrientation(record->orientation);
    return 1;
}

// The opened file's metadata goes into every format that holds it.
bool encode(const QImage& image, const QByteArray& clsid, int orientation, const ImageFileRecord* record,
            QIODevice& device)
{
    if (clsid == "gif" || (clsid == "bmp" && HasTranslucentPixels(image))) {
        QByteArray bytes;
        const bool encoded = clsid == "gif" ? EncodeGif(image, &bytes) : EncodeBmpWithAlpha(image, &bytes);
        return encoded && device.write(bytes) == bytes.size();
    }
    // The opaque BMP Qt writes, without Qt's copy of the whole file.
    if (clsid == "bmp" && CanWriteBmp24(image))
        return WriteBmp24(image, device);
    const bool withMetadata = record && clsid != "bmp";
    const ImageMetadata saved = withMetadata ? MetadataForSavedImage(record->metadata, image, orientation) : ImageMetadata();
    if (clsid == "png") {
        const PngExtras extras = withMetadata ? PngExtrasFor(saved, image) : PngExtras();
        const int level = transparentGreyLevel(image);
        return level >= 0 ? encodeGreyWithTransparentLevel(image, level, extras, device) : EncodePng(image, device, extras);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, clsid);
    if (orientation != 1)
        writer.setTransformation(QtTransformation(orientation));
    // Qt writes an image's texts as JPEG comments ("key: text") or a TIFF
    // description; with a file's metadata they go where they belong instead,
    // so Qt gets a view of the pixels without them.
    QImage pixels = image;
    if (withMetadata && !image.textKeys().isEmpty()) {
        pixels = QImage(image.constBits(), image.width(), image.height(), image.bytesPerLine(), image.format());
        pixels.setColorTable(image.colorTable());
        pixels.setColorSpace(image.colorSpace());
        pixels.setDotsPerMeterX(image.dotsPerMeterX());
        pixels.setDotsPerMeterY(image.dotsPerMeterY());
    }
    if (!writer.write(pixels))
        return false;
    // A TIFF from a TIFF is stored as its source was (compression, ...); one
    // libtiff cannot write again stays as Qt wrote it.
    if (clsid == "tiff" && record && record->metadata.Tiff.Valid)
        ApplyTiffStorage(&bytes, record->metadata.Tiff);
    // A file exiv2 cannot add to is still saved, with what Qt wrote.
    if (withMetadata && !saved.IsEmpty())
        EmbedMetadata(&bytes, saved);
    if (withMetadata)
        StateResolution(&bytes, saved.Print);
    return device.write(bytes) == bytes.size();
}

// For a JPEG saved from its own source: segments with previews get them
// made from the new pixels (a thumbnail needs no more than a small copy).
QByteArray refreshedSegment(int marker, const QByteArray& payload, const QImage& upright, int orientation)
{
    // JFIF and Multi-Picture segments lose their previews; no new one is made.
    if (marker == 0xE0 || marker == 0xE2)
        return RefreshSegmentPreviews(marker, payload, QImage());
    const bool mayHoldPreview = marker == 0xE1 || marker == 0xED;
    if (!mayHoldPreview)
        return payload;
    const QImage small = ToStored(upright.scaled(640, 640, Qt::KeepAspectRatio, Qt::FastTransformation), orientation);
    return RefreshSegmentPreviews(marker, payload, small);
}

} // namespace

const std::vector<ImageCodecInfo>& GetImageEncoders()
{
    static const std::vector<ImageCodecInfo> encoders = {
        {"bmp", "BMP", "*.BMP;*.DIB;*.RLE", "image/bmp"},
        {"jpeg", "JPEG", "*.JPG;*.JPEG;*.JPE;*.JFIF", "image/jpeg"},
        {"gif", "GIF", "*.GIF", "image/gif"},
        {"tiff", "TIFF", "*.TIF;*.TIFF", "image/tiff"},
        {"png", "PNG", "*.PNG", "image/png"},
    };
    return encoders;
}

int FindEncoderByExtension(const QString& extension, QByteArray* clsid)
{
    // An empty text is a substring of every list; it names no format.
    if (extension.isEmpty())
        return -1;
    QString upper = extension;
    for (QChar& c : upper) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 'a' + 'A');
    }
    const std::vector<ImageCodecInfo>& encoders = GetImageEncoders();
    for (size_t i = 0; i < encoders.size(); ++i) {
        if (encoders[i].FilenameExtension.contains(upper, Qt::CaseSensitive)) {
            if (clsid)
                *clsid = encoders[i].Clsid;
            return int(i);
        }
    }
    return -1;
}

Status SaveImageToFile(const CBitmap& bitmap, const QString& path, const QByteArray& clsid,
                       const std::optional<QRect>& changed)
{
    bool known = false;
    for (const ImageCodecInfo& info : GetImageEncoders())
        known = known || info.Clsid == clsid;
    if (!known || path.isEmpty())
        return Status::InvalidParameter;
    // GIF and BMP need no plug-in; asking Qt for its list loads them all.
    if (clsid != "gif" && clsid != "bmp" && !QImageWriter::supportedImageFormats().contains(clsid))
        return Status::GenericError;

    const std::shared_ptr<const ImageFileRecord> record = bitmap.FileRecord();
    const bool fromJpeg = clsid == "jpeg" && record && record->format == "jpeg" && !record->jpegBytes.isEmpty();
    const int orientation = savedOrientation(record.get(), clsid);
    QImage image;
    if (!fromJpeg) {
        image = prepareForFormat(ToStored(bitmap.ToImage(), orientation), clsid);
        if (image.isNull())
            return Status::GenericError;
    }

    // The encoder writes a temporary file beside the target; only a complete
    // file replaces the target, and a failed one is removed.
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        const QFileInfo target(path);
        if (target.isDir())
            return Status::InvalidParameter;
        const QFileInfo folder(target.absolutePath());
        if (!folder.exists())
            return Status::FileNotFound;
        return Status::AccessDenied;
    }
    bool encoded;
    if (fromJpeg) {
        const QImage upright = bitmap.ToImage();
        const int stored = NormalisedOrientation(record->orientation);
        encoded = EncodeJpegFromSource(upright, *record, file, [&upright, stored](int marker, const QByteArray& payload) {
            return refreshedSegment(marker, payload, upright, stored);
        }, nullptr, changed);
    } else {
        encoded = encode(image, clsid, orientation, record.get(), file);
    }
    if (!encoded) {
        file.cancelWriting();
        file.commit();
        return Status::GenericError;
    }
    return file.commit() ? Status::Ok : Status::GenericError;
}
