// The command line of velmora-fill, parsed into a FillRequest.
//
// Parsing is pure text work: it reads no file and knows nothing about the
// image, so every "is this inside the picture" question is left to the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QPoint>
#include <QString>
#include <QStringList>

#include "FillMethods.h"
#include "SelectionMasks.h"

struct EditRecipe;

// How the selection was given; exactly one kind per run.
enum class SelectionKind
{
    None,
    Rect,
    Lasso,
    LassoFile,
    Mask,
    MaskDir,   // folder form only: each photo's own mask, found by its name
    Recipe,    // the steps of an edit recipe (see CEditRecipe.h)
};

// Which part of the sorted list of photos this process takes: those whose
// position is Index modulo Count. Auto takes both from the scheduler's
// variables (see CFillCommandLine::ResolveShard).
struct ShardSpec
{
    enum class Kind
    {
        All,
        Fixed,
        Auto,
    };
    Kind kind = Kind::All;
    int index = 0;
    int count = 1;
    int autoCount = 0;   // --shard-count, for a Kubernetes Indexed Job
};

struct FillRequest
{
    QString input;
    QString output;
    SelectionKind selection = SelectionKind::None;
    SourceRectangle rect;          // --rect
    std::vector<QPoint> lasso;     // --lasso, or the file's points once read
    QString lassoFile;             // --lasso-file
    QString maskFile;              // --mask
    QString excludeFile;           // --exclude: pixels that never serve as sources
    int margin = 50;
    std::optional<SourceRectangle> sourceRect;
    std::optional<uint32_t> seed;
    FillMethod method = FillMethod::Exact;
    bool quiet = false;
    int threads = 0;               // --threads; 0: the engine's default (one per hardware thread, fewer for a small job)
    QString recipeFile;            // --recipe
    bool recipeAny = false;        // --recipe-any: on photos other than the recipe's own
    std::shared_ptr<const EditRecipe> recipe;   // the recipe once read

    // The folder form, velmora-fill INPUT... --out-dir DIR; outDir is empty
    // in the one-file form.
    QStringList inputs;            // files and folders, as given
    QString outDir;
    bool recursive = false;
    QString maskDir;               // --mask-dir
    QString format;                // --format png|jpg|tif|bmp; empty keeps each photo's own
    bool skipExisting = false;
    QString reportFile;            // --report: one JSON object a line per photo
    int jobs = 0;                  // --jobs; 0: chosen from the cores and the photos' sizes
    ShardSpec shard;
    // Set by a folder run for each photo: without --threads, the most
    // threads its fill may take (its share of the cores); 0 sets no bound.
    int threadShare = 0;
};

class CFillCommandLine
{
public:
    enum class Action
    {
        Run,
        ShowHelp,
        ShowVersion,
        UsageError,
    };

    // The largest margin accepted; far beyond any image, small enough that
    // growing a rectangle by it cannot overflow.
    static constexpr int MaxMargin = 1000000;

    // The most threads --threads accepts, and the most photos --jobs runs at once.
    static constexpr int MaxThreads = 1024;
    static constexpr int MaxJobs = 1024;
    // The most shards --shard and --shard-count accept.
    static constexpr int MaxShards = 1000000;

    // args excludes the program name. On UsageError *error holds one line
    // without the program's prefix.
    static Action Parse(const QStringList& args, FillRequest* request, QString* error);

    // "x,y x,y ..." separated by any white space; in files a '#' starts a
    // comment that runs to the end of its line. Returns false with *error set.
    static bool ParsePoints(const QString& text, bool allowComments, std::vector<QPoint>* points,
                            QString* error);

    // "X,Y,W,H" with W and H not negative.
    static bool ParseRect(const QString& text, SourceRectangle* rect, QString* error);

    // Turns --shard auto into an index and a count, from a Slurm array job
    // (SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT, SLURM_ARRAY_TASK_MIN and,
    // when set, SLURM_ARRAY_TASK_STEP) or a Kubernetes Indexed Job
    // (JOB_COMPLETION_INDEX, with the count from --shard-count). env returns
    // a variable's value, or a null string when it is not set. Any other
    // shard is left as it is. Returns false with *error set.
    static bool ResolveShard(ShardSpec* shard, const std::function<QString(const char*)>& env, QString* error);

    static QString HelpText();
    static QString VersionText();
};
