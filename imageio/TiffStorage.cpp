// Reading and applying a TIFF's storage choices with libtiff, in memory.
#include "TiffStorage.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>

#include <tiffio.h>

namespace {

// A QByteArray as libtiff's file.
struct MemoryFile
{
    // The array stays the caller's and must outlive any TIFF handle opened over this struct; at is
    // the file position, which a seek can put past the end.
    QByteArray* data = nullptr;
    toff_t at = 0;

    static tmsize_t read(thandle_t handle, void* buffer, tmsize_t size)
    {
        auto* self = static_cast<MemoryFile*>(handle);
        const toff_t end = toff_t(self->data->size());
        // A read near the end comes back short, and one at or past it gives 0: with 100 bytes and
        // at 90, asking for 20 returns 10. The test against end comes first because the
        // subtraction is unsigned and would wrap.
        const tmsize_t n = self->at >= end ? 0 : tmsize_t(std::min<toff_t>(toff_t(size), end - self->at));
        std::memcpy(buffer, self->data->constData() + self->at, size_t(n));
        self->at += toff_t(n);
        return n;
    }
    static tmsize_t write(thandle_t handle, void* buffer, tmsize_t size)
    {
        auto* self = static_cast<MemoryFile*>(handle);
        const toff_t end = self->at + toff_t(size);
        // The array only grows. Writes that go back to fill in an offset overwrite bytes in place
        // and keep what follows; 100 bytes written at 8 into an 8-byte array make it 108.
        if (end > toff_t(self->data->size()))
            self->data->resize(qsizetype(end));
        std::memcpy(self->data->data() + self->at, buffer, size_t(size));
        self->at = end;
        return size;
    }
    static toff_t seek(thandle_t handle, toff_t offset, int whence)
    {
        auto* self = static_cast<MemoryFile*>(handle);
        // A seek past the end does not grow the array; the next write does. Offsets are unsigned,
        // so a negative step arrives wrapped and the addition wraps it back.
        const toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->at : toff_t(self->data->size());
        self->at = base + offset;
        return self->at;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t handle) { return toff_t(static_cast<MemoryFile*>(handle)->data->size()); }
    // Returning 0 tells libtiff that nothing is mapped, so it goes through read instead.
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
};

// libtiff's complaints about a file are no concern of the user's: a file it
// cannot read is simply not rewritten.
int quiet(TIFF*, void*, const char*, const char*, va_list)
{
    // A non-zero result marks the message as handled, which keeps libtiff from passing it on to
    // its global handlers.
    return 1;
}

struct TiffCloser
{
    // Closing a handle opened for writing can still write to its MemoryFile, so the struct and its
    // array have to be destroyed after the handle.
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// libtiff keeps the address of file as its client handle, so file must neither move nor die before
// the returned handle. The handle is null when the open fails.
TiffHandle openMemory(MemoryFile& file, const char* mode)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
    TIFF* tiff = TIFFClientOpenExt("memory", mode, &file, MemoryFile::read, MemoryFile::write, MemoryFile::seek,
                                   MemoryFile::close, MemoryFile::size, MemoryFile::map, MemoryFile::unmap, options);
    TIFFOpenOptionsFree(options);
    return TiffHandle(tiff);
}

// A tag missing from the input counts as success; only a failed set returns false. T must be
// exactly the type libtiff uses for the tag, since both calls are variadic and the compiler cannot
// check it.
template <typename T>
bool copyField(TIFF* in, TIFF* out, ttag_t tag)
{
    T value{};
    return TIFFGetField(in, tag, &value) != 1 || TIFFSetField(out, tag, value) == 1;
}

} // namespace

TiffStorage ReadTiffStorage(const QByteArray& tiff)
{
    TiffStorage storage;
    // MemoryFile needs a non-const array. This copy shares the bytes, and reading through
    // constData never detaches it.
    QByteArray bytes = tiff;
    MemoryFile file{&bytes};
    const TiffHandle in = openMemory(file, "rm");
    if (!in)
        return storage;
    storage.Valid = true;
    uint16_t value = 0;
    // A tag that is not in the file leaves the default from TiffStorage, so a file without a
    // predictor reports 1.
    if (TIFFGetField(in.get(), TIFFTAG_COMPRESSION, &value) == 1)
        storage.Compression = value;
    if (TIFFGetField(in.get(), TIFFTAG_PREDICTOR, &value) == 1)
        storage.Predictor = value;
    if (TIFFGetField(in.get(), TIFFTAG_FILLORDER, &value) == 1)
        storage.FillOrder = value;
    uint16_t page = 0, pages = 0;
    if (TIFFGetField(in.get(), TIFFTAG_PAGENUMBER, &page, &pages) == 1) {
        storage.HasPageNumber = true;
        storage.Page = page;
        storage.Pages = pages;
    }
    // libtiff hands out a pointer into its own memory, valid only while the handle is open, so the
    // values are copied into the vector here.
    float* floats = nullptr;
    if (TIFFGetField(in.get(), TIFFTAG_WHITEPOINT, &floats) == 1 && floats)
        storage.WhitePoint.assign(floats, floats + 2);
    floats = nullptr;
    if (TIFFGetField(in.get(), TIFFTAG_PRIMARYCHROMATICITIES, &floats) == 1 && floats)
        storage.PrimaryChromaticities.assign(floats, floats + 6);
    return storage;
}

int SavedTiffCompression(int source, int bitsPerSample, int samplesPerPixel)
{
    switch (source) {
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_PACKBITS:
        return source;
    // The older Deflate code holds the same kind of data, and is saved under the Adobe code.
    case COMPRESSION_DEFLATE:
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
        return COMPRESSION_ADOBE_DEFLATE;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        // The CCITT coders take only one bit and one sample per pixel. A Group 4 source whose
        // picture now has 8 bits and 3 samples is therefore saved as Deflate.
        return bitsPerSample == 1 && samplesPerPixel == 1 ? source : COMPRESSION_ADOBE_DEFLATE;
    default:
        return COMPRESSION_NONE;
    }
}

// Reads from one array and writes to another; *tiff is assigned only after the output handle has
// closed, so a false return leaves it as it was.
bool ApplyTiffStorage(QByteArray* tiff, const TiffStorage& storage)
{
    if (!storage.Valid)
        return false;
    QByteArray input = *tiff;
    MemoryFile source{&input};
    const TiffHandle in = openMemory(source, "rm");
    if (!in)
        return false;
    uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(in.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(in.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(in.get(), TIFFTAG_PLANARCONFIG, &planar);
    uint32_t width = 0, height = 0;
    // The copy loop below goes by whole scanlines with all samples together, which tiled files and
    // separate planes do not offer.
    if (planar != PLANARCONFIG_CONTIG || TIFFIsTiled(in.get()) || TIFFGetField(in.get(), TIFFTAG_IMAGEWIDTH, &width) != 1
        || TIFFGetField(in.get(), TIFFTAG_IMAGELENGTH, &height) != 1)
        return false;

    QByteArray written;
    MemoryFile target{&written};
    {
        // The inner scope closes this handle before written is used, so that whatever libtiff
        // writes on closing is in the array. The l in the mode asks for little-endian output on
        // any machine.
        const TiffHandle out = openMemory(target, "wl");
        if (!out)
            return false;
        TIFF* o = out.get();
        TIFF* i = in.get();
        bool ok = copyField<uint32_t>(i, o, TIFFTAG_IMAGEWIDTH) && copyField<uint32_t>(i, o, TIFFTAG_IMAGELENGTH)
            && copyField<uint16_t>(i, o, TIFFTAG_BITSPERSAMPLE) && copyField<uint16_t>(i, o, TIFFTAG_SAMPLESPERPIXEL)
            && copyField<uint16_t>(i, o, TIFFTAG_PHOTOMETRIC) && copyField<uint16_t>(i, o, TIFFTAG_PLANARCONFIG)
            && copyField<uint16_t>(i, o, TIFFTAG_ORIENTATION) && copyField<uint16_t>(i, o, TIFFTAG_RESOLUTIONUNIT)
            && copyField<float>(i, o, TIFFTAG_XRESOLUTION) && copyField<float>(i, o, TIFFTAG_YRESOLUTION)
            && copyField<uint16_t>(i, o, TIFFTAG_SAMPLEFORMAT);
        uint16_t extraCount = 0;
        uint16_t* extra = nullptr;
        // libtiff checks the count against SamplesPerPixel, so that tag has to be set first.
        if (TIFFGetField(i, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) == 1)
            ok = ok && TIFFSetField(o, TIFFTAG_EXTRASAMPLES, extraCount, extra) == 1;
        uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        // The number of entries follows from BitsPerSample, already set above: 8 bits mean 256
        // values for each colour.
        if (TIFFGetField(i, TIFFTAG_COLORMAP, &red, &green, &blue) == 1)
            ok = ok && TIFFSetField(o, TIFFTAG_COLORMAP, red, green, blue) == 1;
        uint32_t iccSize = 0;
        void* icc = nullptr;
        if (TIFFGetField(i, TIFFTAG_ICCPROFILE, &iccSize, &icc) == 1)
            ok = ok && TIFFSetField(o, TIFFTAG_ICCPROFILE, iccSize, icc) == 1;

        // Bits and samples come from the file being rewritten, not from the source whose choices
        // are applied, as the two may differ.
        const int compression = SavedTiffCompression(storage.Compression, bits, samples);
        ok = ok && TIFFSetField(o, TIFFTAG_COMPRESSION, uint16_t(compression)) == 1;
        const bool predicts = compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE;
        // The predictor tag belongs to the LZW and Deflate codecs, so it can be set only after the
        // compression. Other predictors, such as the floating-point one, are not carried over.
        if (predicts && storage.Predictor == PREDICTOR_HORIZONTAL && (bits == 8 || bits == 16))
            ok = ok && TIFFSetField(o, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL)) == 1;
        if (storage.FillOrder == FILLORDER_LSB2MSB)
            ok = ok && TIFFSetField(o, TIFFTAG_FILLORDER, uint16_t(FILLORDER_LSB2MSB)) == 1;
        if (storage.HasPageNumber)
            ok = ok && TIFFSetField(o, TIFFTAG_PAGENUMBER, uint16_t(storage.Page), uint16_t(storage.Pages)) == 1;
        if (storage.WhitePoint.size() == 2)
            ok = ok && TIFFSetField(o, TIFFTAG_WHITEPOINT, storage.WhitePoint.data()) == 1;
        if (storage.PrimaryChromaticities.size() == 6)
            ok = ok && TIFFSetField(o, TIFFTAG_PRIMARYCHROMATICITIES, storage.PrimaryChromaticities.data()) == 1;
        // The default depends on the row size and the codec, so it is asked for once width, bits,
        // samples and compression are set.
        ok = ok && TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(o, 0)) == 1;
        if (!ok)
            return false;

        // Both files have the same width, bits and samples, so one buffer fits both. Rows go
        // strictly from top to bottom because compressed strips are decoded and encoded in
        // sequence.
        std::vector<uint8_t> row(size_t(TIFFScanlineSize(i)));
        for (uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(i, row.data(), y, 0) != 1 || TIFFWriteScanline(o, row.data(), y, 0) != 1)
                return false;
        }
        if (TIFFWriteDirectory(o) != 1)
            return false;
    }
    *tiff = written;
    return true;
}
