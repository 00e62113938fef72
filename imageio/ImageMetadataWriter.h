// Putting an opened file's metadata into a saved file of any format.
//
// A save first makes the metadata fit the pixels it writes
// (MetadataForSavedImage), then hands it to the format: PNG through the
// chunks EncodePng adds (PngExtrasFor), JPEG and TIFF by rewriting the encoded
// file with exiv2 (EmbedMetadata). BMP and GIF hold none of it.
//
// Previews: a thumbnail or preview in the metadata still shows the removed
// object, so the EXIF thumbnail is made anew from the written pixels (when
// the source had one), and every other preview exiv2 can name (the previews
// of maker notes, of other IFDs, XMP's xmp:Thumbnails, Photoshop's thumbnail
// resources) is dropped.
//
// A JPEG saved over its own source keeps its marker segments byte for byte;
// RefreshSegmentPreviews() gives the payload such a segment gets instead
// when it carries a preview (only those segments change).
#pragma once

#include <QByteArray>
#include <QImage>

#include "ImageMetadata.h"
#include "PngCodec.h"

// The metadata for a file whose pixels are `written`, stored in the given
// EXIF orientation (1 when the pixels are written upright). The orientation
// tags of EXIF and XMP say that orientation (they are added when the source
// had none and the orientation is not 1), the pixel dimensions say the
// written size, and previews are renewed or dropped as above. An EXIF block
// exiv2 cannot read at all becomes one holding only the orientation.
// Pixels turned across the diagonal against the source's (orientations 5 to
// 8 saved upright, say) get the source's X and Y resolution swapped.
ImageMetadata MetadataForSavedImage(const ImageMetadata& source, const QImage& written, int orientation);

// The chunks a PNG save adds: the source's own text chunks as stored, EXIF
// as an eXIf chunk, XMP as an iTXt "XML:com.adobe.xmp", IPTC as a zTXt "Raw
// profile type iptc", a comment as an iTXt "Description", an ICC profile Qt
// cannot express as a colour space as an iCCP chunk (Qt writes the image's
// colour space itself), and the source's pHYs.
PngExtras PngExtrasFor(const ImageMetadata& saved, const QImage& written);

// Rewrites an encoded JPEG or TIFF file with the metadata (exiv2): EXIF (a
// TIFF keeps its own image-structure tags), XMP (in a JPEG, extended XMP
// segments when the packet is larger than one segment), IPTC, the comment
// (JPEG) and an ICC profile the file does not have yet. False, with the file
// unchanged, when exiv2 cannot write it.
bool EmbedMetadata(QByteArray* file, const ImageMetadata& saved);

// States the resolution in a JPEG's JFIF header or a TIFF's IFD0, which
// the encoder wrote from the image's dots per metre (Qt's made-up 100 dpi
// when the image had none): the source's resolution as it was stated, or,
// when the source stated none, an aspect ratio of 1:1 without a unit. A file
// without those fields is left as it is.
void StateResolution(QByteArray* file, const PrintResolution& resolution);

// For a JPEG whose segments are copied: the payload (after the two length
// bytes) of an APP1 EXIF, APP1 XMP or APP13 Photoshop segment with its
// previews renewed from the stored pixels or dropped, a JFIF header without
// its thumbnail, or an empty array for a segment to leave out (a JFXX
// thumbnail, an APP2 Multi-Picture index); any other payload, or one without
// previews, comes back unchanged, and so does an EXIF block exiv2 cannot
// read at all (no viewer finds a thumbnail in it either).
QByteArray RefreshSegmentPreviews(int marker, const QByteArray& payload, const QImage& storedPixels);
