// CFillEngine: the fill job and the working state it keeps between jobs.
//
// FillJobProc runs a whole job on the caller's thread: it copies the masks and
// the part of the image the job can reach into buffers of its own, visits the
// selected pixels in random order with refinement passes, each time copying
// the colour of the best-matching allowed source pixel, and writes the result
// back. One engine serves one job at a time; the application uses Instance()
// from its one worker thread, tests make engines of their own.
//
// The job's grids do not cover the whole image, only the work area: the
// bounding box of the targets and the allowed sources grown by a margin. Every
// target and every allowed source lies inside it, so outside it each pixel is
// known and never allowed, and only a neighbour's colour could be missing. A
// visit that would need a neighbour outside the work area abandons the attempt
// and the job reruns on the whole image with the same seed; with a margin of
// 15 or more that cannot happen, because the strip of always-known pixels
// around the box then offers 15 neighbours nearer than anything beyond it.
//
// Visits run on the calling thread and the engine's own pool of threads (see
// runSpeculative): each is computed against the pixels committed so far and
// committed in sequence order, and one whose reads an earlier uncommitted
// visit may have changed is computed again at its turn, so the result is
// byte for byte that of running the visits one after the other, whatever the
// number of threads. Every visit draws from its own random stream, which is
// what makes this possible.
//
// The code follows that seam. CFillEngine.cpp is the frame (grids, the visits
// one after the other, the write-back); CFillEngineVisit.cpp is the visit:
// computeVisit reads the grids and writes only the scratch it is given, so
// any thread may run it at any time, and applyVisit, the only writer of the
// grids, runs for one visit at a time in sequence order. CFillEngineScheduler.cpp
// is the speculative scheduler, which relies on exactly that: a computed
// visit stands unless a commit it did not see changed a pixel within its
// reach (VisitOutcome's reach), and is computed again otherwise.
//
// Threading: FillJobProc touches the image and masks only between the
// surface's locks, reports only through IFillProgress and only from the
// calling thread, and calls the completion last; an adapter that hands the
// result to a UI thread must do so by a queued call. The pool's threads only
// read the job's grids and write their own results; they are all back waiting
// before FillJobProc returns, also after a cancel or a failure. Nothing in the
// engine is shared between engine objects except read-only tables.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "CFillRandom.h"
#include "CFillThreadPool.h"
#include "CNeighbourOffsets.h"
#include "FillJob.h"

// One visit as the job made it, for tests that compare jobs visit by visit.
struct FillVisitRecord
{
    GridPoint target;     // image pixels
    GridPoint source;     // image pixels: the position whose colour was copied
    int32_t cost;         // cost of that source
    int32_t neighbours;   // size of the NeighbourSet, the target included
};

inline bool operator==(const FillVisitRecord& a, const FillVisitRecord& b)
{
    return a.target == b.target && a.source == b.source && a.cost == b.cost
        && a.neighbours == b.neighbours;
}

// What the last job did.
struct FillJobFigures
{
    int32_t result = -1;
    int64_t visits = 0;          // length of the visit sequence
    int32_t attempts = 0;        // 2 after a rerun on the whole image
    uint32_t seed = 0;
    FillRect workArea;           // image pixels covered by the grids
    std::size_t peakBytes = 0;   // largest total of the job's buffers
    int32_t threads = 0;         // threads the visits ran on
    int32_t widest = 0;          // most threads the window let work at once
    int64_t ahead = 0;           // visits kept as computed while earlier ones were uncommitted
    int64_t recomputed = 0;      // visits computed again at their turn
    int64_t helped = 0;          // visits also computed by a thread that found the window full
    int64_t refreshed = 0;       // visits computed again by their thread on seeing an earlier change within reach
};

class CFillEngine
{
public:
    static constexpr int32_t kDefaultMargin = 16;

    CFillEngine();
    ~CFillEngine();
    CFillEngine(const CFillEngine&) = delete;
    CFillEngine& operator=(const CFillEngine&) = delete;

    // The process-wide engine of the application.
    static CFillEngine& Instance();

    // Runs one job. surface null means there is no document. progress may be
    // null. done is called exactly once, as the last action, with the result
    // that is also returned: 0 when the filled image was stored, else -1.
    int FillJobProc(IFillSurface* surface, IFillProgress* progress, const FillCompletion& done,
                    const FillJobOptions& options = {});

    const FillJobFigures& LastJob() const { return m_figures; }

    // Margin of the first attempt's work area around the box of targets and
    // sources. Smaller values only make the rerun more likely.
    void SetFirstMargin(int32_t margin) { m_firstMargin = margin < 0 ? 0 : margin; }

    // Largest working memory a job may take, in bytes (0: no limit). A job that
    // would need more ends as if the memory could not be obtained.
    void SetMemoryBudget(std::size_t bytes) { m_budget = bytes; }

    // Threads the visits run on: 1 runs them one after the other on the
    // calling thread; 0 (the default) means one per hardware thread, but no
    // more than one per kVisitsPerThread visits of the job. Takes effect at
    // the next job.
    void SetThreads(int32_t threads) { m_threadCount = threads < 0 ? 0 : threads; }
    int32_t ThreadCount() const;

    // With the default, a job lets one thread more work only for every
    // kVisitsPerThread visits it has: below that a thread more hardly makes
    // the job end sooner, it mostly adds CPU time (a 120 x 90 hole, 43 000
    // visits, ends within a tenth as soon on 8 threads as on 15, with 5-15 %
    // less CPU).
    static constexpr int64_t kVisitsPerThread = 5000;
    // The threads a job of `visits` visits runs on.
    int32_t ThreadsFor(int64_t visits) const;

    // Pool threads inside a job right now; 0 whenever no job runs.
    int BusyWorkers() const { return m_pool->Busy(); }

    // Records every visit into *trace (null: no recording). Tests only.
    void SetVisitTrace(std::vector<FillVisitRecord>* trace) { m_trace = trace; }

    // Makes the computation of visit number `visit` throw std::bad_alloc
    // (-1: never), as running out of memory in a worker would. Tests only.
    void SetFailingVisit(int64_t visit) { m_failingVisit = visit; }

    // Makes the thread that takes visit number `visit` wait `milliseconds`
    // before it computes it ahead of the commits (-1: never), as a thread
    // that lost its core would. Tests only.
    void SetSlowVisit(int64_t visit, int32_t milliseconds)
    {
        m_slowVisit = visit;
        m_slowMilliseconds = milliseconds;
    }

private:
    enum class Outcome { Finished, Abandoned, Cancelled, Failed };
    struct Speculation;

    // Per pixel of the work area: the WorkImage colour in the low 24 bits with
    // the `known` flag above it, and the SourceImage position last copied in
    // (an index into m_source, -1 while the pixel has no source).
    struct Cell
    {
        uint32_t work;
        int32_t source;
    };

    // One NeighbourSet entry, with what scoring reads in the first words.
    struct Neighbour
    {
        int32_t delta;          // index step from a candidate to this neighbour in m_source
        int32_t dx, dy;
        int32_t source;         // the neighbour's Cell::source (index into m_source)
        const int32_t* cost0;   // costByValue() shifted by the neighbour's channel values
        const int32_t* cost1;
        const int32_t* cost2;
    };

    static constexpr uint32_t kKnown = 1u << 24;
    // SourceImage words hold the three channels in 9-bit fields; a pixel that
    // may not serve as a source has 511 in every field.
    static constexpr uint32_t kField = 0x1ffu;
    static constexpr uint32_t kBlocked = kField | (kField << 9) | (kField << 18);
    static uint32_t packFields(uint32_t colour)
    {
        return (colour & 0xff) | ((colour & 0xff00) << 1) | ((colour & 0xff0000) << 2);
    }
    static uint32_t unpackFields(uint32_t word)
    {
        return (word & 0xff) | ((word >> 1) & 0xff00) | ((word >> 2) & 0xff0000);
    }
    static constexpr int32_t kStartCost = 1 << 30;
    // Known pixels are kept as one bit each in tiles of kTile x kTile cells,
    // so that a gathering that finds little near its target can skip empty
    // ground and find the known pixels of a tile without reading its cells.
    static constexpr int32_t kTileBits = 3;
    static constexpr int32_t kTile = 1 << kTileBits;
    // The tile of cell (x, y) in m_tileKnown, and the cell's bit in it.
    std::size_t tileOf(int32_t x, int32_t y) const
    {
        return static_cast<std::size_t>(y >> kTileBits) * static_cast<std::size_t>(m_tilesX) + (x >> kTileBits);
    }
    static uint64_t tileBit(int32_t x, int32_t y)
    {
        return uint64_t(1) << (((y & (kTile - 1)) << kTileBits) + (x & (kTile - 1)));
    }
    // Offsets a gathering reads one by one before it goes by tiles instead.
    static constexpr std::size_t kScanLimit = 128;
    // m_source has this many never-allowed pixels around the work area, so a
    // visit whose neighbours all lie within it scores without bounds tests.
    static constexpr int32_t kPad = 16;
    // Random candidates are drawn and pre-filtered this many at a time.
    static constexpr int kBatch = 128;
    // Neighbours priced for a whole batch before candidates go one by one.
    static constexpr int kFilterDepth = 8;

    // What one thread needs to compute a visit.
    struct alignas(64) VisitScratch
    {
        Neighbour set[16];
        int32_t count = 0;
        int32_t bestCost = 0;
        int32_t bestIndex = -1;   // into m_source
        CFillRandom random;
        int64_t helps = 0;        // visits computed by this thread for a slow one's
        int64_t refreshes = 0;    // visits computed again at once on seeing a commit within reach
    };

    enum class VisitStatus : int32_t { Done, Abandoned, NeedsOffsets, Halted };

    // A computed visit, not yet applied to the grids.
    struct VisitOutcome
    {
        VisitStatus status;
        int32_t bestIndex;        // into m_source
        int32_t bestCost;
        int32_t count;            // size of the NeighbourSet
        int64_t reach;            // squared length of the last offset the gathering read
    };

    int runJob(IFillSurface& surface, IFillProgress* progress, const FillJobOptions& options);
    Outcome prepare(IFillSurface& surface, int32_t margin);
    Outcome runVisits(IFillProgress* progress, int threads);
    Outcome runSequential(IFillProgress* progress);
    Outcome runSpeculative(IFillProgress* progress, int threads);
    void speculate(Speculation& run, VisitScratch& scratch, int index);
    void commitReady(Speculation& run, VisitScratch& scratch);
    int32_t lagsWithin(int64_t position, int32_t window, const VisitOutcome& outcome, uint64_t* words) const;
    bool publish(Speculation& run, int64_t position, int64_t start, int32_t lookBack, const uint64_t* within,
                 const VisitOutcome& outcome);
    void takeCommits(Speculation& run, VisitScratch& scratch);
    void wakeWorkers(Speculation& run);
    GridPoint targetAt(int64_t position) const;
    // halted, when given, is polled during a long gathering; a nonzero value
    // ends the visit with Halted.
    VisitOutcome computeVisit(VisitScratch& scratch, int64_t position, bool mayExtend,
                              const std::atomic<int32_t>* halted = nullptr);
    // Returns whether the target's colour or source changed.
    bool applyVisit(int64_t position, const VisitOutcome& outcome);
    // A known pixel found by gatherFar, with the keys the offsets are ordered by.
    struct FarHit
    {
        int64_t length;   // squared length of the offset
        int32_t dy, dx;
        uint32_t work;
        int32_t source;
    };
    // Gathers by tiles the known pixels besides the target that reading the
    // offsets one by one would find, nearest first, into hits (up to 15);
    // returns how many, or -1 when the work area's edge is too near to tell.
    // Sets out.status (Abandoned, Halted) and out.reach as that reading would.
    int32_t gatherFar(GridPoint target, FarHit* hits, VisitOutcome& out, const std::atomic<int32_t>* halted) const;
    template <bool Checked>
    void searchRandom(VisitScratch& scratch) const;
    template <bool Checked>
    uint32_t neighbourWord(const uint32_t* at, int32_t x, int32_t y, const Neighbour& n) const;
    static const int32_t* costByValue();
    static int32_t priceNeighbour(const Neighbour& n, uint32_t word);
    template <bool Checked>
    void scoreFrom(VisitScratch& scratch, const uint32_t* at, int32_t x, int32_t y, int32_t first, int32_t cost) const;
    bool writeBack(IFillSurface& surface);
    void reserveBudget(std::size_t bytes) const;
    std::size_t bufferBytes() const;
    void releaseGrids();

    // Grids over the work area, row-major without padding, except m_source:
    // SourceImage as packFields() words, kBlocked where not allowed, over the
    // work area grown by kPad on every side.
    std::vector<uint32_t> m_source;
    std::vector<Cell> m_cells;        // WorkImage and StateGrid
    std::vector<GridPoint> m_targets; // TargetList, then the visit sequence (work-area pixels)
    std::vector<int32_t> m_sources;   // SourceList, as indices into m_source
    std::vector<uint64_t> m_tileKnown; // per tile, row-major over m_tilesX x m_tilesY: bit 8 y + x for a known cell
    int32_t m_tilesX = 0;
    int32_t m_tilesY = 0;
    CNeighbourOffsets m_offsets;

    // The image and the work area inside it.
    int32_t m_imageWidth = 0;
    int32_t m_imageHeight = 0;
    FillRect m_area;
    int32_t m_paddedWidth = 0;        // row length of m_source

    std::vector<VisitScratch> m_scratch;   // one per thread
    std::unique_ptr<CFillThreadPool> m_pool;
    int32_t m_threadCount = 0;

    int32_t m_firstMargin = kDefaultMargin;
    std::size_t m_budget = 0;
    std::vector<FillVisitRecord>* m_trace = nullptr;
    int64_t m_failingVisit = -1;
    int64_t m_slowVisit = -1;
    int32_t m_slowMilliseconds = 0;
    FillJobFigures m_figures;
};
