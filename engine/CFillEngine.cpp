// CFillEngine: frame of the fill job, best-match search and pixel transfer.
#include "CFillEngine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "CDiffCost.h"
#include "SurfaceAccess.h"
#include "TargetOrder.h"

namespace {

// The grids' cells are read by every thread of a job while the committing
// thread writes them; a value read while it changes belongs to a visit that
// the commit check throws away, but it must still be read whole.
uint32_t loadRelaxed(const uint32_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
int32_t loadRelaxed(const int32_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
void storeRelaxed(uint32_t& v, uint32_t value) { __atomic_store_n(&v, value, __ATOMIC_RELAXED); }
void storeRelaxed(int32_t& v, int32_t value) { __atomic_store_n(&v, value, __ATOMIC_RELAXED); }

// One turn of a wait for another thread: tells the processor so, where it
// can be told (about 40 ns on x86).
inline void spinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

const int32_t* CFillEngine::costByValue()
{
    // Entry 255 + i holds DiffCost[-i] for i in -255 .. 255, and 65536 for
    // i in 256 .. 511: read at (table - c)[v] it gives DiffCost[c - v] for a
    // channel value v, and 65536 for the field value of a blocked pixel.
    struct Holder
    {
        int32_t values[767];
        Holder()
        {
            for (int i = -255; i <= 511; ++i)
                values[i + 255] = i <= 255 ? CDiffCost::At(-i) : 65536;
        }
    };
    static const Holder holder;
    return holder.values + 255;
}

CFillEngine::CFillEngine() : m_pool(std::make_unique<CFillThreadPool>()) {}

CFillEngine::~CFillEngine() = default;

CFillEngine& CFillEngine::Instance()
{
    static CFillEngine engine;
    return engine;
}

int32_t CFillEngine::ThreadCount() const
{
    if (m_threadCount > 0)
        return m_threadCount;
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int32_t>(hardware) : 1;
}

int32_t CFillEngine::ThreadsFor(int64_t visits) const
{
    if (visits <= 1)
        return 1;
    if (m_threadCount > 0)
        return m_threadCount;
    return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(ThreadCount(), visits / kVisitsPerThread)));
}

int CFillEngine::FillJobProc(IFillSurface* surface, IFillProgress* progress,
                             const FillCompletion& done, const FillJobOptions& options)
{
    m_figures = FillJobFigures{};
    int result = -1;
    if (surface != nullptr) {
        try {
            result = runJob(*surface, progress, options);
        } catch (...) {
            // Out of memory, in this thread or a worker, or a surface or
            // progress adapter that throws: the locks are already released
            // by their guards, the workers are back waiting and the image was
            // not touched. Give the memory back; the completion must still be
            // called, the caller waits for it.
            releaseGrids();
            result = -1;
        }
    }
    m_figures.result = result;
    if (done)
        done(result);
    return result;
}

int CFillEngine::runJob(IFillSurface& surface, IFillProgress* progress, const FillJobOptions& options)
{
    if (progress != nullptr)
        progress->SetLabel(kLabelPreparing);

    m_figures.seed = options.seed ? *options.seed : static_cast<uint32_t>(std::time(nullptr));

    int32_t margin = m_firstMargin;
    for (int32_t attempt = 1;; ++attempt) {
        m_figures.attempts = attempt;
        if (prepare(surface, margin) != Outcome::Finished)
            return -1;
        // A stop asked for while the lists were built ends the job before
        // the ordering, as one during the visits does.
        if (progress != nullptr && progress->IsCancelled())
            return -1;

        // Every attempt starts from the same seed, so a rerun replays the
        // draws of the abandoned one exactly.
        CFillRandom order(m_figures.seed);
        OrderTargets(m_targets, order);
        if (progress != nullptr && progress->IsCancelled())
            return -1;
        const int64_t visits = static_cast<int64_t>(m_targets.size());
        m_figures.visits = visits;

        // One visit's working state per thread, nothing more.
        const int32_t threads = ThreadsFor(visits);
        std::vector<VisitScratch>().swap(m_scratch);
        reserveBudget(bufferBytes() + static_cast<std::size_t>(threads) * sizeof(VisitScratch));
        m_scratch.resize(static_cast<std::size_t>(threads));

        m_offsets.Reset(m_imageWidth, m_imageHeight);
        if (m_budget != 0) {
            const std::size_t used = bufferBytes() - m_offsets.Bytes();
            m_offsets.SetByteLimit(m_budget > used ? m_budget - used : 1);
        } else {
            m_offsets.SetByteLimit(0);
        }
        // What every gathering reads before it may go by tiles.
        m_offsets.EnsureProduced(kScanLimit);

        if (progress != nullptr) {
            progress->SetLabel(kLabelFilling);
            progress->SetRange(0, static_cast<int32_t>(visits));
            progress->SetStep(1);
        }

        const Outcome outcome = runVisits(progress, threads);
        m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes());
        if (outcome == Outcome::Abandoned) {
            // A neighbour lay outside the work area: the whole image it is.
            margin = std::numeric_limits<int32_t>::max();
            continue;
        }
        if (outcome != Outcome::Finished)
            return -1;
        break;
    }

    return writeBack(surface) ? 0 : -1;
}

std::size_t CFillEngine::bufferBytes() const
{
    return m_source.capacity() * sizeof(uint32_t) + m_cells.capacity() * sizeof(Cell)
        + m_targets.capacity() * sizeof(GridPoint) + m_sources.capacity() * sizeof(int32_t)
        + m_tileKnown.capacity() * sizeof(uint64_t) + m_scratch.capacity() * sizeof(VisitScratch)
        + m_offsets.Bytes();
}

void CFillEngine::reserveBudget(std::size_t bytes) const
{
    if (m_budget != 0 && bytes > m_budget)
        throw std::bad_alloc();
}

void CFillEngine::releaseGrids()
{
    std::vector<uint32_t>().swap(m_source);
    std::vector<Cell>().swap(m_cells);
    std::vector<GridPoint>().swap(m_targets);
    std::vector<int32_t>().swap(m_sources);
    std::vector<uint64_t>().swap(m_tileKnown);
    std::vector<VisitScratch>().swap(m_scratch);
    m_offsets.Release();
}

CFillEngine::Outcome CFillEngine::prepare(IFillSurface& surface, int32_t margin)
{
    MaskLock maskLock(surface);
    PixelRows selection, sourceMask;
    if (!surface.LockMasks(selection, sourceMask))
        return Outcome::Failed;
    maskLock.Hold();

    // The masks define the image's size; two masks that disagree with each
    // other, or rows that cannot hold their width, would be read out of bounds.
    const int32_t width = selection.width;
    const int32_t height = selection.height;
    if (width <= 0 || height <= 0 || !UsableRows(selection, width, height, 1)
        || !UsableRows(sourceMask, width, height, 1))
        return Outcome::Failed;
    m_imageWidth = width;
    m_imageHeight = height;

    // Box of the targets and the allowed sources, and how many there are.
    const MaskBox box = ScanMasks(selection, sourceMask, width, height);
    const int64_t targetCount = box.targets;
    const int64_t sourceCount = box.sources;
    if (targetCount == 0 || sourceCount == 0)
        return Outcome::Failed;
    const FillRect area = box.Grown(margin, width, height);

    // Indices into the work area and visit numbers are 32-bit, as is the
    // progress range; a job beyond that is refused rather than overflowed.
    const int64_t cells = static_cast<int64_t>(area.width) * area.height;
    const int64_t padded = (static_cast<int64_t>(area.width) + 2 * kPad) * (static_cast<int64_t>(area.height) + 2 * kPad);
    const int64_t visits = VisitSequenceLength(targetCount);
    if (padded > std::numeric_limits<int32_t>::max() || visits > std::numeric_limits<int32_t>::max())
        throw std::bad_alloc();

    // The previous job's grids go before this job's are allocated.
    std::vector<uint32_t>().swap(m_source);
    std::vector<Cell>().swap(m_cells);
    std::vector<uint64_t>().swap(m_tileKnown);
    m_targets.clear();
    m_sources.clear();
    const int32_t tilesX = (area.width + kTile - 1) >> kTileBits;
    const int32_t tilesY = (area.height + kTile - 1) >> kTileBits;
    const std::size_t tiles = static_cast<std::size_t>(tilesX) * static_cast<std::size_t>(tilesY);
    const std::size_t need = static_cast<std::size_t>(padded) * sizeof(uint32_t) + static_cast<std::size_t>(cells) * sizeof(Cell)
        + tiles * sizeof(uint64_t)
        + static_cast<std::size_t>(std::max<int64_t>(visits, static_cast<int64_t>(m_targets.capacity()))) * sizeof(GridPoint)
        + static_cast<std::size_t>(std::max<int64_t>(sourceCount, static_cast<int64_t>(m_sources.capacity()))) * sizeof(int32_t);
    reserveBudget(need);
    m_source.assign(static_cast<std::size_t>(padded), kBlocked);
    m_cells.assign(static_cast<std::size_t>(cells), Cell{0, -1});
    m_tileKnown.assign(tiles, 0);
    m_tilesX = tilesX;
    m_tilesY = tilesY;
    m_targets.reserve(static_cast<std::size_t>(visits));
    m_sources.reserve(static_cast<std::size_t>(sourceCount));
    m_area = area;
    m_paddedWidth = area.width + 2 * kPad;
    m_figures.workArea = area;

    // TargetList and SourceList in row-major order; inside the work area that
    // is the order the whole image would give them.
    for (int32_t y = 0; y < area.height; ++y) {
        const uint8_t* sel = RowAt(selection, area.y + y) + area.x;
        const uint8_t* src = RowAt(sourceMask, area.y + y) + area.x;
        Cell* cell = &m_cells[static_cast<std::size_t>(y) * area.width];
        const int32_t rowStart = (y + kPad) * m_paddedWidth + kPad;
        for (int32_t x = 0; x < area.width; ++x) {
            if (sel[x] == 0) {
                cell[x].work = kKnown;
                m_tileKnown[tileOf(x, y)] |= tileBit(x, y);
            } else
                m_targets.push_back(GridPoint{x, y});
            if (src[x] != 255) {
                m_source[static_cast<std::size_t>(rowStart + x)] = 0;
                m_sources.push_back(rowStart + x);
            }
        }
    }
    maskLock.Release();

    ImageLock imageLock(surface);
    PixelRows image;
    if (!surface.LockImage(area, false, image))
        return Outcome::Failed;
    imageLock.Hold();
    if (!UsableRows(image, area.width, area.height, 3))
        return Outcome::Failed;
    for (int32_t y = 0; y < area.height; ++y) {
        const uint8_t* px = RowAt(image, y);
        Cell* cell = &m_cells[static_cast<std::size_t>(y) * area.width];
        uint32_t* source = &m_source[static_cast<std::size_t>((y + kPad) * m_paddedWidth + kPad)];
        for (int32_t x = 0; x < area.width; ++x, px += 3) {
            const uint32_t colour = px[0] | (uint32_t(px[1]) << 8) | (uint32_t(px[2]) << 16);
            cell[x].work |= colour;
            if (source[x] != kBlocked)
                source[x] = packFields(colour);
        }
    }
    imageLock.Release();
    return Outcome::Finished;
}

// Position p of the run is visit number visits - 1 - p: the sequence is
// visited from its last entry to its first.
GridPoint CFillEngine::targetAt(int64_t position) const
{
    return m_targets[m_targets.size() - 1 - static_cast<std::size_t>(position)];
}

CFillEngine::Outcome CFillEngine::runVisits(IFillProgress* progress, int threads)
{
    const int64_t visits = static_cast<int64_t>(m_targets.size());
    if (m_trace != nullptr)
        m_trace->assign(static_cast<std::size_t>(visits), FillVisitRecord{});
    Outcome outcome = threads > 1 ? runSpeculative(progress, threads) : runSequential(progress);
    if (outcome == Outcome::Finished && progress != nullptr && progress->IsCancelled())
        outcome = Outcome::Cancelled;
    return outcome;
}

CFillEngine::Outcome CFillEngine::runSequential(IFillProgress* progress)
{
    m_figures.threads = 1;
    m_figures.widest = 1;
    VisitScratch& scratch = m_scratch[0];
    const int64_t visits = static_cast<int64_t>(m_targets.size());
    for (int64_t p = 0; p < visits; ++p) {
        // A cancelled job writes nothing, so reading the flag changes no
        // result. It is read before every visit: the first visits of a large
        // selection gather their neighbours from far away and can each take
        // milliseconds, and closing the application waits for this.
        if (progress != nullptr) {
            if (progress->IsCancelled())
                return Outcome::Cancelled;
            progress->StepIt();
        }
        const VisitOutcome outcome = computeVisit(scratch, p, true);
        if (outcome.status == VisitStatus::Abandoned)
            return Outcome::Abandoned;
        applyVisit(p, outcome);
    }
    return Outcome::Finished;
}

// ---------------------------------------------------------------------------
// Speculative execution
//
// Threads take positions of the visit sequence in order, at most `window`
// beyond the last committed one, and compute each against the grids as they
// are (a visit writes only its own target, and only when committed). Commits
// happen in sequence order, by whichever thread holds the committing role.
// A visit read only the pixels within the squared length of the last offset
// its gathering scanned (its reach); the visits committed since it started
// are the only writes it may have missed. A commit that leaves its target's
// colour and source as they were (a later visit of a known pixel that keeps
// its source) writes nothing that any visit reads, so only the commits that
// changed something count. The visit stands if none of their targets lies
// within its reach, and is computed again at its turn otherwise, against
// exactly the grids the visits before it leave: the same state, the same
// stream, the same result as one after the other. (The known-pixel tiles only
// change when a target is first visited, which always counts as a change.)
// The thread that computed the visit looks at the commits made meanwhile as
// soon as it is done, and computes it again at once if one of them is such a
// change: then the committing thread, which every later commit waits for,
// computes again only visits overtaken by commits made after that.
//
// Only as many threads work as the window has room for twice over (the
// others sleep until it grows), so a working thread nearly always finds a
// position free. The calling thread is one of them, the one the job starts
// on: early in a job a visit reaches far, nearly every speculation would be
// thrown away, and the window shrinks to 1 or 2: one visit at a time, on the
// thread whose caches hold the grids it just made, the pool asleep. For each
// visit the commit finds how close before it the first earlier changing
// commit within its reach lies; the window is set so that few visits would
// have had to be computed again had that many others run beside them.
//
// Commits wait for the first uncommitted visit, and the thread computing it
// may lose its core to another program for a whole time slice. A working
// thread that finds positions taken far beyond it, or the window full for a
// while, therefore computes that visit too, against the grids of exactly the
// commits before it; whichever of the two finishes first leaves it in its
// slot, the other's is dropped.

struct CFillEngine::Speculation
{
    // The largest window; a visit looks back twice its window, at most this.
    // Its commit keeps which of the commits that far back changed something.
    static constexpr int32_t kMaxWindow = 256;
    // Commits between window decisions, and the share of them that may fall
    // to be computed again at a wide window.
    static constexpr int32_t kBlock = 64;
    static constexpr int32_t kTolerated = kBlock / 16;
    // With few threads at work a visit computed again at its turn costs
    // little (the others go on computing ahead, and only a few wait), so a
    // window of w visits may have 2 / w of them computed again, a quarter at
    // most and a sixteenth at least.
    static constexpr int32_t tolerated(int32_t window)
    {
        return std::max(kTolerated, std::min(kBlock / 4, 2 * kBlock / window));
    }

    // Lags 1 .. kMaxWindow as bits 0 .. kMaxWindow - 1 of four words.
    static constexpr int32_t kLagWords = kMaxWindow / 64;
    struct LagBits
    {
        uint64_t words[kLagWords] = {};
    };

    // One cache line: positions fit in 32 bits (a job has fewer visits).
    struct alignas(64) Slot
    {
        std::atomic<int32_t> ready{0};      // 1 + the position whose outcome the slot holds
        std::atomic<int32_t> claimed{-1};   // the latest position an outcome was written for
        int32_t start = 0;        // commits when the computation began
        int32_t lookBack = 0;     // lags the visit looked back over
        VisitStatus status = VisitStatus::Done;
        int32_t bestIndex = 0;
        int32_t bestCost = 0;
        int32_t count = 0;
        LagBits within;           // lags whose earlier target lies within the visit's reach
    };
    static_assert(sizeof(Slot) == 64, "a slot is one cache line");

    Speculation(int64_t count, int32_t threadCount) : visits(count), threads(threadCount)
    {
        for (std::atomic<int64_t>& entry : changes)
            entry.store(-1, std::memory_order_relaxed);
    }

    // Whether one of the commits from `start` up to `now` (those made
    // since the visit at p began, as far as they are known) changed the
    // grids and has its target within the visit's reach (`within`, by lag).
    bool missedChange(int64_t p, int64_t start, int64_t now, const uint64_t* within) const
    {
        const int64_t end = std::min(now, p);
        if (end <= start)
            return false;
        // Commits start .. end - 1 are the lags p - end + 1 .. p - start.
        const int64_t nearLag = p - end + 1;
        const int64_t farLag = p - start;
        for (int64_t lag = nearLag; lag <= farLag;) {
            const int64_t bit = lag - 1;
            const int32_t word = static_cast<int32_t>(bit >> 6);
            if (word >= kLagWords)
                break;
            uint64_t bits = within[word] >> (bit & 63);
            const int64_t span = std::min<int64_t>(64 - (bit & 63), farLag - lag + 1);
            if (span < 64)
                bits &= (uint64_t(1) << span) - 1;
            while (bits != 0) {
                const int64_t q = p - (lag + __builtin_ctzll(bits));
                if (changes[q % kChanges].load(std::memory_order_relaxed) == 2 * q + 1)
                    return true;
                bits &= bits - 1;
            }
            lag += span;
        }
        return false;
    }

    // What every thread reads all the time and seldom changes shares a
    // cache line; each of the busy counters has one of its own, so that
    // taking a position does not take the others' lines away.
    const int64_t visits;
    const int32_t threads;
    std::atomic<int32_t> working{1};     // threads 0 .. working - 1 take positions
    std::atomic<int32_t> window{1};
    std::atomic<int32_t> stop{0};        // kRunning, kHalted or kAbandoned
    alignas(64) std::atomic<int64_t> next{0};        // next position to compute
    alignas(64) std::atomic<int64_t> committed{0};   // positions committed
    alignas(64) std::atomic<bool> committing{false};
    alignas(64) std::atomic<int64_t> helped{-1};     // the latest position computed by a helper
    alignas(64) std::atomic<int32_t> sleepers{0};    // working threads waiting for room
    std::atomic<bool> regrouped{false};  // `working` grew: threads are to be let work
    std::mutex mutex;
    std::condition_variable enlist;      // threads beyond `working`, waiting to be let work
    std::condition_variable space;       // working threads waiting for room in the window
    std::condition_variable finished;    // the calling thread
    alignas(64) Slot slots[kMaxWindow];
    // 2 c + 1 for a commit c that changed the grids, 2 c for one that did
    // not, at c modulo kChanges; stored before `committed` tells of c. An
    // uncommitted visit's earlier commits lie less than a window back, and
    // the entry of c is only overwritten by commit c + kChanges.
    static constexpr int32_t kChanges = 2 * kMaxWindow;
    alignas(64) std::atomic<int64_t> changes[kChanges];

    // Committing thread only.
    int32_t widest = 1;
    int64_t ahead = 0;
    int64_t recomputed = 0;
    int32_t blockCommits = 0;
    int32_t nearHits[10] = {};           // visits of the block with nearest <= 2^k
    LagBits changed;                     // lags whose commit changed the grids

    // Pauses (about 40 ns each) a thread with the window full waits for
    // room before it sleeps. Waking a thread costs the committing thread
    // more than that, and a full window seldom lasts longer than a visit
    // computed again.
    static constexpr int32_t kPatience = 1024;
    // Positions taken beyond the first uncommitted one past which its
    // thread counts as held up.
    static constexpr int64_t stalledLag(int32_t working) { return 3 * int64_t(working) + 8; }

    static constexpr int32_t kRunning = 0;
    static constexpr int32_t kHalted = 1;
    static constexpr int32_t kAbandoned = 2;

    // The calling thread only: it reports one StepIt per committed visit,
    // the cancel flag read before each, between its own visits.
    IFillProgress* progress = nullptr;
    int64_t stepped = 0;
    bool cancelled = false;
    // Steps up to `upTo` commits; false once the job is cancelled.
    bool report(int64_t upTo)
    {
        if (progress != nullptr) {
            for (; stepped < upTo && !cancelled; ++stepped) {
                if (progress->IsCancelled())
                    cancelled = true;
                else
                    progress->StepIt();
            }
        }
        return !cancelled;
    }

    void halt(int32_t why)
    {
        int32_t expected = kRunning;
        stop.compare_exchange_strong(expected, why);
        std::lock_guard<std::mutex> lock(mutex);
        enlist.notify_all();
        space.notify_all();
        finished.notify_all();
    }
    bool room() const
    {
        return next.load(std::memory_order_acquire)
            < committed.load(std::memory_order_acquire) + window.load(std::memory_order_relaxed);
    }
};

CFillEngine::Outcome CFillEngine::runSpeculative(IFillProgress* progress, int threads)
{
    // This thread is one of the job's threads; the pool has the others. The
    // pool keeps a thread per hardware thread (or per thread set) whatever
    // the job, so that a small job between two large ones neither stops
    // threads nor starts them again: the ones it does not use stay asleep.
    m_pool->Resize(ThreadCount() - 1);
    m_figures.threads = threads;

    const int64_t visits = static_cast<int64_t>(m_targets.size());
    auto run = std::make_unique<Speculation>(visits, threads);
    Speculation& r = *run;
    r.progress = progress;
    // None of the pool to begin with: the first visits reach far and run
    // one at a time, here, where the grids were just made; a job cancelled
    // then has no thread to wait for.
    m_pool->Start([this, &r](int index) {
        try {
            speculate(r, m_scratch[static_cast<std::size_t>(index) + 1], index + 1);
        } catch (...) {
            r.halt(Speculation::kHalted);
            throw;
        }
    }, 0);

    // Whatever leaves this function, the workers are stopped and back
    // waiting first: they read the grids this engine owns.
    struct Joiner
    {
        CFillThreadPool& pool;
        Speculation& run;
        bool joined = false;
        std::exception_ptr Join()
        {
            joined = true;
            return pool.Wait();
        }
        ~Joiner()
        {
            if (!joined) {
                run.halt(Speculation::kHalted);
                pool.Wait();
            }
        }
    } joiner{*m_pool, r};

    speculate(r, m_scratch[0], 0);
    // Every position is taken: report until the last ones are committed.
    for (;;) {
        const int64_t committed = r.committed.load(std::memory_order_acquire);
        if (!r.report(committed)) {
            r.halt(Speculation::kHalted);
            break;
        }
        if (r.stop.load() != Speculation::kRunning || committed >= visits)
            break;
        std::unique_lock<std::mutex> lock(r.mutex);
        r.finished.wait_for(lock, std::chrono::milliseconds(1), [&] {
            return r.stop.load() != Speculation::kRunning || r.committed.load() >= visits;
        });
    }
    if (std::exception_ptr error = joiner.Join())
        std::rethrow_exception(error);

    m_figures.widest = r.widest;
    m_figures.ahead = r.ahead;
    m_figures.recomputed = r.recomputed;
    for (const VisitScratch& scratch : m_scratch) {
        m_figures.helped += scratch.helps;
        m_figures.refreshed += scratch.refreshes;
    }
    if (r.cancelled)
        return Outcome::Cancelled;
    if (r.stop.load() == Speculation::kAbandoned)
        return Outcome::Abandoned;
    // Only a throwing worker halts a run otherwise, and it was rethrown above.
    return r.committed.load() >= visits ? Outcome::Finished : Outcome::Failed;
}

void CFillEngine::speculate(Speculation& r, VisitScratch& scratch, int index)
{
    const int64_t visits = r.visits;
    // Computes the first uncommitted visit as well, once, unless it is
    // there already: against the grids of exactly the commits before it,
    // whichever result comes first is the same. 1 when it did, -1 when the
    // job was halted meanwhile, 0 when it was not needed.
    const auto helpHead = [&](int32_t window) {
        const int64_t head = r.committed.load(std::memory_order_acquire);
        int64_t helped = r.helped.load(std::memory_order_relaxed);
        if (head >= visits || helped >= head
            || r.slots[head % Speculation::kMaxWindow].ready.load(std::memory_order_acquire) == head + 1
            || !r.helped.compare_exchange_strong(helped, head, std::memory_order_relaxed))
            return 0;
        const VisitOutcome outcome = computeVisit(scratch, head, true, &r.stop);
        if (outcome.status == VisitStatus::Halted)
            return -1;
        ++scratch.helps;
        uint64_t within[Speculation::kLagWords];
        const int32_t lookBack = lagsWithin(head, window, outcome, within);
        if (publish(r, head, head, lookBack, within, outcome))
            takeCommits(r, scratch);
        return 1;
    };
    for (;;) {
        if (r.stop.load(std::memory_order_relaxed) != Speculation::kRunning)
            return;
        if (index == 0 && !r.report(r.committed.load(std::memory_order_acquire))) {
            r.halt(Speculation::kHalted);
            return;
        }
        int64_t p = r.next.load(std::memory_order_acquire);
        if (p >= visits)
            return;
        if (index >= r.working.load(std::memory_order_relaxed)) {
            std::unique_lock<std::mutex> lock(r.mutex);
            r.enlist.wait(lock, [&] {
                return r.stop.load() != Speculation::kRunning || r.next.load() >= visits || index < r.working.load();
            });
            continue;
        }
        const int64_t committed = r.committed.load(std::memory_order_acquire);
        const int32_t window = r.window.load(std::memory_order_relaxed);
        // Each working thread holds about one position being computed, so
        // positions taken far beyond the first uncommitted one mean that
        // its thread is held up (most often it lost its core to another
        // program): compute it here too rather than wait for the window to
        // fill. Right after its commit the next held-up one is found alike.
        if (p - committed > Speculation::stalledLag(r.working.load(std::memory_order_relaxed)) && p < committed + window) {
            const int helped = helpHead(window);
            if (helped < 0)
                return;
            if (helped > 0)
                continue;
        }
        if (p >= committed + window) {
            // Every free position is being computed or waits for a slow one
            // before it; that is usually over within a visit. Wait a little,
            // then sleep until a commit makes room.
            bool roomNow = false;
            for (int spin = 0; spin < 64 && !roomNow; ++spin) {
                spinPause();
                roomNow = r.room();
            }
            if (!roomNow) {
                // The window is full and has been for a while: most often
                // the first uncommitted visit is still being computed, on a
                // thread that may have lost its core.
                const int helped = helpHead(window);
                if (helped < 0)
                    return;
                if (helped > 0)
                    continue;
                for (int spin = 0; spin < Speculation::kPatience && !roomNow; ++spin) {
                    spinPause();
                    roomNow = r.room() || r.stop.load(std::memory_order_relaxed) != Speculation::kRunning;
                }
                if (roomNow)
                    continue;
                // A sleeper counts itself before it looks at the commits;
                // the committing thread looks at the count after it has
                // published them, and clears it as it wakes the sleepers.
                std::unique_lock<std::mutex> lock(r.mutex);
                for (;;) {
                    r.sleepers.fetch_add(1);
                    if (r.stop.load() != Speculation::kRunning || r.next.load() >= visits
                        || index >= r.working.load() || r.next.load() < r.committed.load() + r.window.load())
                        break;
                    if (index == 0) {
                        // The calling thread goes on reporting meanwhile.
                        r.space.wait_for(lock, std::chrono::milliseconds(1));
                        break;
                    }
                    r.space.wait(lock);
                }
            }
            continue;
        }
        if (!r.next.compare_exchange_weak(p, p + 1, std::memory_order_acq_rel))
            continue;

        // What the grids hold from here on includes every commit before
        // `start`; the check at commit covers the ones after it.
        if (m_slowVisit >= 0 && visits - 1 - p == m_slowVisit)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_slowMilliseconds));
        int64_t start = r.committed.load(std::memory_order_acquire);
        VisitOutcome outcome = computeVisit(scratch, p, start == p, &r.stop);
        if (outcome.status == VisitStatus::Halted)
            return;
        uint64_t within[Speculation::kLagWords];
        int32_t lookBack = lagsWithin(p, window, outcome, within);
        // A commit made meanwhile that changed a pixel within the visit's
        // reach would have it computed again at its turn, by the committing
        // thread, with every commit after it waiting. Compute it again here
        // at once instead, against the grids as they are now: the commits
        // from the new start on are checked at its turn as before.
        while (outcome.status == VisitStatus::Done) {
            const int64_t now = r.committed.load(std::memory_order_acquire);
            // Once p is committed (a helper was first), nothing waits for this.
            if (now > p || !r.missedChange(p, start, now, within))
                break;
            start = now;
            outcome = computeVisit(scratch, p, start == p, &r.stop);
            if (outcome.status == VisitStatus::Halted)
                return;
            ++scratch.refreshes;
            lookBack = lagsWithin(p, window, outcome, within);
        }
        if (publish(r, p, start, lookBack, within, outcome))
            takeCommits(r, scratch);
    }
}

// The lags whose earlier target lies within the reach of the visit at
// position p, looking back as far as any lag this visit can have and as far
// again for the window choice; returns how far that is.
int32_t CFillEngine::lagsWithin(int64_t p, int32_t window, const VisitOutcome& outcome, uint64_t* words) const
{
    const int32_t lookBack = static_cast<int32_t>(std::min<int64_t>(std::min(2 * window, Speculation::kMaxWindow), p));
    std::fill(words, words + Speculation::kLagWords, uint64_t(0));
    const GridPoint t = targetAt(p);
    const GridPoint* earlier = &m_targets[m_targets.size() - 1 - static_cast<std::size_t>(p)];
    int32_t lag = 1;
#if defined(__SSE2__)
    {
        // Four lags at a time: the offsets as 16-bit pairs, their squared
        // lengths by one multiply-add. An offset beyond 16 bits saturates
        // and comes out shorter, so a lag is only ever taken as within
        // reach too often (a visit computed again), never too seldom.
        const __m128i origin = _mm_set_epi32(t.y, t.x, t.y, t.x);
        const __m128i reach = _mm_set1_epi32(static_cast<int32_t>(
            std::min<int64_t>(outcome.reach, std::numeric_limits<int32_t>::max())));
        for (; lag + 3 <= lookBack; lag += 4) {
            const __m128i a = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(earlier + lag)), origin);
            const __m128i b = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(earlier + lag + 2)), origin);
            const __m128i d = _mm_packs_epi32(a, b);
            const __m128i beyond = _mm_cmpgt_epi32(_mm_madd_epi16(d, d), reach);
            const uint64_t bits = uint64_t(~_mm_movemask_ps(_mm_castsi128_ps(beyond)) & 0xf);
            words[(lag - 1) >> 6] |= bits << ((lag - 1) & 63);
        }
    }
#endif
    for (; lag <= lookBack; ++lag) {
        const int64_t dx = earlier[lag].x - t.x;
        const int64_t dy = earlier[lag].y - t.y;
        words[(lag - 1) >> 6] |= uint64_t(dx * dx + dy * dy <= outcome.reach) << ((lag - 1) & 63);
    }
    return lookBack;
}

// Leaves the outcome of position p, computed after `start` commits, in its
// slot, unless a helper was first with it (or the owner, for a helper).
bool CFillEngine::publish(Speculation& r, int64_t p, int64_t start, int32_t lookBack, const uint64_t* within,
                          const VisitOutcome& outcome)
{
    // Positions only grow, so the slot's claim tells whether p was written.
    Speculation::Slot& slot = r.slots[p % Speculation::kMaxWindow];
    const int32_t position = static_cast<int32_t>(p);
    int32_t claimed = slot.claimed.load(std::memory_order_relaxed);
    do {
        if (claimed >= position)
            return false;
    } while (!slot.claimed.compare_exchange_weak(claimed, position, std::memory_order_relaxed));
    slot.start = static_cast<int32_t>(start);
    slot.lookBack = lookBack;
    slot.status = outcome.status;
    slot.bestIndex = outcome.bestIndex;
    slot.bestCost = outcome.bestCost;
    slot.count = outcome.count;
    std::copy(within, within + Speculation::kLagWords, slot.within.words);
    slot.ready.store(position + 1, std::memory_order_seq_cst);
    return true;
}

void CFillEngine::takeCommits(Speculation& r, VisitScratch& scratch)
{
    const int64_t visits = r.visits;
    {
        // Take the committing role if nobody has it; whoever gives it up
        // looks once more, so a slot made ready meanwhile is never left (the
        // ready flag is stored before the role is looked at, the role given
        // up before the flag is looked at, all sequentially consistent). The
        // role is read before it is asked for, so that a thread that finds it
        // held leaves its cache line alone.
        while (!r.committing.load(std::memory_order_seq_cst) && !r.committing.exchange(true, std::memory_order_seq_cst)) {
            commitReady(r, scratch);
            r.committing.store(false, std::memory_order_seq_cst);
            wakeWorkers(r);
            const int64_t c = r.committed.load(std::memory_order_seq_cst);
            if (c >= visits || r.stop.load() != Speculation::kRunning
                || r.slots[c % Speculation::kMaxWindow].ready.load(std::memory_order_seq_cst) != c + 1)
                break;
        }
    }
}

void CFillEngine::commitReady(Speculation& r, VisitScratch& scratch)
{
    const int64_t visits = r.visits;
    int64_t c = r.committed.load(std::memory_order_relaxed);
    const int64_t first = c;
    while (c < visits && r.stop.load(std::memory_order_relaxed) == Speculation::kRunning) {
        Speculation::Slot& slot = r.slots[c % Speculation::kMaxWindow];
        if (slot.ready.load(std::memory_order_acquire) != c + 1)
            break;
        // Commits are the one thing done in sequence: have the slot and the
        // target cell of a commit a little ahead on their way meanwhile.
        if (c + 2 < visits) {
            __builtin_prefetch(&r.slots[(c + 2) % Speculation::kMaxWindow]);
            const GridPoint ahead = targetAt(c + 2);
            __builtin_prefetch(&m_cells[static_cast<std::size_t>(ahead.y) * m_area.width + ahead.x], 1);
        }
        VisitOutcome outcome{slot.status, slot.bestIndex, slot.bestCost, slot.count, 0};
        // Only an earlier commit that changed what the visit read can make
        // its result differ: the nearest such lag within its reach.
        int32_t nearest = slot.lookBack + 1;
        for (int32_t word = 0; word * 64 < slot.lookBack; ++word) {
            const uint64_t both = slot.within.words[word] & r.changed.words[word];
            if (both != 0) {
                nearest = word * 64 + __builtin_ctzll(both) + 1;
                break;
            }
        }
        if (outcome.status == VisitStatus::NeedsOffsets || nearest <= c - slot.start) {
            // Let the others see how far the commits are, then compute this
            // visit again: every visit before it is in the grids now.
            r.committed.store(c, std::memory_order_release);
            outcome = computeVisit(scratch, c, true, &r.stop);
            if (outcome.status == VisitStatus::Halted)
                return;
            ++r.recomputed;
        } else if (slot.start < c) {
            ++r.ahead;
        }
        if (outcome.status == VisitStatus::Abandoned) {
            r.committed.store(c, std::memory_order_release);
            r.halt(Speculation::kAbandoned);
            return;
        }
        // The history of changing commits moves on by one lag.
        const bool changed = applyVisit(c, outcome);
        r.changes[c % Speculation::kChanges].store(2 * c + int64_t(changed), std::memory_order_relaxed);
        for (int32_t word = Speculation::kLagWords - 1; word > 0; --word)
            r.changed.words[word] = (r.changed.words[word] << 1) | (r.changed.words[word - 1] >> 63);
        r.changed.words[0] = (r.changed.words[0] << 1) | uint64_t(changed);
        ++c;

        for (int k = 0; k < 10; ++k)
            r.nearHits[k] += nearest <= (1 << k);
        if (++r.blockCommits == Speculation::kBlock) {
            // Visits run beside about half a window of others. Choose the
            // largest window at which few of these visits would have had to
            // be computed again, at most twice the current one (as far as
            // they looked back), and let half of it work.
            const int32_t current = r.window.load(std::memory_order_relaxed);
            int32_t chosen = 1;
            for (int k = 0; k < 9 && (2 << k) <= std::min(2 * current, Speculation::kMaxWindow); ++k)
                if (r.nearHits[k] <= Speculation::tolerated(2 << k))
                    chosen = 2 << k;
            const int32_t working = std::max(1, std::min(r.threads, chosen / 2));
            r.window.store(chosen, std::memory_order_relaxed);
            r.blockCommits = 0;
            std::fill(std::begin(r.nearHits), std::end(r.nearHits), 0);
            // The threads let work are woken once the role is given up.
            const int32_t before = r.working.load(std::memory_order_relaxed);
            if (working != before) {
                r.working.store(working);
                if (working > before)
                    r.regrouped.store(true);
                r.widest = std::max(r.widest, working);
            }
        }
        if (((c - first) & 7) == 0)
            r.committed.store(c, std::memory_order_release);
    }
    r.committed.store(c, std::memory_order_seq_cst);
    if (c >= visits) {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.finished.notify_all();
        r.enlist.notify_all();
        r.space.notify_all();
        return;
    }
}

// Wakes the threads that the last commits let work, after the committing
// role was given up, so that the commits do not wait for the system calls.
// The sleepers' count is read after the commits were published, and a
// sleeper counts itself before it looks at them (both sequentially
// consistent), so no sleeper is missed; `working` is stored before the flag
// is raised and read again under the lock by the threads it lets work. A
// thread only sleeps while the window is full, which with one working thread
// never happens, so the single-threaded stretches make no calls here.
void CFillEngine::wakeWorkers(Speculation& r)
{
    if (r.regrouped.load(std::memory_order_relaxed) && r.regrouped.exchange(false)) {
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.enlist.notify_all();
            r.space.notify_all();
        }
        m_pool->Grow(r.working.load() - 1);
    }
    const int64_t c = r.committed.load();
    if (r.sleepers.load() > 0 && r.next.load() < c + r.window.load()) {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.sleepers.exchange(0) > 0)
            r.space.notify_all();
    }
}

// ---------------------------------------------------------------------------
// One visit

CFillEngine::VisitOutcome CFillEngine::computeVisit(VisitScratch& scratch, int64_t position, bool mayExtend,
                                                    const std::atomic<int32_t>* halted)
{
    const int32_t visit = static_cast<int32_t>(static_cast<int64_t>(m_targets.size()) - 1 - position);
    if (visit == m_failingVisit)
        throw std::bad_alloc();
    const GridPoint target = targetAt(position);
    const int32_t width = m_area.width;
    const int32_t height = m_area.height;
    const int32_t padded = m_paddedWidth;
    const Cell* const cells = m_cells.data();
    const int32_t* const byValue = costByValue();
    scratch.random = CFillRandom::ForVisit(m_figures.seed, static_cast<uint32_t>(visit));

    VisitOutcome out{VisitStatus::Done, -1, 0, 0, 0};
    Neighbour* const set = scratch.set;
    const auto take = [&](Neighbour& n, GridPoint o, uint32_t work, int32_t source) {
        n.delta = o.y * padded + o.x;
        n.cost0 = byValue - static_cast<int32_t>(work & 0xff);
        n.cost1 = byValue - static_cast<int32_t>((work >> 8) & 0xff);
        n.cost2 = byValue - static_cast<int32_t>((work >> 16) & 0xff);
        n.dx = o.x;
        n.dy = o.y;
        n.source = source;
    };

    // Gather up to 16 known pixels, nearest first. The target itself is the
    // first: (0, 0) leads the offsets, and the visit makes it known.
    const Cell& self = cells[target.y * width + target.x];
    take(set[0], GridPoint{0, 0}, loadRelaxed(self.work), loadRelaxed(self.source));
    int32_t count = 1;
    int32_t reach = 0;
    std::size_t i = 1;
    bool byTiles = true;
    while (count < 16) {
        if (byTiles && i >= kScanLimit) {
            // Little is known around the target: the tiles tell where the
            // known pixels are, unless the work area's edge is too near.
            byTiles = false;
            FarHit hits[15];
            const int32_t found = gatherFar(target, hits, out, halted);
            if (found >= 0) {
                if (out.status != VisitStatus::Done)
                    return out;
                count = 1;
                for (int32_t k = 0; k < found; ++k) {
                    const FarHit& h = hits[k];
                    take(set[count++], GridPoint{h.dx, h.dy}, h.work, h.source);
                    reach = std::max(reach, std::max(std::abs(h.dx), std::abs(h.dy)));
                }
                break;
            }
        }
        const CNeighbourOffsets::Run run = m_offsets.RunFrom(i);
        if (run.begin == run.end) {
            if (m_offsets.Complete() && i >= m_offsets.Produced()) {
                // Every offset read: the visit read the whole image.
                out.reach = std::numeric_limits<int64_t>::max();
                break;
            }
            if (!mayExtend) {
                out.status = VisitStatus::NeedsOffsets;
                return out;
            }
            m_offsets.EnsureProduced(i + 1);
            continue;
        }
        // The first visits of a large selection gather from millions of
        // offsets; a cancelled run stops them between stretches of 4096.
        const GridPoint* o = run.begin;
        std::ptrdiff_t stretch = std::min<std::ptrdiff_t>(run.end - run.begin, 4096);
        if (byTiles)
            stretch = std::min<std::ptrdiff_t>(stretch, static_cast<std::ptrdiff_t>(kScanLimit - i));
        const GridPoint* const end = run.begin + stretch;
        if (halted != nullptr && i > 4096 && halted->load(std::memory_order_relaxed) != 0) {
            out.status = VisitStatus::Halted;
            return out;
        }
        for (; o != end; ++o) {
            const int32_t px = target.x + o->x;
            const int32_t py = target.y + o->y;
            if (static_cast<uint32_t>(px) >= static_cast<uint32_t>(width)
                || static_cast<uint32_t>(py) >= static_cast<uint32_t>(height)) {
                // Outside the work area but inside the image is a known pixel
                // whose colour this attempt does not hold.
                const int64_t ix = int64_t(px) + m_area.x;
                const int64_t iy = int64_t(py) + m_area.y;
                if (ix >= 0 && iy >= 0 && ix < m_imageWidth && iy < m_imageHeight) {
                    out.status = VisitStatus::Abandoned;
                    out.reach = int64_t(o->x) * o->x + int64_t(o->y) * o->y;
                    return out;
                }
                continue;
            }
            const Cell& cell = cells[py * width + px];
            const uint32_t work = loadRelaxed(cell.work);
            if ((work & kKnown) == 0)
                continue;
            take(set[count], *o, work, loadRelaxed(cell.source));
            reach = std::max(reach, std::max(std::abs(o->x), std::abs(o->y)));
            if (++count == 16) {
                out.reach = int64_t(o->x) * o->x + int64_t(o->y) * o->y;
                break;
            }
        }
        i += static_cast<std::size_t>(o - run.begin);
    }
    scratch.count = count;
    scratch.bestCost = kStartCost;
    scratch.bestIndex = -1;
    // Neighbours within the padding can be read for any candidate unchecked.
    const bool checked = reach > kPad;

    // Candidates implied by the sources of filled neighbours, each scored once
    // per visit. One outside the work area is outside the image or not
    // allowed, and is skipped either way.
    const uint32_t* const source = m_source.data();
    int32_t tried[16];
    int32_t triedCount = 0;
    for (int32_t k = 0; k < count && scratch.bestCost != 0; ++k) {
        const Neighbour& n = set[k];
        if (n.source < 0)
            continue;
        int32_t index, cx = 0, cy = 0;
        if (!checked) {
            // The offset is within the padding, so the step lands on the
            // padded grid: outside the work area it finds a blocked word.
            index = n.source - n.delta;
        } else {
            cx = n.source % padded - kPad - n.dx;
            cy = n.source / padded - kPad - n.dy;
            if (static_cast<uint32_t>(cx) >= static_cast<uint32_t>(width)
                || static_cast<uint32_t>(cy) >= static_cast<uint32_t>(height))
                continue;
            index = (cy + kPad) * padded + cx + kPad;
        }
        if (source[index] == kBlocked || std::find(tried, tried + triedCount, index) != tried + triedCount)
            continue;
        if (checked)
            scoreFrom<true>(scratch, source + index, cx, cy, 1, 0);
        else
            scoreFrom<false>(scratch, source + index, 0, 0, 1, 0);
        tried[triedCount++] = index;
    }

    if (scratch.bestCost != 0) {
        if (checked)
            searchRandom<true>(scratch);
        else
            searchRandom<false>(scratch);
    }
    out.bestIndex = scratch.bestIndex;
    out.bestCost = scratch.bestCost;
    out.count = count;
    return out;
}

// The offsets are ordered by squared length, then dy, then dx; the first 15
// known pixels in that order besides the target are the 15 smallest by those
// keys. Tiles are taken in rings around the target's tile, their known
// pixels read from the tile's bits, until no pixel beyond the rings can beat the 15th
// found. Pixels outside the work area but inside the image count as known
// (reaching one abandons the attempt): the nearest of them lies straight
// across the nearest edge of the area that is not the image's.
//
// While other visits commit, what the tiles and cells read may be older or
// newer than the commits the visit started after, but only for the targets
// of those commits, and any of them within the reach makes the visit be
// computed again; bits are only ever set, so a pixel known then is never
// missed.
int32_t CFillEngine::gatherFar(GridPoint target, FarHit* hits, VisitOutcome& out,
                               const std::atomic<int32_t>* halted) const
{
    const int32_t width = m_area.width;
    const int32_t height = m_area.height;
    const int32_t x = target.x;
    const int32_t y = target.y;
    constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

    int64_t outside = kNone;   // squared length to the nearest pixel outside the area, inside the image
    const auto across = [&outside](bool open, int64_t gap) {
        if (open)
            outside = std::min(outside, gap * gap);
    };
    across(m_area.x > 0, x + 1);
    across(m_area.x + width < m_imageWidth, width - x);
    across(m_area.y > 0, y + 1);
    across(m_area.y + height < m_imageHeight, height - y);

    // hits[0 .. found - 1] in offset order.
    const auto before = [](const FarHit& a, const FarHit& b) {
        if (a.length != b.length)
            return a.length < b.length;
        if (a.dy != b.dy)
            return a.dy < b.dy;
        return a.dx < b.dx;
    };
    int32_t found = 0;
    const Cell* const cells = m_cells.data();
    const int32_t tx = x >> kTileBits;
    const int32_t ty = y >> kTileBits;

    const auto takeTile = [&](int32_t i, int32_t j) {
        uint64_t bits = __atomic_load_n(&m_tileKnown[static_cast<std::size_t>(j) * m_tilesX + i], __ATOMIC_RELAXED);
        if (bits == 0)
            return;
        const int32_t x0 = i << kTileBits, y0 = j << kTileBits;
        if (found == 15) {
            // Nearest point of the tile against the latest hit.
            const int64_t gx = x < x0 ? x0 - x : (x >= x0 + kTile ? x - (x0 + kTile - 1) : 0);
            const int64_t gy = y < y0 ? y0 - y : (y >= y0 + kTile ? y - (y0 + kTile - 1) : 0);
            if (gx * gx + gy * gy > hits[14].length)
                return;
        }
        for (; bits != 0; bits &= bits - 1) {
            const int32_t bit = __builtin_ctzll(bits);
            const int32_t px = x0 + (bit & (kTile - 1));
            const int32_t py = y0 + (bit >> kTileBits);
            const int32_t dx = px - x;
            const int32_t dy = py - y;
            const int64_t length = int64_t(dx) * dx + int64_t(dy) * dy;
            if (length == 0 || (found == 15 && length > hits[14].length))
                continue;
            const FarHit hit{length, dy, dx, 0, 0};
            int32_t k = found;
            if (found < 15)
                ++found;
            else if (before(hit, hits[14]))
                k = 14;
            else
                continue;
            for (; k > 0 && before(hit, hits[k - 1]); --k)
                hits[k] = hits[k - 1];
            hits[k] = hit;
        }
    };

    for (int32_t ring = 0;; ++ring) {
        if (halted != nullptr && (ring & 7) == 7 && halted->load(std::memory_order_relaxed) != 0) {
            out.status = VisitStatus::Halted;
            return 0;
        }
        const int32_t left = tx - ring, right = tx + ring, top = ty - ring, bottom = ty + ring;
        const int32_t i0 = std::max(left, 0), i1 = std::min(right, m_tilesX - 1);
        if (top >= 0)
            for (int32_t i = i0; i <= i1; ++i)
                takeTile(i, top);
        if (ring > 0 && bottom < m_tilesY)
            for (int32_t i = i0; i <= i1; ++i)
                takeTile(i, bottom);
        if (ring > 0) {
            for (int32_t j = std::max(top + 1, 0); j <= std::min(bottom - 1, m_tilesY - 1); ++j) {
                if (left >= 0)
                    takeTile(left, j);
                if (right < m_tilesX)
                    takeTile(right, j);
            }
        }

        // Every pixel of the area beyond the rings is at least this far.
        int64_t beyond = kNone;
        const auto side = [&beyond](bool open, int64_t gap) {
            if (open)
                beyond = std::min(beyond, gap * gap);
        };
        side(left > 0, x - int64_t(left) * kTile + 1);
        side(right < m_tilesX - 1, (int64_t(right) + 1) * kTile - x);
        side(top > 0, y - int64_t(top) * kTile + 1);
        side(bottom < m_tilesY - 1, (int64_t(bottom) + 1) * kTile - y);
        const bool whole = beyond == kNone;
        if (!(found == 15 && hits[14].length < beyond) && !whole)
            continue;

        const int64_t last = found == 15 ? hits[14].length : kNone;
        if (last == outside && last != kNone)
            return -1;   // a tie with the edge: which comes first is up to the offsets' order
        if (outside < last) {
            // The reading would meet the edge first.
            out.status = VisitStatus::Abandoned;
            out.reach = outside;
            return 0;
        }
        for (int32_t k = 0; k < found; ++k) {
            const Cell& cell = cells[static_cast<std::size_t>(y + hits[k].dy) * width + (x + hits[k].dx)];
            hits[k].work = loadRelaxed(cell.work);
            hits[k].source = loadRelaxed(cell.source);
        }
        out.reach = last;   // kNone: every offset read, the whole image
        return found;
    }
}

// Transfer from SourceImage and record the source. A known target that
// keeps its source keeps its colour too: nothing that a visit reads changes.
bool CFillEngine::applyVisit(int64_t position, const VisitOutcome& outcome)
{
    const GridPoint target = targetAt(position);
    Cell& t = m_cells[static_cast<std::size_t>(target.y) * m_area.width + target.x];
    const bool known = (t.work & kKnown) != 0;
    const bool changed = !known || t.source != outcome.bestIndex;
    if (!known) {
        // Only the committing thread writes the tiles; bits are only set,
        // and before the commit is published.
        uint64_t& tile = m_tileKnown[tileOf(target.x, target.y)];
        __atomic_store_n(&tile, tile | tileBit(target.x, target.y), __ATOMIC_RELAXED);
    }
    if (changed) {
        storeRelaxed(t.source, outcome.bestIndex);
        storeRelaxed(t.work, unpackFields(m_source[static_cast<std::size_t>(outcome.bestIndex)]) | kKnown);
    }

    if (m_trace != nullptr) {
        const int32_t bx = outcome.bestIndex % m_paddedWidth - kPad;
        const int32_t by = outcome.bestIndex / m_paddedWidth - kPad;
        (*m_trace)[static_cast<std::size_t>(position)] = FillVisitRecord{
            GridPoint{target.x + m_area.x, target.y + m_area.y}, GridPoint{bx + m_area.x, by + m_area.y},
            outcome.bestCost, outcome.count};
    }
    return changed;
}

template <bool Checked>
uint32_t CFillEngine::neighbourWord(const uint32_t* at, int32_t x, int32_t y, const Neighbour& n) const
{
    if (Checked) {
        // Outside the work area is outside the image or not allowed.
        const int32_t qx = x + n.dx;
        const int32_t qy = y + n.dy;
        if (static_cast<uint32_t>(qx) >= static_cast<uint32_t>(m_area.width)
            || static_cast<uint32_t>(qy) >= static_cast<uint32_t>(m_area.height))
            return kBlocked;
    }
    return at[n.delta];
}

// The three channel costs of one neighbour against a SourceImage word; a
// blocked word costs 3 x 65536 through the same look-ups.
inline int32_t CFillEngine::priceNeighbour(const Neighbour& n, uint32_t word)
{
    return n.cost0[word & kField] + n.cost1[(word >> 9) & kField] + n.cost2[word >> 18];
}

// Prices neighbours first .. count - 1 of the candidate on top of cost and
// makes it the best if the total is strictly lower. Stops as soon as the
// running total reaches the best: adding more can only make it higher.
template <bool Checked>
void CFillEngine::scoreFrom(VisitScratch& scratch, const uint32_t* at, int32_t x, int32_t y, int32_t first,
                            int32_t cost) const
{
    const int32_t best = scratch.bestCost;
    int32_t total = cost;
    if (total >= best)
        return;
    for (int32_t k = first; k < scratch.count; ++k) {
        const Neighbour& n = scratch.set[k];
        total += priceNeighbour(n, neighbourWord<Checked>(at, x, y, n));
        if (total >= best)
            return;
    }
    scratch.bestCost = total;
    scratch.bestIndex = static_cast<int32_t>(at - m_source.data());
}

// Up to 500 random allowed positions, scored in the order drawn, until one
// costs 0. They go in batches: a batch is drawn ahead, its first neighbours
// are priced for all of it at once, and only candidates still below the best
// of the batch's start go on one by one (the best only falls, so no candidate
// dropped there could have won). Draws made ahead of a candidate that reached
// cost 0 are simply dropped: the stream is the visit's own, and nothing else
// reads it.
template <bool Checked>
void CFillEngine::searchRandom(VisitScratch& scratch) const
{
    const int32_t* const sources = m_sources.data();
    const uint32_t sourceCount = static_cast<uint32_t>(m_sources.size());
    const int32_t padded = m_paddedWidth;
    // Rows by a multiply, not a division per candidate; the estimate is
    // off by at most one and put right.
    const double perRow = 1.0 / padded;
    const int32_t depth = std::min<int32_t>(kFilterDepth + 1, scratch.count);

    // Each candidate by the address of its word in m_source, so that a
    // neighbour's word is one load away.
    const uint32_t* at[kBatch];
    int32_t xs[kBatch];  // their positions in the work area, checked search only
    int32_t ys[kBatch];
    int32_t partial[kBatch];
    int32_t alive[kBatch];

    for (int remaining = 500; remaining > 0 && scratch.bestCost != 0;) {
        const int size = std::min(kBatch, remaining);
        remaining -= size;
        {
            // The first neighbour's word of each candidate is read next:
            // ask for it while the rest of the batch is drawn.
            const uint32_t* const words = m_source.data();
            const int32_t first = depth > 1 ? scratch.set[1].delta : 0;
            for (int j = 0; j < size; ++j) {
                const uint32_t* const c = words + sources[scratch.random.Below(sourceCount)];
                at[j] = c;
                if (!Checked)
                    __builtin_prefetch(c + first);
            }
        }
        if (Checked) {
            for (int j = 0; j < size; ++j) {
                const int32_t index = static_cast<int32_t>(at[j] - m_source.data());
                int32_t row = static_cast<int32_t>(index * perRow);
                row -= row * padded > index;
                row += (row + 1) * padded <= index;
                xs[j] = index - row * padded - kPad;
                ys[j] = row - kPad;
            }
        }

        // Breadth first over the batch, without branches on the data.
        const int32_t threshold = scratch.bestCost;
        int live = size;
        if (depth > 1) {
            const Neighbour& n = scratch.set[1];
            live = 0;
            for (int j = 0; j < size; ++j) {
                partial[j] = priceNeighbour(n, neighbourWord<Checked>(at[j], Checked ? xs[j] : 0, Checked ? ys[j] : 0, n));
                alive[live] = j;
                live += partial[j] < threshold;
            }
        } else {
            for (int j = 0; j < size; ++j) {
                partial[j] = 0;
                alive[j] = j;
            }
        }
        for (int32_t k = 2; k < depth; ++k) {
            const Neighbour& n = scratch.set[k];
            int kept = 0;
            for (int a = 0; a < live; ++a) {
                const int j = alive[a];
                partial[j] += priceNeighbour(n, neighbourWord<Checked>(at[j], Checked ? xs[j] : 0, Checked ? ys[j] : 0, n));
                alive[kept] = j;
                kept += partial[j] < threshold;
            }
            live = kept;
        }

        // The survivors, in the order drawn.
        for (int a = 0; a < live; ++a) {
            const int j = alive[a];
            scoreFrom<Checked>(scratch, at[j], Checked ? xs[j] : 0, Checked ? ys[j] : 0, depth, partial[j]);
            if (scratch.bestCost == 0)
                return;
        }
    }
}

bool CFillEngine::writeBack(IFillSurface& surface)
{
    ImageLock imageLock(surface);
    PixelRows image;
    if (!surface.LockImage(m_area, true, image))
        return false;
    imageLock.Hold();
    if (!UsableRows(image, m_area.width, m_area.height, 3))
        return false;
    for (int32_t y = 0; y < m_area.height; ++y) {
        uint8_t* px = image.scan0 + y * image.stride;
        const Cell* cell = &m_cells[static_cast<std::size_t>(y) * m_area.width];
        for (int32_t x = 0; x < m_area.width; ++x, px += 3) {
            const uint32_t colour = cell[x].work;
            px[0] = static_cast<uint8_t>(colour);
            px[1] = static_cast<uint8_t>(colour >> 8);
            px[2] = static_cast<uint8_t>(colour >> 16);
        }
    }
    return imageLock.Release();
}
