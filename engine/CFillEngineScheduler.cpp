// CFillEngine's speculative scheduler: the visit sequence run on several
// threads, each visit computed against the grids as they are and committed
// in sequence order, computed again whenever a commit it missed reached it,
// so the result is the one of the visits one after the other.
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
#include "GridAtomics.h"
#include "SurfaceAccess.h"
#include "TargetOrder.h"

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

