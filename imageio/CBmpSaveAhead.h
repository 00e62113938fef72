// CBmpSaveAhead: a BMP save begun before the picture is final.
//
// When only a small part of the picture is still to change (a fill changes
// nothing outside its area), the file can be written while that part is
// worked on, and the disk can take it meanwhile. Begin starts a thread that
// writes the whole file, as the picture is then, to a file with no name yet
// and flushes it to disk; Finish writes the part that changed since and
// commits the file as SaveImageToFile does (the same
// bytes, the same flush to disk, the same atomic replacement of the
// target). Until Finish succeeds there is nothing to see beside the target:
// the file gets its name only on commit, so a process ended at any moment
// leaves no temporary file behind.
//
// The thread holds a shared copy of the picture until it has written it. A
// write to the bitmap in that time would copy the whole picture first, so
// whoever changes it calls ReleasePicture before the first write, and tells
// Finish every area it changed.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include <QImage>
#include <QRect>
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
    static std::unique_ptr<CBmpSaveAhead> Begin(const CBitmap& bitmap, const QString& path);

    ~CBmpSaveAhead();   // without Finish: the file is dropped
    CBmpSaveAhead(const CBmpSaveAhead&) = delete;
    CBmpSaveAhead& operator=(const CBmpSaveAhead&) = delete;

    // Blocks until the thread has written the file and let go of the picture.
    void ReleasePicture();

    // Writes the rows of `changed` (empty: nothing changed) from the final
    // picture, whole (the disk takes one stretch of rows sooner than many
    // short pieces), and commits. Status as SaveImageToFile: Ok, or GenericError when a write
    // or the commit failed.
    Status Finish(const CBitmap& bitmap, const QRect& changed);

private:
    explicit CBmpSaveAhead(const QString& path);
    void join();

    QSaveFile m_file;
    QSize m_size;              // of the picture the header describes
    QImage::Format m_format = QImage::Format_Invalid;
    QImage m_picture;          // the thread's copy, until it is done
    std::promise<void> m_released;
    std::future<void> m_releasedSeen;
    bool m_written = false;    // the thread's, until it is joined
    std::thread m_thread;
};
