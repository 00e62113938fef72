// CBatchRunner: the workers of a folder run.
#include "CBatchRunner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include "CFillEngine.h"
#include "CStructureFill.h"
#include "CTerminalProgress.h"

namespace {

// Photos whose header is read for the default number of jobs: enough to see
// how large the photos are, few enough to cost nothing on a million.
constexpr int kSizeSamples = 32;
constexpr int64_t kBytesPerPixelInFlight = 12;
// Room below which a disk that refused a result is taken to be full.
constexpr int64_t kFullDiskBytes = 1 << 20;

} // namespace

// Counts the affinity mask rather than the machine's processors, so a run started under taskset or
// in a cpuset does not count cores it may not use. The second way serves when that call fails, and
// the result is at least 1.
int CBatchRunner::AvailableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return count;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? int(hardware) : 1;
}

int64_t CBatchRunner::AvailableMemory()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : meminfo.readAll().split('\n')) {
            if (line.startsWith("MemAvailable:")) {
                // The prefix is 13 characters long; after it come padding, the number and its
                // unit, so the first word left after trimming is the count in KiB. 16000000 kB
                // gives 16000000 * 1024 / 2 = 8192000000 bytes.
                const int64_t kib = line.mid(13).trimmed().split(' ').value(0).toLongLong();
                if (kib > 0)
                    return kib * 1024 / 2;
            }
        }
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? int64_t(pages) * pageSize / 4 : int64_t(1) << 30;
}

// With 16 cores, 200 photos, 24000000 pixels and 4000000000 bytes, the cores allow 16 and the
// memory 4000000000 / 288000000 = 13, so 13 jobs. A largestPixels of 0, when no size could be
// read, leaves memory out of the reckoning.
int CBatchRunner::DefaultJobs(int cores, int photos, int64_t largestPixels, int64_t memoryBytes)
{
    int64_t jobs = std::min<int64_t>(std::max(cores, 1), std::max(photos, 1));
    if (largestPixels > 0)
        jobs = std::min<int64_t>(jobs, std::max<int64_t>(1, memoryBytes / (largestPixels * kBytesPerPixelInFlight)));
    return int(std::max<int64_t>(jobs, 1));
}

// 16 cores and 4 jobs give a fill 4 threads; with 2 photos left the divisor falls to 2 and the
// share is 8. More jobs than cores divides to 0, which is raised to 1.
int CBatchRunner::ThreadShare(int cores, int jobs, int64_t left)
{
    const int64_t atOnce = std::max<int64_t>(1, std::min<int64_t>(jobs, left));
    return int(std::max<int64_t>(1, cores / atOnce));
}

CBatchRunner::CBatchRunner(FillRequest request, std::vector<PhotoEntry> photos)
    : m_request(std::move(request))
    , m_photos(std::move(photos))
    , m_cores(AvailableCores())
{
    const int count = int(m_photos.size());
    if (m_request.jobs > 0) {
        // A number asked for is taken without looking at memory and capped by the photos; an empty
        // list still gives one worker, which ends at once.
        m_jobs = std::max(1, std::min(m_request.jobs, count));
        return;
    }
    int64_t largest = 0;
    for (int i = 0; i < std::min(count, kSizeSamples); ++i) {
        const QSize size = QImageReader(m_photos[size_t(i)].input).size();
        if (size.isValid())
            largest = std::max<int64_t>(largest, int64_t(size.width()) * size.height());
    }
    m_jobs = DefaultJobs(m_cores, count, largest, AvailableMemory());
}

// The room left must be below 1 MiB or the input's size, whichever is larger: for an 8 MiB photo,
// 5 MiB free counts as full. When statvfs fails the answer is no, and the run goes on.
bool CBatchRunner::diskFull(const PhotoEntry& photo) const
{
    struct statvfs disk = {};
    const QByteArray folder = QFile::encodeName(QFileInfo(photo.output).absolutePath());
    if (statvfs(folder.constData(), &disk) != 0)
        return false;
    const int64_t room = int64_t(disk.f_bavail) * int64_t(disk.f_frsize);
    return room < std::max<int64_t>(kFullDiskBytes, QFileInfo(photo.input).size());
}

// Runs on a worker without the lock, beside other calls of itself, so it may read the members but
// must not write them. The outcome goes back in the result, and Execute counts it.
PhotoResult CBatchRunner::fillOne(const PhotoEntry& photo, int64_t left, CFillEngine& exact, CStructureFill& structure,
                                  const std::atomic<bool>* cancel, const CFillRunner::SaveGuard& guardSave)
{
    QElapsedTimer timer;
    timer.start();
    PhotoResult result;
    const auto failed = [&](const QString& error) {
        result.status = PhotoResult::Status::Failed;
        result.error = error;
        result.seconds = double(timer.nsecsElapsed()) / 1e9;
        return result;
    };

    // Comes before the mask check, so a photo that has its result is skipped even when its mask is
    // gone.
    if (m_request.skipExisting && QFileInfo::exists(photo.output)) {
        result.status = PhotoResult::Status::Skipped;
        result.seconds = double(timer.nsecsElapsed()) / 1e9;
        return result;
    }
    FillRequest one = m_request;
    one.input = photo.input;
    one.output = photo.output;
    one.outDir.clear();
    one.inputs.clear();
    one.threadShare = ThreadShare(m_cores, m_jobs, left);
    if (m_request.selection == SelectionKind::MaskDir) {
        if (!QFileInfo(photo.mask).isFile())
            return failed(QStringLiteral("no mask %1 for %2").arg(photo.mask, photo.input));
        one.selection = SelectionKind::Mask;
        one.maskFile = photo.mask;
    }
    const QString folder = QFileInfo(photo.output).absolutePath();
    // The message begins with "cannot write", the words Execute looks for before it asks diskFull;
    // with other words this failure could not stop the run.
    if (!QDir().mkpath(folder))
        return failed(QStringLiteral("cannot write %1: the folder %2 cannot be made").arg(photo.output, folder));

    CFillRunner runner(std::move(one));
    runner.UseEngines(&exact, &structure);
    // Draws nothing: it only carries the cancel flag to the fill.
    CTerminalProgress carrier(nullptr, {}, cancel);
    int code = CFillRunner::ExitFailure;
    // An exception that left a worker's thread function would end the whole process, so it becomes
    // this photo's failure instead.
    try {
        code = runner.Execute(&carrier, guardSave);
    } catch (const std::bad_alloc&) {
        return failed(QStringLiteral("not enough memory to fill %1; nothing was written").arg(photo.input));
    } catch (const std::exception& e) {
        return failed(QStringLiteral("%1: %2; nothing was written").arg(photo.input, QString::fromLocal8Bit(e.what())));
    }
    result.seed = runner.Seed();
    // Success is tested before the flag, so a photo completed just as the cancel came is still
    // Done. Another exit code with the flag set becomes Interrupted, whatever its cause, and is
    // not counted as failed.
    if (code == CFillRunner::ExitSuccess) {
        result.status = PhotoResult::Status::Done;
        result.filled = runner.FilledPixels();
        result.seconds = double(timer.nsecsElapsed()) / 1e9;
        return result;
    }
    if (cancel != nullptr && cancel->load()) {
        result.status = PhotoResult::Status::Interrupted;
        result.seconds = double(timer.nsecsElapsed()) / 1e9;
        return result;
    }
    return failed(runner.ErrorMessage());
}

int CBatchRunner::Execute(const std::atomic<bool>* cancel, const Finished& finished, const Tick& tick,
                          const CFillRunner::SaveGuard& guardSave)
{
    std::mutex lock;
    std::condition_variable ended;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    // Set before the threads start: if the workers counted themselves in, the wait below could see
    // 0 and end before they had begun.
    int running = m_jobs;
    const size_t count = m_photos.size();

    const auto work = [&] {
        // Engines of the worker's own: one job at a time on each.
        CFillEngine exact;
        CStructureFill structure;
        while (!stop.load() && !(cancel != nullptr && cancel->load())) {
            const size_t i = next.fetch_add(1);
            if (i >= count)
                break;
            const PhotoEntry& photo = m_photos[i];
            const PhotoResult result = fillOne(photo, int64_t(count - i), exact, structure, cancel, guardSave);
            // Worked out before the lock is taken, so a slow disk holds up neither the other
            // workers nor the ticks.
            const bool full = result.status == PhotoResult::Status::Failed
                              && result.error.startsWith(QLatin1String("cannot write")) && diskFull(photo);
            std::lock_guard<std::mutex> hold(lock);
            switch (result.status) {
            case PhotoResult::Status::Done:
                ++m_done;
                break;
            case PhotoResult::Status::Skipped:
                ++m_skipped;
                break;
            case PhotoResult::Status::Failed:
                ++m_failed;
                break;
            case PhotoResult::Status::Interrupted:
                break;
            }
            if (finished)
                finished(photo, result);
            if (full && m_stopReason.isEmpty()) {
                m_stopReason = QStringLiteral("the disk of %1 is full: stopped; the photos not begun are left for "
                                              "another run (--skip-existing passes over the ones done)")
                                   .arg(QFileInfo(photo.output).absolutePath());
                stop.store(true);
            }
        }
        std::lock_guard<std::mutex> hold(lock);
        --running;
        ended.notify_all();
    };

    std::vector<std::thread> workers;
    workers.reserve(size_t(m_jobs));
    for (int j = 0; j < m_jobs; ++j)
        workers.emplace_back(work);
    {
        // wait_for gives up the lock while it sleeps, which lets the workers report. It wakes
        // after 250 ms or when a worker ends, and tick then runs with the lock held again.
        std::unique_lock<std::mutex> hold(lock);
        while (running > 0) {
            ended.wait_for(hold, std::chrono::milliseconds(250));
            if (tick)
                tick();
        }
    }
    // running reaches 0 shortly before the threads return, and destroying a std::thread that was
    // not joined ends the process.
    for (std::thread& worker : workers)
        worker.join();
    return m_failed > 0 || !m_stopReason.isEmpty() ? CFillRunner::ExitFailure : CFillRunner::ExitSuccess;
}
