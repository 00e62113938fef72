// JPEG files made and taken apart with libjpeg itself, for the tests of what
// a save keeps: a writer with chosen sampling, scans, restart interval,
// entropy coding and marker segments, and a reader of coefficients, tables,
// scans and segments.
#pragma once

#include <vector>

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QString>

class CBitmap;

struct JpegSegment
{
    int marker = 0;      // 0xE0 + n for APPn, 0xFE for COM
    QByteArray payload;  // without marker and length
    bool operator==(const JpegSegment& o) const { return marker == o.marker && payload == o.payload; }
};

struct JpegFixtureOptions
{
    int hSampling = 2;        // of the first component; the others 1 x 1
    int vSampling = 2;
    int quality = 92;
    bool grey = false;
    bool rgbModel = false;    // stored as RGB (Adobe transform 0) instead of YCbCr
    bool cmyk = false;        // stored as CMYK with Adobe's marker (inverted, as Adobe writes)
    bool progressive = false;
    bool arithmetic = false;
    int restartInterval = 0;  // MCUs
    bool jfif = true;
    std::vector<JpegSegment> segments;   // written after the header, in order
};

// Encodes an RGB32 (or grey) picture.
QByteArray MakeJpeg(const QImage& picture, const JpegFixtureOptions& options);

struct JpegScan
{
    std::vector<int> components;
    int Ss = 0, Se = 0, Ah = 0, Al = 0;
    bool operator==(const JpegScan& o) const
    {
        return components == o.components && Ss == o.Ss && Se == o.Se && Ah == o.Ah && Al == o.Al;
    }
};

struct JpegComponentBlocks
{
    int h = 1, v = 1;
    int quantTable = 0;
    int widthInBlocks = 0, heightInBlocks = 0;
    std::vector<short> coefficients;   // 64 per block, row by row
    const short* Block(int bx, int by) const { return coefficients.data() + (size_t(by) * widthInBlocks + bx) * 64; }
};

struct JpegContents
{
    bool ok = false;
    int width = 0, height = 0;
    int colorSpace = 0;                // J_COLOR_SPACE of the file
    bool progressive = false;
    bool arithmetic = false;
    int restartInterval = 0;
    int maxH = 1, maxV = 1;
    std::vector<JpegComponentBlocks> components;
    std::vector<std::vector<unsigned short>> quantTables;   // index = slot; empty when unused
    std::vector<JpegSegment> segments;
    std::vector<JpegScan> scans;
};

JpegContents ReadJpegContents(const QByteArray& bytes);

// The picture as plain libjpeg decodes it, row after row (RGB32 or grey).
QImage DecodeJpegPlainly(const QByteArray& bytes);

// The MCUs (in MCU columns and rows) of a file whose blocks differ between a and b.
std::vector<QPoint> DifferingMcus(const JpegContents& a, const JpegContents& b);
// The MCUs holding a pixel of the rectangle (stored pixels).
std::vector<QPoint> McusOfRect(const JpegContents& file, const QRect& rect);

// An APP1 payload ("Exif\0\0" and a little-endian TIFF structure) whose
// IFD0 holds only the orientation tag.
QByteArray ExifWithOrientation(int orientation);

// A smooth picture with some texture, so every block holds real coefficients.
QImage FixturePicture(int width, int height);

// Paints a rectangle of the bitmap in one colour through a write lock
// (a test assertion fails when the lock does).
void PaintBitmap(CBitmap& bitmap, const QRect& rect, QRgb colour);

QByteArray ReadFileBytes(const QString& path);
bool WriteFileBytes(const QString& path, const QByteArray& bytes);
