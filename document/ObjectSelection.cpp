// GrabCut over a box's neighbourhood and the full-size outline it gives.
#include "ObjectSelection.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "SelectionEdit.h"

namespace
{
// The margin around the box that GrabCut learns the background from: a
// tenth of the box's size on each side, at least this many pixels.
constexpr double kMarginShare = 0.1;
constexpr int kMinMargin = 8;
// A box narrower or lower than this, cut to the picture, holds no object.
constexpr int kMinBox = 3;
// The band, in pixels of the reduced copy, taken as background when the
// box holds the whole picture.
constexpr int kEdgeBand = 4;
constexpr int kFindIterations = 5;
constexpr int kRefineIterations = 3;
// GrabCut's colour models start from k-means with a random start; the same
// seed every time makes the same box give the same outline.
constexpr uint64_t kSeed = 0x6a09e667f3bcc908ULL;

int marginFor(int size)
{
    return std::max(kMinMargin, int(std::lround(size * kMarginShare)));
}

MaskPlane planeOf(QImage& mask, const QRect& part)
{
    MaskPlane plane;
    plane.bits = mask.bits() + std::ptrdiff_t(part.top()) * mask.bytesPerLine() + part.left();
    plane.width = part.width();
    plane.height = part.height();
    plane.stride = int(mask.bytesPerLine());
    plane.origin = part.topLeft();
    return plane;
}

void runGrabCut(const cv::Mat& image, cv::Mat& labels, const cv::Rect& rect, cv::Mat& bgdModel,
                cv::Mat& fgdModel, int iterations, int mode)
{
    cv::theRNG() = cv::RNG(kSeed);
    cv::grabCut(image, labels, rect, bgdModel, fgdModel, iterations, mode);
}
} // namespace

// What GrabCut worked on, kept for Refine: the region's reduced copy, the
// label of each of its pixels (GC_BGD, GC_FGD, GC_PR_BGD, GC_PR_FGD) and the
// colour models.
struct CObjectSelection::State
{
    QSize pictureSize;
    cv::Mat image;
    cv::Mat labels;
    cv::Mat bgdModel;
    cv::Mat fgdModel;
    // Reduced size over full size, per axis.
    double sx = 1.0;
    double sy = 1.0;
};

CObjectSelection::CObjectSelection() = default;
CObjectSelection::~CObjectSelection() = default;

bool CObjectSelection::HasObject() const
{
    return m_state != nullptr;
}

double CObjectSelection::Scale() const
{
    return m_state ? m_state->sx : 1.0;
}

void CObjectSelection::Clear()
{
    m_state.reset();
    m_mask = QImage();
    m_maskBounds = QRect();
    m_box = QRect();
    m_region = QRect();
}

bool CObjectSelection::Find(const QImage& picture, const QRect& box)
{
    Clear();
    if (picture.isNull())
        return false;
    const QRect pictureRect = picture.rect();
    const QRect clipped = box.normalized() & pictureRect;
    if (clipped.width() < kMinBox || clipped.height() < kMinBox)
        return false;
    const int mx = marginFor(clipped.width()), my = marginFor(clipped.height());
    const QRect region = clipped.adjusted(-mx, -my, mx, my) & pictureRect;

    auto state = std::make_unique<State>();
    state->pictureSize = picture.size();
    const double pixels = double(region.width()) * region.height();
    int rw = region.width(), rh = region.height();
    if (pixels > kMaxPixels) {
        const double s = std::sqrt(kMaxPixels / pixels);
        rw = std::max(1, int(std::lround(region.width() * s)));
        rh = std::max(1, int(std::lround(region.height() * s)));
    }
    state->sx = double(rw) / region.width();
    state->sy = double(rh) / region.height();

    QImage part = picture.copy(region).convertToFormat(QImage::Format_RGB888);
    const cv::Mat full(part.height(), part.width(), CV_8UC3, part.bits(), size_t(part.bytesPerLine()));
    if (rw == region.width() && rh == region.height())
        state->image = full.clone();
    else
        cv::resize(full, state->image, cv::Size(rw, rh), 0, 0, cv::INTER_AREA);

    // The box in the reduced copy, rounded outwards.
    const int x0 = std::max(0, int(std::floor((clipped.left() - region.left()) * state->sx)));
    const int y0 = std::max(0, int(std::floor((clipped.top() - region.top()) * state->sy)));
    const int x1 = std::min(rw, int(std::ceil((clipped.right() + 1 - region.left()) * state->sx)));
    const int y1 = std::min(rh, int(std::ceil((clipped.bottom() + 1 - region.top()) * state->sy)));
    cv::Rect rect(x0, y0, x1 - x0, y1 - y0);
    // GrabCut learns the background from what lies outside the box; a box
    // over the whole picture leaves a band along the picture's edges for
    // that. A band of one pixel holds so few samples that GrabCut takes
    // several times as long to settle.
    if (rect.x == 0 && rect.y == 0 && rect.width == rw && rect.height == rh) {
        const int band = std::max(1, std::min(kEdgeBand, std::min(rw, rh) / 4));
        rect = cv::Rect(band, band, rw - 2 * band, rh - 2 * band);
    }
    if (rect.width < 2 || rect.height < 2)
        return false;

    try {
        runGrabCut(state->image, state->labels, rect, state->bgdModel, state->fgdModel, kFindIterations,
                   cv::GC_INIT_WITH_RECT);
    } catch (const cv::Exception&) {
        // Colour models that cannot be made (too few or too alike samples).
        return false;
    }
    m_state = std::move(state);
    m_box = clipped;
    m_region = region;
    if (!makeMask()) {
        Clear();
        return false;
    }
    return true;
}

bool CObjectSelection::Refine(const std::vector<ObjectStroke>& strokes)
{
    if (!m_state)
        return false;
    State& s = *m_state;
    const cv::Mat labels = s.labels.clone(), bgdModel = s.bgdModel.clone(), fgdModel = s.fgdModel.clone();

    MaskPlane plane;
    plane.bits = s.labels.data;
    plane.width = s.labels.cols;
    plane.height = s.labels.rows;
    plane.stride = int(s.labels.step[0]);
    // The reduced pixel that holds an image pixel's centre.
    const auto reduced = [&](QPoint p) {
        return QPoint(int(std::floor((p.x() - m_region.left() + 0.5) * s.sx)),
                      int(std::floor((p.y() - m_region.top() + 0.5) * s.sy)));
    };
    for (const ObjectStroke& stroke : strokes) {
        const int diameter = std::max(1, int(std::lround(stroke.diameter * (s.sx + s.sy) / 2)));
        BrushStroke::Paint(plane, reduced(stroke.from), reduced(stroke.to), diameter,
                           uint8_t(stroke.foreground ? cv::GC_FGD : cv::GC_BGD));
    }

    bool found = false;
    try {
        runGrabCut(s.image, s.labels, cv::Rect(), s.bgdModel, s.fgdModel, kRefineIterations,
                   cv::GC_INIT_WITH_MASK);
        found = makeMask();
    } catch (const cv::Exception&) {
        // Strokes that leave no foreground or no background to learn from.
    }
    if (!found) {
        s.labels = labels;
        s.bgdModel = bgdModel;
        s.fgdModel = fgdModel;
    }
    return found;
}

// Brings the labels back to the region's full size and grows them. The
// object's share of each reduced pixel is interpolated linearly and cut at
// one half, so a reduced outline comes back with smooth edges instead of
// blocks of reduced pixels.
bool CObjectSelection::makeMask()
{
    const State& s = *m_state;
    cv::Mat object;
    cv::compare(s.labels & 1, 0, object, cv::CMP_NE); // GC_FGD and GC_PR_FGD
    if (cv::countNonZero(object) == 0)
        return false;
    const cv::Size size(m_region.width(), m_region.height());
    if (object.size() != size) {
        cv::Mat large;
        cv::resize(object, large, size, 0, 0, cv::INTER_LINEAR);
        cv::threshold(large, object, 127, 255, cv::THRESH_BINARY);
    }

    QImage mask(s.pictureSize, QImage::Format_Grayscale8);
    mask.fill(0);
    for (int y = 0; y < size.height; ++y)
        std::memcpy(mask.scanLine(m_region.top() + y) + m_region.left(), object.ptr(y), size_t(size.width));
    // Growing stops at the region's edges, so the mask stays inside it.
    const MaskPlane plane = planeOf(mask, m_region);
    GrowSelection(plane, kGrowth);
    const QRect bounds = SelectedBounds(plane);
    if (bounds.isEmpty())
        return false;
    m_mask = std::move(mask);
    m_maskBounds = bounds;
    return true;
}
