// Opening and saving a picture: what the document and velmora-fill need of
// the image files. Opening decodes by content into the upright picture and
// keeps what a save needs from the file; saving picks the encoder by the
// name's extension and replaces the file only once the new one is whole.
#pragma once

#include <memory>

#include <QString>

#include "CBitmap.h"
#include "ImageCodecs.h"

// The picture in the file, or null with *status saying why.
inline std::unique_ptr<CBitmap> OpenImageFile(const QString& path, Status* status = nullptr,
                                              BmpRows bmpRows = BmpRows::Widened, int threads = 0)
{
    return CBitmap::FromFile(path, status, bmpRows, threads);
}

// Saves image in the format of path's extension; UnknownImageFormat when no
// encoder takes that extension.
inline Status SaveImageFile(const CBitmap& image, const QString& path)
{
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    QByteArray clsid;
    if (dot < 0 || FindEncoderByExtension(path.mid(dot), &clsid) < 0)
        return Status::UnknownImageFormat;
    return SaveImageToFile(image, path, clsid);
}
