// CFillRunner: the checks, the masks, the fill and the save of one run.
#include "CFillRunner.h"

#include <algorithm>
#include <functional>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRect>

#include "CBitmap.h"
#include "CBitmapFillSurface.h"
#include "CBmpSaveAhead.h"
#include "CEditRecipe.h"
#include "CFillEngine.h"
#include "CStructureFill.h"
#include "FillJob.h"
#include "FillMethods.h"
#include "ImageFiles.h"
#include "ImageOrientation.h"
#include "SelectionMasks.h"
#include "TargetOrder.h"

namespace {

// A lasso file is a list of points; anything bigger than this is not one.
constexpr qint64 kMaxLassoFileBytes = 16 * 1024 * 1024;
// Rows of the mask image converted at a time, to keep the copy small.
constexpr int kMaskBandRows = 64;
// Room around the selection and the source rectangle that the crop keeps:
// more than the engine's margin around its work area, so a job on the crop
// reaches exactly the pixels it would reach on the whole image.
constexpr int kCropPad = 2 * CFillEngine::kDefaultMargin;

QString quoted(const QString& text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }

QString sizeText(int width, int height) { return QStringLiteral("%1x%2").arg(width).arg(height); }

QString rectText(const SourceRectangle& r)
{
    return QStringLiteral("%1,%2,%3,%4").arg(r.X).arg(r.Y).arg(r.Width).arg(r.Height);
}

QRect toQRect(const SourceRectangle& r) { return QRect(r.X, r.Y, r.Width, r.Height); }

// Whether r lies within a width x height image (an empty r may lie on its edge).
bool insideImage(const SourceRectangle& r, int64_t width, int64_t height)
{
    return r.X >= 0 && r.Y >= 0 && int64_t(r.X) + r.Width <= width && int64_t(r.Y) + r.Height <= height;
}

const QLatin1String kFormatHint("(use .png, .jpg, .jpeg, .bmp, .dib, .rle, .gif, .tif or .tiff)");

QString openFailureText(Status status)
{
    switch (status) {
    case Status::FileNotFound:
        return QStringLiteral("no such file");
    case Status::AccessDenied:
        return QStringLiteral("permission denied");
    case Status::OutOfMemory:
        return QStringLiteral("the image is too large");
    default:
        return QStringLiteral("not an image that can be read");
    }
}

QString saveFailureText(Status status)
{
    switch (status) {
    case Status::AccessDenied:
        return QStringLiteral("permission denied");
    case Status::FileNotFound:
        return QStringLiteral("the folder does not exist");
    case Status::OutOfMemory:
        return QStringLiteral("out of memory");
    default:
        return QStringLiteral("the image could not be written");
    }
}

} // namespace

CFillRunner::CFillRunner(FillRequest request)
    : m_request(std::move(request))
{
}

CFillRunner::~CFillRunner() = default;

int CFillRunner::fail(int code, const QString& message)
{
    m_error = message;
    return code;
}

// The format and the folder are checked before any work, so that a typo in
// the output name does not cost a whole fill.
bool CFillRunner::checkOutput()
{
    const QString& output = m_request.output;
    const QFileInfo info(output);
    const QString suffix = info.suffix();
    if (suffix.isEmpty()) {
        m_error = QStringLiteral("%1: no file extension to choose the image format %2").arg(output, kFormatHint);
        return false;
    }
    if (FindEncoderByExtension(QLatin1Char('.') + suffix, &m_encoder) < 0) {
        m_error = QStringLiteral("%1: unknown image format %2 %3").arg(output, quoted(QLatin1Char('.') + suffix), kFormatHint);
        return false;
    }
    if (info.isDir()) {
        m_error = QStringLiteral("cannot write %1: it is a folder").arg(output);
        return false;
    }
    const QFileInfo folder(info.absolutePath());
    if (!folder.exists()) {
        m_error = QStringLiteral("cannot write %1: the folder %2 does not exist").arg(output, folder.filePath());
        return false;
    }
    if (!folder.isDir()) {
        m_error = QStringLiteral("cannot write %1: %2 is not a folder").arg(output, folder.filePath());
        return false;
    }
    return true;
}

bool CFillRunner::readLassoFile(int* code)
{
    const QString& path = m_request.lassoFile;
    QFile file(path);
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
        *code = ExitFailure;
        m_error = QStringLiteral("cannot read lasso file %1: %2")
                      .arg(path, QFileInfo(path).isDir() ? QStringLiteral("it is a folder") : file.errorString());
        return false;
    }
    if (file.size() > kMaxLassoFileBytes) {
        *code = ExitFailure;
        m_error = QStringLiteral("lasso file %1 is too large to be a list of points").arg(path);
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *code = ExitFailure;
        m_error = QStringLiteral("cannot read lasso file %1: %2").arg(path, file.errorString());
        return false;
    }
    QString problem;
    if (!CFillCommandLine::ParsePoints(QString::fromUtf8(bytes), true, &m_request.lasso, &problem)) {
        *code = ExitUsage;
        m_error = QStringLiteral("lasso file %1: %2").arg(path, problem);
        return false;
    }
    return true;
}

bool CFillRunner::loadInput()
{
    if (QFileInfo(m_request.input).isDir()) {
        m_error = QStringLiteral("cannot open %1: it is a folder").arg(m_request.input);
        return false;
    }
    // A BMP going out as a BMP keeps its rows as they are, in and out.
    const BmpRows rows = m_encoder == "bmp" ? BmpRows::AsStored : BmpRows::Widened;
    Status status = Status::Ok;
    // A photo of a folder run decodes on its share of the threads: the other
    // photos in flight have the rest.
    const int threads = m_request.threads > 0 ? m_request.threads : m_request.threadShare;
    m_image = OpenImageFile(m_request.input, &status, rows, threads);
    if (!m_image || status != Status::Ok) {
        m_image.reset();
        m_error = QStringLiteral("cannot open %1: %2").arg(m_request.input, openFailureText(status));
        return false;
    }
    return true;
}

bool CFillRunner::checkSourceRectInside(const SourceRectangle& rect)
{
    const int64_t width = m_image->GetWidth();
    const int64_t height = m_image->GetHeight();
    if (!insideImage(rect, width, height)) {
        m_error = QStringLiteral("source rectangle %1 lies outside the %2 image %3")
                      .arg(rectText(rect), sizeText(int(width), int(height)), m_request.input);
        return false;
    }
    if (rect.Width == 0 || rect.Height == 0) {
        m_error = QStringLiteral("source rectangle %1 is empty: no pixel of %2 may serve as a source")
                      .arg(rectText(rect), m_request.input);
        return false;
    }
    return true;
}

// The source rectangle, the one asked for or the one a drawn selection with
// these bounds gets; then the crop: the part of the image a job can reach,
// the selection and the source rectangle grown by more than the engine's own
// margin around its work area.
void CFillRunner::placeAround(const QRect& selectionBounds)
{
    const int width = m_image->GetWidth();
    const int height = m_image->GetHeight();
    m_sourceRect = m_request.sourceRect ? *m_request.sourceRect
                                        : GrowSourceRect(selectionBounds.x(), selectionBounds.y(), selectionBounds.width(),
                                                         selectionBounds.height(), m_request.margin, width, height);
    m_crop = selectionBounds.united(toQRect(m_sourceRect))
                 .adjusted(-kCropPad, -kCropPad, kCropPad, kCropPad)
                 .intersected(QRect(0, 0, width, height));
}

bool CFillRunner::allocateMasks()
{
    m_selectionMask = std::make_unique<CBitmap>(m_crop.width(), m_crop.height(), PixelFormat8bppIndexed);
    m_sourceMask = std::make_unique<CBitmap>(m_crop.width(), m_crop.height(), PixelFormat8bppIndexed);
    if (m_selectionMask->GetLastStatus() != Status::Ok || m_sourceMask->GetLastStatus() != Status::Ok) {
        m_error = QStringLiteral("not enough memory for the masks of %1").arg(m_request.input);
        return false;
    }
    return true;
}

// Polygon vertices lie on pixel corners: (W, H) is the image's bottom-right
// corner, so 0..W and 0..H are inside.
bool CFillRunner::buildMasksFromPolygon(const std::vector<QPoint>& polygon)
{
    const int width = m_image->GetWidth();
    const int height = m_image->GetHeight();
    int minX = polygon.front().x(), maxX = minX, minY = polygon.front().y(), maxY = minY;
    for (const QPoint& p : polygon) {
        if (p.x() < 0 || p.y() < 0 || p.x() > width || p.y() > height) {
            m_error = QStringLiteral("the selection reaches outside the %1 image %2 (point %3,%4)")
                          .arg(sizeText(width, height), m_request.input)
                          .arg(p.x())
                          .arg(p.y());
            return false;
        }
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    placeAround(QRect(minX, minY, maxX - minX, maxY - minY));
    if (m_crop.isEmpty())
        return true;   // nothing selectable: reported as an empty selection
    if (!allocateMasks())
        return false;

    // The masks cover the crop, so everything moves by its corner; the source
    // rectangle is passed as worked out above, in the image's terms.
    std::vector<QPoint> shifted;
    shifted.reserve(polygon.size());
    for (const QPoint& p : polygon)
        shifted.push_back(p - m_crop.topLeft());
    const SourceRectangle source{m_sourceRect.X - m_crop.x(), m_sourceRect.Y - m_crop.y(), m_sourceRect.Width,
                                 m_sourceRect.Height};
    BuildSelectionMasks(shifted, m_crop.width(), m_crop.height(), m_request.margin, &source, *m_selectionMask,
                        *m_sourceMask, nullptr);
    return true;
}

// A mask file of the upright picture's size, or null with m_error naming
// what (a mask, an exclusion mask) is wrong with it.
std::unique_ptr<CBitmap> CFillRunner::openMaskFile(const QString& path, const QString& what)
{
    const int width = m_image->GetWidth();
    const int height = m_image->GetHeight();
    Status status = Status::Ok;
    std::unique_ptr<CBitmap> file = OpenImageFile(path, &status);
    if (!file || status != Status::Ok) {
        m_error = QStringLiteral("cannot open %1 %2: %3").arg(what, path, openFailureText(status));
        return nullptr;
    }
    const std::shared_ptr<const ImageFileRecord> record = m_image->FileRecord();
    if (record && OrientationTransposes(record->orientation) && width != height && file->GetWidth() == height
        && file->GetHeight() == width) {
        m_error = QStringLiteral("%1 %2 is %3, the size of %4 as stored, but %4 is shown turned "
                                 "(EXIF orientation %5) as %6: the mask must be drawn on the picture as it is shown")
                      .arg(what, path, sizeText(file->GetWidth(), file->GetHeight()), m_request.input)
                      .arg(record->orientation)
                      .arg(sizeText(width, height));
        return nullptr;
    }
    if (file->GetWidth() != width || file->GetHeight() != height) {
        m_error = QStringLiteral("%1 %2 is %3 but %4 is %5")
                      .arg(what, path, sizeText(file->GetWidth(), file->GetHeight()), m_request.input,
                           sizeText(width, height));
        return nullptr;
    }
    return file;
}

// The mask decides the selection pixel by pixel: anything but pure black is
// filled (alpha plays no part). The source band is the mask's bounds grown
// by the margin, clamped at the right and bottom edges like a drawn
// selection's, minus the mask. The mask is read twice, in bands: once for
// its bounds, once for the pixels inside the crop.
bool CFillRunner::buildMasksFromMaskFile()
{
    const int width = m_image->GetWidth();
    const int height = m_image->GetHeight();
    const std::unique_ptr<CBitmap> maskFile = openMaskFile(m_request.maskFile, QStringLiteral("mask"));
    if (!maskFile)
        return false;

    // Calls visit(y, row) for the mask's rows top..bottom, 3 bytes a pixel.
    auto forEachRow = [&](const QRect& area, const std::function<void(int, const uchar*)>& visit) {
        for (int top = area.top(); top <= area.bottom(); top += kMaskBandRows) {
            const int rows = std::min(kMaskBandRows, area.bottom() + 1 - top);
            BitmapData band;
            if (maskFile->LockBits(QRect(area.left(), top, area.width(), rows), ImageLockModeRead, PixelFormat24bppRGB,
                                   &band)
                != Status::Ok)
                return false;
            for (int r = 0; r < rows; ++r)
                visit(top + r, static_cast<const uchar*>(band.Scan0) + std::ptrdiff_t(r) * band.Stride);
            maskFile->UnlockBits(&band);
        }
        return true;
    };
    const auto selected = [](const uchar* row, int x) { return (row[3 * x] | row[3 * x + 1] | row[3 * x + 2]) != 0; };

    int minX = width, minY = height, maxX = -1, maxY = -1;
    const bool read = forEachRow(QRect(0, 0, width, height), [&](int y, const uchar* row) {
        for (int x = 0; x < width; ++x) {
            if (selected(row, x)) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }
    });
    if (!read) {
        m_error = QStringLiteral("cannot read the pixels of mask %1").arg(m_request.maskFile);
        return false;
    }
    if (maxX < 0) {
        m_crop = QRect();   // reported as an empty selection
        return true;
    }
    placeAround(QRect(minX, minY, maxX + 1 - minX, maxY + 1 - minY));
    if (!allocateMasks())
        return false;

    BitmapData selection;
    BitmapData source;
    const QRect whole(0, 0, m_crop.width(), m_crop.height());
    m_error = QStringLiteral("cannot read the pixels of mask %1").arg(m_request.maskFile);
    if (m_selectionMask->LockBits(whole, ImageLockModeWrite, PixelFormat8bppIndexed, &selection) != Status::Ok)
        return false;
    if (m_sourceMask->LockBits(whole, ImageLockModeWrite, PixelFormat8bppIndexed, &source) != Status::Ok) {
        m_selectionMask->UnlockBits(&selection);
        return false;
    }
    const QRect band = toQRect(m_sourceRect);
    const bool copied = forEachRow(m_crop, [&](int y, const uchar* row) {
        uchar* sel = static_cast<uchar*>(selection.Scan0) + std::ptrdiff_t(y - m_crop.y()) * selection.Stride;
        uchar* src = static_cast<uchar*>(source.Scan0) + std::ptrdiff_t(y - m_crop.y()) * source.Stride;
        for (int x = 0; x < m_crop.width(); ++x) {
            const bool inSelection = selected(row, x);
            sel[x] = inSelection ? 255 : 0;
            src[x] = !inSelection && band.contains(x + m_crop.x(), y) ? 0 : 255;
        }
    });
    const bool stored = m_sourceMask->UnlockBits(&source) == Status::Ok;
    const bool storedSelection = m_selectionMask->UnlockBits(&selection) == Status::Ok;
    if (!copied || !stored || !storedSelection)
        return false;
    m_error.clear();
    return true;
}

// The exclusion file decides pixel by pixel as a mask does: anything but
// pure black may never be copied from.
bool CFillRunner::applyExclusion()
{
    const std::unique_ptr<CBitmap> file = openMaskFile(m_request.excludeFile, QStringLiteral("exclusion mask"));
    if (!file)
        return false;
    if (m_crop.isEmpty() || !m_sourceMask)
        return true;
    BitmapData pixels, source;
    m_error = QStringLiteral("cannot read the pixels of exclusion mask %1").arg(m_request.excludeFile);
    if (file->LockBits(m_crop, ImageLockModeRead, PixelFormat24bppRGB, &pixels) != Status::Ok)
        return false;
    if (m_sourceMask->LockBits(QRect(0, 0, m_crop.width(), m_crop.height()), ImageLockModeRead | ImageLockModeWrite,
                               PixelFormat8bppIndexed, &source) != Status::Ok) {
        file->UnlockBits(&pixels);
        return false;
    }
    for (int y = 0; y < m_crop.height(); ++y) {
        const uchar* in = static_cast<const uchar*>(pixels.Scan0) + std::ptrdiff_t(y) * pixels.Stride;
        uchar* out = static_cast<uchar*>(source.Scan0) + std::ptrdiff_t(y) * source.Stride;
        for (int x = 0; x < m_crop.width(); ++x)
            if ((in[3 * x] | in[3 * x + 1] | in[3 * x + 2]) != 0)
                out[x] = 255;
    }
    const bool stored = m_sourceMask->UnlockBits(&source) == Status::Ok;
    file->UnlockBits(&pixels);
    if (!stored)
        return false;
    m_error.clear();
    return true;
}

// Counts the targets and the allowed sources, so that an empty selection or
// an empty source band is reported instead of a fill that quietly changes
// nothing.
bool CFillRunner::countMaskPixels()
{
    m_filledPixels = 0;
    m_sourcePixels = 0;
    if (m_crop.isEmpty())
        return true;
    // The masks as the fill job will read them.
    CBitmapFillSurface masks(nullptr, m_selectionMask.get(), m_sourceMask.get());
    PixelRows selection, source;
    if (!masks.LockMasks(selection, source))
        return false;
    for (int32_t y = 0; y < selection.height; ++y) {
        const uint8_t* sel = selection.scan0 + std::ptrdiff_t(y) * selection.stride;
        const uint8_t* src = source.scan0 + std::ptrdiff_t(y) * source.stride;
        for (int32_t x = 0; x < selection.width; ++x) {
            m_filledPixels += sel[x] != 0;
            m_sourcePixels += src[x] != 255;
        }
    }
    masks.UnlockMasks();
    return true;
}

// The fill itself, on the worker's engines or the process-wide ones; 0 when
// the job stored its result.
int CFillRunner::runFill(CBitmapFillSurface& surface, IFillProgress* progress, FillMethod method,
                         std::optional<uint32_t> seed)
{
    FillJobOptions options;
    options.seed = seed;
    int completed = -2;
    const FillCompletion done = [&completed](int value) { completed = value; };
    int result = -1;
    if (m_exact != nullptr && m_structure != nullptr) {
        int threads = m_request.threads;
        if (threads == 0 && m_request.threadShare > 0) {
            // The engine's own rule for a small job, within the share.
            const int64_t byVisits = VisitSequenceLength(m_filledPixels) / CFillEngine::kVisitsPerThread;
            threads = method == FillMethod::Structure ? m_request.threadShare
                                                      : int(std::clamp<int64_t>(byVisits, 1, m_request.threadShare));
        }
        m_exact->SetThreads(threads);
        m_structure->SetThreads(threads);
        if (method == FillMethod::Structure) {
            result = m_structure->FillJobProc(&surface, progress, done, options);
            m_seed = m_structure->LastJob().seed;
        } else {
            result = m_exact->FillJobProc(&surface, progress, done, options);
            m_seed = m_exact->LastJob().seed;
        }
    } else {
        CFillEngine::Instance().SetThreads(m_request.threads);
        CStructureFill::Instance().SetThreads(m_request.threads);
        result = RunFillJob(method, &surface, progress, done, options);
        m_seed = method == FillMethod::Structure ? CStructureFill::Instance().LastJob().seed
                                                 : CFillEngine::Instance().LastJob().seed;
    }
    return result == 0 && completed == 0 ? 0 : -1;
}

int CFillRunner::Execute(IFillProgress* progress, const SaveGuard& guardSave)
{
    if (!checkOutput())
        return ExitFailure;
    if (m_request.selection == SelectionKind::LassoFile) {
        int code = ExitFailure;
        if (!readLassoFile(&code))
            return code;
    }
    if (m_request.selection == SelectionKind::Recipe && !m_request.recipe) {
        auto recipe = std::make_shared<EditRecipe>();
        if (!EditRecipe::Read(m_request.recipeFile, recipe.get(), &m_error))
            return ExitUsage;
        m_request.recipe = std::move(recipe);
    }
    if (!loadInput())
        return ExitFailure;
    if (m_request.selection == SelectionKind::Recipe)
        return replayRecipe(progress, guardSave);
    const int width = m_image->GetWidth();
    const int height = m_image->GetHeight();

    if (m_request.sourceRect && !checkSourceRectInside(*m_request.sourceRect))
        return ExitFailure;

    switch (m_request.selection) {
    case SelectionKind::Rect: {
        const SourceRectangle& r = m_request.rect;
        if (r.Width == 0 || r.Height == 0)
            return fail(ExitFailure, QStringLiteral("the selection %1 is empty").arg(rectText(r)));
        if (!insideImage(r, width, height))
            return fail(ExitFailure, QStringLiteral("the selection %1 lies outside the %2 image %3")
                                         .arg(rectText(r), sizeText(width, height), m_request.input));
        const std::vector<QPoint> polygon = {QPoint(r.X, r.Y), QPoint(r.X + r.Width, r.Y),
                                             QPoint(r.X + r.Width, r.Y + r.Height), QPoint(r.X, r.Y + r.Height)};
        if (!buildMasksFromPolygon(polygon))
            return ExitFailure;
        break;
    }
    case SelectionKind::Lasso:
    case SelectionKind::LassoFile:
        if (!buildMasksFromPolygon(m_request.lasso))
            return ExitFailure;
        break;
    case SelectionKind::Mask:
        if (!buildMasksFromMaskFile())
            return ExitFailure;
        break;
    case SelectionKind::Recipe:    // replayed above
    case SelectionKind::MaskDir:   // a folder run gives each photo its mask
    case SelectionKind::None:
        return fail(ExitUsage, QStringLiteral("no selection given"));
    }
    if (!m_request.excludeFile.isEmpty() && !applyExclusion())
        return ExitFailure;

    if (!countMaskPixels())
        return fail(ExitFailure, QStringLiteral("cannot read the selection masks of %1").arg(m_request.input));
    if (m_filledPixels == 0)
        return fail(ExitFailure, QStringLiteral("the selection covers no pixel of %1").arg(m_request.input));
    if (m_sourcePixels == 0)
        return fail(ExitFailure, QStringLiteral("no pixel of %1 may serve as a source: the source rectangle %2 "
                                                "holds nothing outside the selection (try a larger --margin "
                                                "or --source-rect)")
                                     .arg(m_request.input, rectText(m_sourceRect)));

    // A BMP result goes to its file while the fill runs; the save then
    // writes again only the area the fill wrote. A JPEG save compares the
    // picture with the file's only there.
    const std::unique_ptr<CBmpSaveAhead> ahead = m_encoder == "bmp" ? CBmpSaveAhead::Begin(*m_image, m_request.output) : nullptr;
    QRect written;
    CBitmapFillSurface surface(m_image.get(), m_selectionMask.get(), m_sourceMask.get(), m_crop);
    surface.SetBeforeImageWrite([&ahead, &written](const QRect& area) {
        if (ahead)
            ahead->ReleasePicture();
        written |= area;
    });
    const int result = runFill(surface, progress, m_request.method, m_request.seed);
    if (result != 0)
        return fail(ExitFailure, QStringLiteral("the fill of %1 did not complete; nothing was written")
                                     .arg(m_request.input));

    // The masks are done with; the save may need the room.
    m_selectionMask.reset();
    m_sourceMask.reset();

    if (progress && progress->IsCancelled())
        return fail(ExitFailure, QStringLiteral("the fill of %1 was cancelled; nothing was written").arg(m_request.input));
    return saveResult(guardSave, ahead.get(), written);
}

int CFillRunner::saveResult(const SaveGuard& guardSave, CBmpSaveAhead* ahead, const std::optional<QRect>& written)
{
    const std::shared_ptr<void> guard = guardSave ? guardSave() : nullptr;
    const Status saved = ahead && written ? ahead->Finish(*m_image, *written)
                                          : SaveImageToFile(*m_image, m_request.output, m_encoder, written);
    if (saved != Status::Ok)
        return fail(ExitFailure,
                    QStringLiteral("cannot write %1: %2").arg(m_request.output, saveFailureText(saved)));
    m_resultPath = QFileInfo(m_request.output).absoluteFilePath();
    return ExitSuccess;
}

// A step's masks, as the program made them: the selection as recorded, and
// as sources the pixels of the step's source rectangle that are neither
// selected nor excluded. Like every fill here they cover the crop only.
bool CFillRunner::buildMasksFromStep(const RecipeStep& step)
{
    const int width = m_image->GetWidth();
    const int height = m_image->GetHeight();
    m_sourceRect = step.sourceRect;
    m_crop = step.selection.bounds.united(toQRect(m_sourceRect))
                 .adjusted(-kCropPad, -kCropPad, kCropPad, kCropPad)
                 .intersected(QRect(0, 0, width, height));
    if (!allocateMasks())
        return false;
    BitmapData selection;
    BitmapData source;
    const QRect whole(0, 0, m_crop.width(), m_crop.height());
    if (m_selectionMask->LockBits(whole, ImageLockModeWrite, PixelFormat8bppIndexed, &selection) != Status::Ok)
        return false;
    if (m_sourceMask->LockBits(whole, ImageLockModeWrite, PixelFormat8bppIndexed, &source) != Status::Ok) {
        m_selectionMask->UnlockBits(&selection);
        return false;
    }
    const QRect band = toQRect(m_sourceRect);
    for (int y = 0; y < m_crop.height(); ++y) {
        uchar* sel = static_cast<uchar*>(selection.Scan0) + std::ptrdiff_t(y) * selection.Stride;
        uchar* src = static_cast<uchar*>(source.Scan0) + std::ptrdiff_t(y) * source.Stride;
        const int iy = y + m_crop.y();
        for (int x = 0; x < m_crop.width(); ++x) {
            const int ix = x + m_crop.x();
            const bool inSelection = step.selection.Contains(ix, iy);
            sel[x] = inSelection ? 255 : 0;
            src[x] = !inSelection && band.contains(ix, iy) && !step.excluded.Contains(ix, iy) ? 0 : 255;
        }
    }
    const bool stored = m_sourceMask->UnlockBits(&source) == Status::Ok;
    return m_selectionMask->UnlockBits(&selection) == Status::Ok && stored;
}

// Every step in turn on the picture the one before left, then one save: the
// bytes the program saves after the same steps.
int CFillRunner::replayRecipe(IFillProgress* progress, const SaveGuard& guardSave)
{
    const EditRecipe& recipe = *m_request.recipe;
    const int width = m_image->GetWidth();
    const int height = m_image->GetHeight();
    if (width != recipe.width || height != recipe.height)
        return fail(ExitFailure, QStringLiteral("recipe %1 is for a %2 picture, but %3 is %4 (as shown): its masks do not fit")
                                     .arg(m_request.recipeFile, sizeText(recipe.width, recipe.height), m_request.input,
                                          sizeText(width, height)));
    if (!m_request.recipeAny) {
        QFile file(m_request.input);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
            return fail(ExitFailure, QStringLiteral("cannot read %1 to compare it with recipe %2")
                                         .arg(m_request.input, m_request.recipeFile));
        if (hash.result().toHex() != recipe.sha256)
            return fail(ExitFailure, QStringLiteral("%1 is not the photo recipe %2 was made from (%3): its SHA-256 "
                                                    "differs; --recipe-any applies the recipe to it all the same")
                                         .arg(m_request.input, m_request.recipeFile, recipe.sourceName));
    }
    int64_t filled = 0;
    std::optional<uint32_t> firstSeed;
    for (size_t i = 0; i < recipe.steps.size(); ++i) {
        const RecipeStep& step = recipe.steps[i];
        const QString which = QStringLiteral("step %1 of recipe %2").arg(i + 1).arg(m_request.recipeFile);
        if (!buildMasksFromStep(step))
            return fail(ExitFailure, QStringLiteral("not enough memory for the masks of %1 (%2)").arg(m_request.input, which));
        if (!countMaskPixels())
            return fail(ExitFailure, QStringLiteral("cannot read the selection masks of %1").arg(m_request.input));
        if (m_filledPixels == 0)
            return fail(ExitFailure, QStringLiteral("%1 selects no pixel of %2").arg(which, m_request.input));
        if (m_sourcePixels == 0)
            return fail(ExitFailure,
                        QStringLiteral("%1: no pixel of %2 may serve as a source").arg(which, m_request.input));
        CBitmapFillSurface surface(m_image.get(), m_selectionMask.get(), m_sourceMask.get(), m_crop);
        if (runFill(surface, progress, step.method, step.seed) != 0)
            return fail(ExitFailure, QStringLiteral("the fill of %1 did not complete (%2); nothing was written")
                                         .arg(m_request.input, which));
        if (progress && progress->IsCancelled())
            return fail(ExitFailure,
                        QStringLiteral("the fill of %1 was cancelled; nothing was written").arg(m_request.input));
        filled += m_filledPixels;
        if (!firstSeed)
            firstSeed = m_seed;
    }
    m_filledPixels = filled;
    m_seed = firstSeed;
    m_selectionMask.reset();
    m_sourceMask.reset();
    return saveResult(guardSave, nullptr, std::nullopt);
}
