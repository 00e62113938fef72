// How a TIFF file stores its pixels beyond what Qt's writer chooses: its
// compression and predictor, its bit order, its page number and its white
// point and primaries. A TIFF saved from a TIFF keeps them: the file Qt
// wrote is written again through libtiff with the source's choices.
#pragma once

#include <vector>

#include <QByteArray>

struct TiffStorage
{
    bool Valid = false;        // read from a TIFF
    int Compression = 1;       // libtiff's COMPRESSION_ value
    int Predictor = 1;
    int FillOrder = 1;
    bool HasPageNumber = false;
    int Page = 0;
    int Pages = 0;
    std::vector<float> WhitePoint;            // 2 values, or none
    std::vector<float> PrimaryChromaticities; // 6 values, or none
};

// The choices of a TIFF's first image; invalid for anything libtiff cannot open.
TiffStorage ReadTiffStorage(const QByteArray& tiff);

// The compression a save writes for a source's: LZW, Deflate and PackBits
// as they were, JPEG (which would lose quality again) as Deflate, CCITT
// for one-bit pictures, nothing else for anything else.
int SavedTiffCompression(int sourceCompression, int bitsPerSample, int samplesPerPixel);

// Writes the TIFF again (its first image: the tags Qt's writer sets and the
// pixels) with the storage choices. False, with the file unchanged, when
// libtiff cannot.
bool ApplyTiffStorage(QByteArray* tiff, const TiffStorage& storage);
