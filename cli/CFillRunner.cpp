// CFillRunner: the checks, the masks, the fill and the save of one run.
#include "CFillRunner.h"

#include <algorithm>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRect>
#include <QVector>

#include "CBitmap.h"
#include "CBitmapFillSurface.h"
#include "CFillEngine.h"
#include "FillJob.h"
#include "ImageCodecs.h"
#include "SelectionMasks.h"

namespace {

// A lasso file is a list of points; anything bigger than this is not one.
constexpr qint64 kMaxLassoFileBytes = 16 * 1024 * 1024;
// Rows of the mask image converted at a time, to keep the copy small.
constexpr int kMaskBandRows = 64;

QString quoted(const QString& text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }

QString sizeText(int width, int height) { return QStringLiteral("%1x%2").arg(width).arg(height); }

QString rectText(const SourceRectangle& r)
{
    return QStringLiteral("%1,%2,%3,%4").arg(r.X).arg(r.Y).arg(r.Width).arg(r.Height);
}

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

QVector<QRgb> greyColourTable()
{
    QVector<QRgb> table(256);
    for (int i = 0; i < 256; ++i)
        table[i] = qRgb(i, i, i);
    return table;
}

QImage newMaskImage(int width, int height, uchar fill)
{
    QImage mask(width, height, QImage::Format_Indexed8);
    if (mask.isNull())
        return mask;
    mask.setColorTable(greyColourTable());
    mask.fill(fill);
    return mask;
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
        m_error = QStringLiteral("%1: no file extension to choose the image format "
                                 "(use .png, .jpg, .jpeg, .bmp, .dib, .rle, .gif, .tif or .tiff)")
                      .arg(output);
        return false;
    }
    if (FindEncoderByExtension(QLatin1Char('.') + suffix, &m_encoder) < 0) {
        m_error = QStringLiteral("%1: unknown image format %2 "
                                 "(use .png, .jpg, .jpeg, .bmp, .dib, .rle, .gif, .tif or .tiff)")
                      .arg(output, quoted(QLatin1Char('.') + suffix));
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
    Status status = Status::Ok;
    m_image = CBitmap::FromFile(m_request.input, &status);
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
    if (rect.X < 0 || rect.Y < 0 || int64_t(rect.X) + rect.Width > width || int64_t(rect.Y) + rect.Height > height) {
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

// Polygon vertices lie on pixel corners: (W, H) is the image's bottom-right
// corner, so 0..W and 0..H are inside.
bool CFillRunner::buildMasksFromPolygon(const std::vector<QPoint>& polygon)
{
    const int width = m_image->GetWidth();
    const int height = m_image->GetHeight();
    for (const QPoint& p : polygon) {
        if (p.x() < 0 || p.y() < 0 || p.x() > width || p.y() > height) {
            m_error = QStringLiteral("the selection reaches outside the %1 image %2 (point %3,%4)")
                          .arg(sizeText(width, height), m_request.input)
                          .arg(p.x())
                          .arg(p.y());
            return false;
        }
    }
    m_selectionMask = std::make_unique<CBitmap>(width, height, PixelFormat8bppIndexed);
    m_sourceMask = std::make_unique<CBitmap>(width, height, PixelFormat8bppIndexed);
    if (m_selectionMask->GetLastStatus() != Status::Ok || m_sourceMask->GetLastStatus() != Status::Ok) {
        m_error = QStringLiteral("not enough memory for the masks of %1").arg(m_request.input);
        return false;
    }
    const SourceRectangle* explicitSource = m_request.sourceRect ? &*m_request.sourceRect : nullptr;
    BuildSelectionMasks(polygon, width, height, m_request.margin, explicitSource, *m_selectionMask, *m_sourceMask,
                        &m_sourceRect);
    return true;
}

// The mask decides the selection pixel by pixel: anything but pure black is
// filled (alpha plays no part). The source band is the mask's bounds grown
// by the margin, clamped at the right and bottom edges like a drawn
// selection's, minus the mask.
bool CFillRunner::buildMasksFromMaskFile()
{
    const int width = m_image->GetWidth();
    const int height = m_image->GetHeight();
    Status status = Status::Ok;
    std::unique_ptr<CBitmap> maskFile = CBitmap::FromFile(m_request.maskFile, &status);
    if (!maskFile || status != Status::Ok) {
        m_error = QStringLiteral("cannot open mask %1: %2").arg(m_request.maskFile, openFailureText(status));
        return false;
    }
    if (maskFile->GetWidth() != width || maskFile->GetHeight() != height) {
        m_error = QStringLiteral("mask %1 is %2 but %3 is %4")
                      .arg(m_request.maskFile, sizeText(maskFile->GetWidth(), maskFile->GetHeight()), m_request.input,
                           sizeText(width, height));
        return false;
    }

    QImage selection = newMaskImage(width, height, 0);
    if (selection.isNull()) {
        m_error = QStringLiteral("not enough memory for the masks of %1").arg(m_request.input);
        return false;
    }
    int minX = width, minY = height, maxX = -1, maxY = -1;
    for (int top = 0; top < height; top += kMaskBandRows) {
        const int rows = std::min(kMaskBandRows, height - top);
        BitmapData band;
        if (maskFile->LockBits(QRect(0, top, width, rows), ImageLockModeRead, PixelFormat24bppRGB, &band)
            != Status::Ok) {
            m_error = QStringLiteral("cannot read the pixels of mask %1").arg(m_request.maskFile);
            return false;
        }
        for (int r = 0; r < rows; ++r) {
            const uchar* in = static_cast<const uchar*>(band.Scan0) + std::ptrdiff_t(r) * band.Stride;
            uchar* out = selection.scanLine(top + r);
            for (int x = 0; x < width; ++x) {
                if (in[3 * x] | in[3 * x + 1] | in[3 * x + 2]) {
                    out[x] = 255;
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                    minY = std::min(minY, top + r);
                    maxY = std::max(maxY, top + r);
                }
            }
        }
        maskFile->UnlockBits(&band);
    }
    maskFile.reset();

    if (m_request.sourceRect) {
        m_sourceRect = *m_request.sourceRect;
    } else if (maxX >= 0) {
        const int margin = m_request.margin;
        m_sourceRect.X = minX - margin;
        m_sourceRect.Y = minY - margin;
        m_sourceRect.Width = maxX + 1 - minX + 2 * margin;
        m_sourceRect.Height = maxY + 1 - minY + 2 * margin;
        if (m_sourceRect.X + m_sourceRect.Width > width)
            m_sourceRect.Width = width - m_sourceRect.X;
        if (m_sourceRect.Y + m_sourceRect.Height > height)
            m_sourceRect.Height = height - m_sourceRect.Y;
    } else {
        m_sourceRect = SourceRectangle{};
    }

    QImage source = newMaskImage(width, height, 255);
    if (source.isNull()) {
        m_error = QStringLiteral("not enough memory for the masks of %1").arg(m_request.input);
        return false;
    }
    const QRect band = QRect(m_sourceRect.X, m_sourceRect.Y, m_sourceRect.Width, m_sourceRect.Height)
                           .intersected(QRect(0, 0, width, height));
    for (int y = band.top(); y <= band.bottom() && !band.isEmpty(); ++y) {
        const uchar* selected = selection.constScanLine(y);
        uchar* out = source.scanLine(y);
        for (int x = band.left(); x <= band.right(); ++x)
            out[x] = selected[x] ? 255 : 0;
    }
    m_selectionMask = std::make_unique<CBitmap>(std::move(selection));
    m_sourceMask = std::make_unique<CBitmap>(std::move(source));
    return true;
}

// Reads both masks in bands and counts the targets and the allowed sources,
// so that an empty selection or an empty source band is reported instead of
// a fill that quietly changes nothing.
bool CFillRunner::countMaskPixels()
{
    const int width = m_image->GetWidth();
    const int height = m_image->GetHeight();
    m_filledPixels = 0;
    m_sourcePixels = 0;
    for (int top = 0; top < height; top += kMaskBandRows) {
        const int rows = std::min(kMaskBandRows, height - top);
        const QRect area(0, top, width, rows);
        BitmapData selection;
        BitmapData source;
        if (m_selectionMask->LockBits(area, ImageLockModeRead, PixelFormat8bppIndexed, &selection) != Status::Ok)
            return false;
        if (m_sourceMask->LockBits(area, ImageLockModeRead, PixelFormat8bppIndexed, &source) != Status::Ok) {
            m_selectionMask->UnlockBits(&selection);
            return false;
        }
        for (int r = 0; r < rows; ++r) {
            const uchar* sel = static_cast<const uchar*>(selection.Scan0) + std::ptrdiff_t(r) * selection.Stride;
            const uchar* src = static_cast<const uchar*>(source.Scan0) + std::ptrdiff_t(r) * source.Stride;
            for (int x = 0; x < width; ++x) {
                m_filledPixels += sel[x] != 0;
                m_sourcePixels += src[x] != 255;
            }
        }
        m_sourceMask->UnlockBits(&source);
        m_selectionMask->UnlockBits(&selection);
    }
    return true;
}

int CFillRunner::Execute(IFillProgress* progress)
{
    if (!checkOutput())
        return ExitFailure;
    if (m_request.selection == SelectionKind::LassoFile) {
        int code = ExitFailure;
        if (!readLassoFile(&code))
            return code;
    }
    if (!loadInput())
        return ExitFailure;
    const int width = m_image->GetWidth();
    const int height = m_image->GetHeight();

    if (m_request.sourceRect && !checkSourceRectInside(*m_request.sourceRect))
        return ExitFailure;

    switch (m_request.selection) {
    case SelectionKind::Rect: {
        const SourceRectangle& r = m_request.rect;
        if (r.Width == 0 || r.Height == 0)
            return fail(ExitFailure, QStringLiteral("the selection %1 is empty").arg(rectText(r)));
        if (r.X < 0 || r.Y < 0 || int64_t(r.X) + r.Width > width || int64_t(r.Y) + r.Height > height)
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
    case SelectionKind::None:
        return fail(ExitUsage, QStringLiteral("no selection given"));
    }

    if (!countMaskPixels())
        return fail(ExitFailure, QStringLiteral("cannot read the selection masks of %1").arg(m_request.input));
    if (m_filledPixels == 0)
        return fail(ExitFailure, QStringLiteral("the selection covers no pixel of %1").arg(m_request.input));
    if (m_sourcePixels == 0)
        return fail(ExitFailure, QStringLiteral("no pixel of %1 may serve as a source: the source rectangle %2 "
                                                "holds nothing outside the selection (try a larger --margin "
                                                "or --source-rect)")
                                     .arg(m_request.input, rectText(m_sourceRect)));

    CBitmapFillSurface surface(m_image.get(), m_selectionMask.get(), m_sourceMask.get());
    FillJobOptions options;
    options.seed = m_request.seed;
    int completed = -2;
    const int result = CFillEngine::Instance().FillJobProc(&surface, progress,
                                                           [&completed](int value) { completed = value; }, options);
    if (result != 0 || completed != 0)
        return fail(ExitFailure, QStringLiteral("the fill of %1 did not complete; nothing was written")
                                     .arg(m_request.input));

    // The masks are done with; the save may need the room.
    m_selectionMask.reset();
    m_sourceMask.reset();

    const Status saved = SaveImageToFile(*m_image, m_request.output, m_encoder);
    if (saved != Status::Ok)
        return fail(ExitFailure,
                    QStringLiteral("cannot write %1: %2").arg(m_request.output, saveFailureText(saved)));
    m_resultPath = QFileInfo(m_request.output).absoluteFilePath();
    return ExitSuccess;
}
