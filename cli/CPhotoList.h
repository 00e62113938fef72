// The photos of a folder run: what the INPUTs name, in their sorted order,
// and where each one's result and mask are.
//
// Everything here is decided before any photo is filled, so that a run that
// would write two results to one name, or a result over its own input,
// is refused before it has cost anything.
#pragma once

#include <vector>

#include <QString>

#include "CFillCommandLine.h"

struct PhotoEntry
{
    QString input;      // as found: the INPUT itself, or INPUT/relative
    QString relative;   // below its INPUT folder, '/'-separated; the name alone for a file
    QString output;     // DIR/relative, its extension changed by --format
    QString mask;       // --mask-dir: MDIR/relative with .png; else empty
};

class CPhotoList
{
public:
    // Lists the photos of request.inputs. Returns false with *error set when
    // an INPUT does not exist or nothing is left to fill; the command line
    // is then wrong (exit 2).
    bool Gather(const FillRequest& request, QString* error);

    // Works out every output (and mask) and refuses, with *error, a list in
    // which two photos would share a result or a result would replace a
    // photo.
    bool PlanOutputs(const FillRequest& request, QString* error);

    // Keeps the photos whose position in the list is index modulo count.
    void KeepShard(int index, int count);

    const std::vector<PhotoEntry>& Photos() const { return m_photos; }
    // Files in the folders that are not photos, hidden ones included.
    int PassedOver() const { return m_passedOver; }

    // Whether the file name has the extension of an image velmora-fill reads
    // and writes (.png .jpg .jpeg .bmp .dib .rle .gif .tif .tiff, any case).
    static bool IsImageName(const QString& name);

private:
    void gatherFolder(const QString& root, const QString& below, bool recursive, const QString& skipFolder);

    std::vector<PhotoEntry> m_photos;
    int m_passedOver = 0;
};
