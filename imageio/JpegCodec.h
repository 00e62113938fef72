// JPEG through libjpeg-turbo directly: decoding a file held in memory, and
// saving a picture that came from a JPEG so that it loses nothing outside
// the pixels that changed.
//
// A save to JPEG of a picture opened from a JPEG of the same size takes the
// file's DCT coefficients as they are and encodes again only the MCUs that
// hold a pixel differing from the file's own decoded picture, with the file's
// quantisation tables and sampling factors; its scan script (baseline,
// progressive, several scans), restart interval and entropy coding
// (Huffman or arithmetic) are kept, and every APPn and COM segment is copied.
// What that path cannot take is encoded whole, still with the file's tables.
#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QImage>

class QIODevice;
struct ImageFileRecord;

enum class JpegDecodeResult
{
    Ok,
    NotHandled,    // a colour model left to Qt's decoder (CMYK, YCCK)
    Failed,        // not a JPEG this library can read
    TooLarge,      // more pixels than maxBytes allows
    OutOfMemory,
};

// Whether the bytes start like a JPEG file.
bool LooksLikeJpeg(const QByteArray& bytes);

// Decodes a JPEG into its upright picture (orientation 1 to 8 applied while
// decoding, without a second copy): QImage::Format_RGB32 for colour,
// QImage::Format_Grayscale8 for grey; resolution and ICC profile are taken
// along. *storedSize receives the size of the stored pixels. threads caps
// the threads the decode runs on (0: as many as help); the pixels are the
// same for any count.
JpegDecodeResult DecodeJpeg(const QByteArray& bytes, int orientation, qint64 maxBytes, QImage* image,
                            QSize* storedSize = nullptr, int threads = 0);

// Rewrites a kept marker segment (the payload without marker and length) for
// a save whose picture changed; returns it unchanged, or an empty array to
// leave the segment out. Used for metadata that shows the old picture.
using JpegMarkerRewriter = std::function<QByteArray(int marker, const QByteArray& payload)>;

struct JpegSaveOutcome
{
    bool blocksKept = false;   // the coefficient path wrote the file
    int mcusTotal = 0;
    int mcusEncoded = 0;       // MCUs encoded again from the new pixels
};

// Writes the upright picture as a JPEG made from the source file's bytes,
// in the source's stored orientation. False when the encoder failed.
// changed, when given, is a promise: outside it the picture is the file's
// own decoded picture, so only the units it touches are compared.
bool EncodeJpegFromSource(const QImage& upright, const ImageFileRecord& source, QIODevice& device,
                          const JpegMarkerRewriter& rewriteChanged = {}, JpegSaveOutcome* outcome = nullptr,
                          const std::optional<QRect>& changed = std::nullopt);
