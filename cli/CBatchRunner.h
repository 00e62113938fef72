// A folder run: the photos of a CPhotoList filled several at a time, each
// by a CFillRunner on engines of its worker's own.
//
// Workers take the photos in list order. A photo that fails is counted and
// the others go on; only a full disk stops the run, since every photo after
// it would fail the same way. The cores are shared: a fill gets its share
// of them (all of them when a single photo is left), and no more than the
// engine would give a job of its size, so a folder of small photos keeps
// every core busy with one thread each. Memory stays bounded by the photos
// in flight, which the default number of jobs keeps within the memory
// available.
//
// Threading: Execute runs the workers and returns when all have ended; the
// callbacks run under the runner's lock, `finished` on the worker that
// ended a photo, `tick` on the calling thread a few times a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include <QString>

#include "CFillCommandLine.h"
#include "CFillReport.h"
#include "CFillRunner.h"
#include "CPhotoList.h"

class CBatchRunner
{
public:
    using Finished = std::function<void(const PhotoEntry&, const PhotoResult&)>;
    using Tick = std::function<void()>;

    CBatchRunner(FillRequest request, std::vector<PhotoEntry> photos);

    // The photos in flight at most, and the threads a fill may take.
    int Jobs() const { return m_jobs; }

    // cancel (may be null) stops the run: fills in progress end without
    // writing, no photo more is begun. Returns one of CFillRunner::ExitCode
    // (never ExitInterrupted: the caller knows whether it cancelled).
    int Execute(const std::atomic<bool>* cancel, const Finished& finished, const Tick& tick = {},
                const CFillRunner::SaveGuard& guardSave = {});

    int Done() const { return m_done; }
    int Skipped() const { return m_skipped; }
    int Failed() const { return m_failed; }
    // Why the run stopped before its end (a full disk); empty otherwise.
    QString StopReason() const { return m_stopReason; }

    // The cores this process may run on.
    static int AvailableCores();
    // Memory the photos in flight may take: half of what the system has available.
    static int64_t AvailableMemory();
    // Photos at once: one per core, no more than there are photos, and no
    // more than the memory holds at about 12 bytes a pixel of the largest
    // photo (its pixels, a decoder's copy and an encoder's rows).
    static int DefaultJobs(int cores, int photos, int64_t largestPixels, int64_t memoryBytes);
    // A fill's share of the cores when `left` photos (the one starting
    // included) remain to be begun and `jobs` run at once.
    static int ThreadShare(int cores, int jobs, int64_t left);

private:
    PhotoResult fillOne(const PhotoEntry& photo, int64_t left, CFillEngine& exact, CStructureFill& structure,
                        const std::atomic<bool>* cancel, const CFillRunner::SaveGuard& guardSave);
    bool diskFull(const PhotoEntry& photo) const;

    FillRequest m_request;
    std::vector<PhotoEntry> m_photos;
    int m_cores = 1;
    int m_jobs = 1;
    int m_done = 0;
    int m_skipped = 0;
    int m_failed = 0;
    QString m_stopReason;
};
