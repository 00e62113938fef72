// One run of velmora-fill: read the image, turn the selection into the two
// masks, fill, and save the result.
//
// Everything that can be checked before the fill is checked first (output
// format, output folder, selection and source inside the image, at least one
// target and one source pixel), so a bad request fails at once and a good one
// fails only if the final save does. Nothing is written until the save, and
// the save replaces the output in one step. The masks and the job cover only
// the part of the image around the selection (see CBitmapFillSurface).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QRect>
#include <QString>

#include "CFillCommandLine.h"

class CBitmap;
class CBitmapFillSurface;
class CBmpSaveAhead;
class CFillEngine;
class CStructureFill;
class IFillProgress;
struct RecipeStep;

class CFillRunner
{
public:
    enum ExitCode
    {
        ExitSuccess = 0,
        ExitFailure = 1,
        ExitUsage = 2,
        ExitInterrupted = 130,
    };

    // Called just before the save; what it returns is kept until the save
    // has ended (velmora-fill holds back Ctrl-C that way).
    using SaveGuard = std::function<std::shared_ptr<void>()>;

    explicit CFillRunner(FillRequest request);
    ~CFillRunner();
    CFillRunner(const CFillRunner&) = delete;
    CFillRunner& operator=(const CFillRunner&) = delete;

    // Runs the fill on these engines instead of the process-wide ones, as
    // each worker of a folder run does with its own; both must be given.
    void UseEngines(CFillEngine* exact, CStructureFill* structure)
    {
        m_exact = exact;
        m_structure = structure;
    }

    // progress may be null; a job it cancels ends with ExitFailure and
    // writes nothing. Returns one of ExitCode.
    int Execute(IFillProgress* progress, const SaveGuard& guardSave = {});

    // After a failure: one line, without the program's prefix.
    QString ErrorMessage() const { return m_error; }
    // After a success.
    QString ResultPath() const { return m_resultPath; }
    int64_t FilledPixels() const { return m_filledPixels; }
    int64_t SourcePixels() const { return m_sourcePixels; }
    // Once the fill has run: the seed it ran with (the one given, or the one
    // drawn for it).
    std::optional<uint32_t> Seed() const { return m_seed; }

private:
    int fail(int code, const QString& message);
    bool checkOutput();
    bool readLassoFile(int* code);
    bool loadInput();
    void placeAround(const QRect& selectionBounds);
    bool allocateMasks();
    bool buildMasksFromPolygon(const std::vector<QPoint>& polygon);
    bool buildMasksFromMaskFile();
    std::unique_ptr<CBitmap> openMaskFile(const QString& path, const QString& what);
    // Shuts the --exclude file's pixels out of the sources (within the crop).
    bool applyExclusion();
    bool checkSourceRectInside(const SourceRectangle& rect);
    bool countMaskPixels();
    bool buildMasksFromStep(const RecipeStep& step);
    int replayRecipe(IFillProgress* progress, const SaveGuard& guardSave);
    // written: the area the fill changed, when it is known.
    int saveResult(const SaveGuard& guardSave, CBmpSaveAhead* ahead, const std::optional<QRect>& written);
    int runFill(CBitmapFillSurface& surface, IFillProgress* progress, FillMethod method, std::optional<uint32_t> seed);

    FillRequest m_request;
    QByteArray m_encoder;
    std::unique_ptr<CBitmap> m_image;
    // Both masks cover m_crop only, in its coordinates.
    QRect m_crop;
    std::unique_ptr<CBitmap> m_selectionMask;
    std::unique_ptr<CBitmap> m_sourceMask;
    SourceRectangle m_sourceRect;
    QString m_error;
    QString m_resultPath;
    CFillEngine* m_exact = nullptr;
    CStructureFill* m_structure = nullptr;
    std::optional<uint32_t> m_seed;
    int64_t m_filledPixels = 0;
    int64_t m_sourcePixels = 0;
};
