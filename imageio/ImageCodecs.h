// The image encoder list and saving through one of its encoders.
#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QRect>
#include <QString>

#include "CBitmap.h"

struct ImageCodecInfo
{
    QByteArray Clsid;            // selects the encoder ("bmp", "jpeg", "gif", "tiff", "png")
    QString FormatDescription;   // "BMP", "JPEG", ...
    QString FilenameExtension;   // upper-case patterns, e.g. "*.BMP;*.DIB;*.RLE"
    QString MimeType;
};

// The encoders in their fixed order: BMP, JPEG, GIF, TIFF, PNG.
const std::vector<ImageCodecInfo>& GetImageEncoders();

// Index of the first encoder whose extension text contains the extension
// (leading '.' included, a-z upper-cased) as a substring, or -1; an empty
// extension names no encoder. *clsid receives its Clsid, and is left alone on -1.
int FindEncoderByExtension(const QString& extension, QByteArray* clsid);

// Writes the bitmap with the encoder's defaults. The data go to a temporary
// file beside the target, which replaces the target only when the encoder
// succeeded, so a failed save never damages an existing file and leaves no
// temporary file. Grey stays grey, a palette stays a palette, 16 bits stay
// 16 bits and alpha stays where the file format can hold them; GIF gets at
// most 256 colours (quantised only when the image has more).
// Status: Ok; InvalidParameter (unknown clsid, empty path, a folder as the
// target); FileNotFound (no such folder); AccessDenied (folder not writable);
// GenericError (the encoder failed).
// changed, when given, bounds the pixels that may differ from the picture
// as it was opened: a JPEG save then compares only there.
Status SaveImageToFile(const CBitmap& bitmap, const QString& path, const QByteArray& clsid,
                       const std::optional<QRect>& changed = std::nullopt);
