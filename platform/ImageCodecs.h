// The image encoder list and saving through one of its encoders.
#pragma once

#include <vector>

#include <QByteArray>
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

// Index of the first encoder whose extension text contains the upper-cased
// extension (leading '.' included) as a substring, or -1. *clsid receives its Clsid.
int FindEncoderByExtension(const QString& extension, QByteArray* clsid);

// Writes the bitmap with the encoder's defaults. The data go to a temporary
// file beside the target, which replaces the target only when the encoder
// succeeded, so a failed save never damages an existing file.
Status SaveImageToFile(const CBitmap& bitmap, const QString& path, const QByteArray& clsid);
