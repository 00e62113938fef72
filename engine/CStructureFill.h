// CStructureFill: the structure-continuing fill, a second method beside
// CFillEngine's pixel-by-pixel job.
//
// The selection is filled by patch-based completion over an image pyramid
// (after Wexler, Shechtman and Irani, "Space-Time Completion of Video", with
// the nearest-neighbour field searched as in Barnes et al.'s PatchMatch):
// at each level every patch (11 x 11 pixels, 13 x 13 for large holes) that overlaps the hole is matched to the
// most similar patch made only of allowed source pixels, and each hole pixel
// becomes the weighted vote of the source pixels that the patches covering
// it point to; matching and voting alternate, and the field is carried from
// coarse to fine, so edges and lines that cross the hole's outline at the
// coarse levels continue through it at the fine ones. The coarsest hole
// starts from an exemplar-based fill with a structure priority (after
// Criminisi, Perez and Toyama), which grows the edges and lines that meet
// the hole's outline into it along their own direction before the flat
// parts close over them.
//
// At the image's own scale the rounds copy each hole pixel from the best
// patch covering it, and the last round takes the mode of the votes (where
// the patches agree their mean, where they disagree the best one's), so the
// fill keeps its sources' grain without steps between them; last, the
// slowly varying colour offset between the copied patches and the hole's
// surroundings, measured on the allowed pixels just outside the hole, is
// carried into it by harmonic interpolation (a membrane, as in
// gradient-domain blending), so the fill meets its outline without a seam,
// and the small steps between neighbours copied from different sources
// give way to their sources' own differences (a Poisson solution);
// last of all the fill is composed anew from three estimates: the votes'
// weighted mean (the estimate of least squared error) near the outline,
// giving way with the distance from it to the membrane of the allowed
// colours around the hole (the smooth guess that is safer where no known
// pixel shows what was there), and on top the fine detail of the best
// copies (what a Gaussian of 2 pixels takes out of them), stronger where
// the votes disagree and far inside, so the fill keeps its sources' grain
// without the wrong large-scale structure a single copy brings;
// each colour becomes the nearest colour an allowed pixel has (in a photo,
// where one is within a few levels of it).
//
// Only selected pixels change, and only allowed pixels lend them colour
// (the coarser scales' votes are weighted means of them). The grids cover only the work area: the box of the
// targets and the allowed sources grown by two patch radii. When no whole
// patch of allowed pixels exists (a source band thinner than a patch) the
// job is handed to CFillEngine, which copies single pixels.
//
// The work is split into bands of rows whose number does not depend on the
// number of threads, each with a random stream of its own, and a band reads
// its neighbours' matches only from before the pass; so the same seed gives
// the same bytes whatever the thread count.
//
// Threading: FillJobProc runs on the caller's thread, touches the image and
// masks only between the surface's locks, reports only through
// IFillProgress from that thread, and calls the completion last. Its helper
// threads live for one job.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "CFillEngine.h"
#include "FillJob.h"

class CTaskPool;

// The stages of a structure fill, in the order a job runs them.
enum class StructureStage : int32_t
{
    Preparing,   // masks, the work area's pixels, the pyramid
    Exemplar,    // the coarsest hole filled patch by patch
    Coarse,      // matching and voting at the coarser levels
    Finest,      // matching and voting at the image's own scale
    Seams,       // the colour offset carried in from the outline
    Composing,   // votes, membrane and detail composed, nearest colours
    Writing,     // the hole written back to the image
};
inline constexpr int32_t kStructureStages = 7;

struct StructureJobFigures
{
    int32_t result = -1;
    uint32_t seed = 0;
    int32_t levels = 0;          // pyramid levels used (0 when handed to the exact job)
    int32_t radius = 0;          // of the patches
    int32_t threads = 0;
    bool exact = false;          // no whole source patch: CFillEngine did the job
    FillRect workArea;           // image pixels covered by the grids
    std::size_t peakBytes = 0;   // largest total of the job's buffers
    int32_t lastStage = -1;      // the last StructureStage begun
    // Wall time and the process's CPU time (every thread's) of each stage.
    double stageSeconds[kStructureStages] = {};
    double stageCpuSeconds[kStructureStages] = {};
};

class CStructureFill
{
public:
    // Radius of the job's patches for a hole of this many pixels' width or
    // height, whichever is larger: 5 (11 x 11 pixels), or 6 for large holes.
    static int32_t RadiusFor(int32_t holeExtent);

    CStructureFill() = default;
    CStructureFill(const CStructureFill&) = delete;
    CStructureFill& operator=(const CStructureFill&) = delete;

    // The process-wide instance of the application.
    static CStructureFill& Instance();

    // Same contract as CFillEngine::FillJobProc: done is called exactly once,
    // last, with the result that is also returned (0 stored, -1 otherwise).
    int FillJobProc(IFillSurface* surface, IFillProgress* progress, const FillCompletion& done,
                    const FillJobOptions& options = {});

    const StructureJobFigures& LastJob() const { return m_figures; }

    // Threads a job may use, the caller's included; 0 means one per core.
    void SetThreads(int threads) { m_threads = threads < 0 ? 0 : threads; }

    // Called on the job's thread as each stage begins (for timings and tests).
    using StageObserver = std::function<void(StructureStage)>;
    void SetStageObserver(StageObserver observer) { m_observer = std::move(observer); }

private:
    struct Level
    {
        int32_t radius = 5;             // of the patches
        int32_t width = 0;
        int32_t height = 0;
        std::vector<uint8_t> colour;    // 3 bytes a pixel: blue, green, red
        std::vector<uint8_t> flags;     // kTarget, kAllowed, kSourceCentre
        std::vector<int32_t> sources;   // pixels whose patch is all allowed
        std::vector<int32_t> centres;   // pixels whose patch overlaps the hole, row-major
        std::vector<int32_t> centreOf;  // pixel -> index into centres, or -1
        std::vector<int32_t> bands;     // first centre of each band of rows, and the end
        std::vector<int32_t> targetRows;// first target of each band of rows, and the end
        std::vector<int32_t> targets;   // hole pixels, row-major
        std::vector<int32_t> match;     // per centre: the source centre it is matched to
        std::vector<int32_t> cost;      // per centre: the match's sum of squared differences
        std::vector<float> weight;      // per centre: its say in the vote
        std::vector<float> trust;       // per centre: less the more of its patch is hole

        std::size_t Bytes() const;
    };

    enum class Outcome { Finished, Cancelled, Failed, NoPatches };

    int runJob(IFillSurface& surface, IFillProgress* progress, const FillJobOptions& options);
    Outcome prepare(IFillSurface& surface);
    void buildCoarser(const Level& fine, Level& coarse);
    void findCentres(Level& level);
    static int32_t wideSources(const Level& level);
    Outcome fillLevels(IFillProgress* progress);
    bool cancelled();
    void beginStage(StructureStage stage);
    void endStages();
    void addWork(int64_t units);
    void reportProgress();
    void planWork();
    static int64_t exemplarWork(const Level& level);
    static int32_t searchStride(const Level& level);
    static std::size_t searchedSources(const Level& level);
    void runTasks(int32_t count, const std::function<void(int32_t)>& task);
    void exemplarFill(Level& level);
    void seedMatches(Level& level, int32_t stream);
    void inheritMatches(const Level& coarse, Level& fine, int32_t stream);
    void priceMatches(Level& level);
    void searchMatches(Level& level, int32_t stream, bool forward);
    void searchBand(Level& level, int32_t stream, int32_t band, bool forward, const std::vector<int32_t>& before);
    void weighMatches(Level& level);
    void vote(Level& level);
    template <typename Visit>
    static void forEachCoveringPatch(const Level& level, int32_t p, Visit&& visit);
    static int32_t bestSource(const Level& level, int32_t p);
    static int32_t edgeSource(const Level& level, const uint8_t* colour, int32_t p);
    void voteBest(Level& level);
    void voteMode(Level& level);
    void solveMembrane(int32_t w, int32_t h, const std::vector<uint8_t>& state, std::vector<float>& value,
                       const std::vector<float>& rhs);
    std::vector<float> seamOffsets(const Level& level);
    std::vector<uint32_t> allowedColours(const Level& level);
    void composeFill(Level& level, const std::vector<float>& offsets);
    bool writeBack(IFillSurface& surface);
    static uint32_t streamKey(int32_t level, int32_t stream, int32_t band);
    std::size_t bufferBytes() const;

    std::vector<Level> m_levels;     // 0 is the image's own scale
    FillRect m_area;
    int32_t m_current = 0;           // level being filled, for the streams
    CTaskPool* m_pool = nullptr;
    IFillProgress* m_progress = nullptr;
    bool m_stopped = false;          // the job was cancelled
    int m_threads = 0;
    CFillEngine m_exact;
    StructureJobFigures m_figures;
    StageObserver m_observer;
    double m_stageStart = 0;         // wall and CPU clocks when the current stage began
    double m_stageCpuStart = 0;
    std::atomic<int64_t> m_workDone{0};   // units of work finished, by any thread
    int64_t m_workTotal = 1;
    int64_t m_workPlan[kStructureStages] = {};
    int64_t m_workBefore = 0;        // planned work of the stages already ended
    int64_t m_workStage = 0;         // planned work of the current stage
    int32_t m_reported = 0;          // progress steps reported so far
    std::vector<int32_t> m_from;     // per hole pixel of the last vote: the source pixel it started from
};
