// CBmpSaveAhead: a BMP save begun before the picture is final.
//
// When only a band of rows can still change (a fill changes nothing outside
// its area), the other rows can go to the file while the band is worked on,
// and the disk can take them meanwhile. Begin starts a thread that writes
// the header and every row outside the band to a file with no name yet, and
// has the system start writing them out; Finish writes the band and commits
// the file as SaveImageToFile does (the same bytes, the same flush to disk,
// the same atomic replacement of the target). Until Finish succeeds there is
// nothing to see beside the target: the file gets its name only on commit,
// so a process ended at any moment leaves no temporary file behind.
//
// The thread holds a shared copy of the picture until it has written its
// rows. A write to the bitmap in that time would copy the whole picture
// first, so the code changing the band calls ReleasePicture before its first
// write; after that, and until Finish, only the band may be changed.
#pragma once

#include <memory>
#include <thread>

#include <QImage>
#include <QSaveFile>
#include <QString>

#include "CBitmap.h"

class CBmpSaveAhead
{
public:
    // Null when the save cannot begin ahead: not a picture the 24-bit BMP
    // writer takes as it is, a file system that cannot hold a file without
    // a name, or a target that cannot be opened. The caller then saves with
    // SaveImageToFile once the picture is final, which says why it failed.
    // Rows top .. bottom - 1 may still change.
    static std::unique_ptr<CBmpSaveAhead> Begin(const CBitmap& bitmap, const QString& path, int top, int bottom);

    ~CBmpSaveAhead();   // without Finish: the file is dropped
    CBmpSaveAhead(const CBmpSaveAhead&) = delete;
    CBmpSaveAhead& operator=(const CBmpSaveAhead&) = delete;

    // Blocks until the thread has written its rows and let go of the picture.
    void ReleasePicture();

    // Writes the band from the final picture and commits. Status as
    // SaveImageToFile: Ok, or GenericError when a write or the commit failed.
    Status Finish(const CBitmap& bitmap);

private:
    CBmpSaveAhead(const QString& path, int top, int bottom);

    QSaveFile m_file;
    int m_top;
    int m_bottom;
    QSize m_size;              // of the picture the header describes
    QImage::Format m_format = QImage::Format_Invalid;
    QImage m_picture;   // the thread's copy, until it is done
    bool m_written = false;
    std::thread m_thread;
};
