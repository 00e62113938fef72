// The command line of velmora-fill, parsed into a FillRequest.
//
// Parsing is pure text work: it reads no file and knows nothing about the
// image, so every "is this inside the picture" question is left to the run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QPoint>
#include <QString>
#include <QStringList>

#include "FillMethods.h"
#include "SelectionMasks.h"

// How the selection was given; exactly one kind per run.
enum class SelectionKind
{
    None,
    Rect,
    Lasso,
    LassoFile,
    Mask,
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
    int margin = 50;
    std::optional<SourceRectangle> sourceRect;
    std::optional<uint32_t> seed;
    FillMethod method = FillMethod::Exact;
    bool quiet = false;
    int threads = 0;               // --threads; 0: the engine's default (one per hardware thread, fewer for a small job)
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

    // The most threads --threads accepts.
    static constexpr int MaxThreads = 1024;

    // args excludes the program name. On UsageError *error holds one line
    // without the program's prefix.
    static Action Parse(const QStringList& args, FillRequest* request, QString* error);

    // "x,y x,y ..." separated by any white space; in files a '#' starts a
    // comment that runs to the end of its line. Returns false with *error set.
    static bool ParsePoints(const QString& text, bool allowComments, std::vector<QPoint>* points,
                            QString* error);

    // "X,Y,W,H" with W and H not negative.
    static bool ParseRect(const QString& text, SourceRectangle* rect, QString* error);

    static QString HelpText();
    static QString VersionText();
};
