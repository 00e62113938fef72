// Finding the object inside a box the user drags: GrabCut over the box's
// neighbourhood, on a reduced copy when the neighbourhood is large, with the
// outline brought back to full size and grown by a few pixels so the halo
// around the object goes with it. Strokes of sure foreground or sure
// background afterwards run GrabCut again on the same state.
//
// Pure computation: no widgets and no document. OpenCV stays inside the
// .cpp file, so nothing that includes this header needs its headers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QImage>
#include <QPoint>
#include <QRect>

// A brush stroke in image pixels that tells GrabCut what a part of the
// picture is for sure. It covers what BrushStroke covers for the same ends
// and diameter (SelectionEdit.h), scaled down with the picture.
struct ObjectStroke
{
    QPoint from;
    QPoint to;
    int diameter = 1;
    bool foreground = true; // false: sure background
};

class CObjectSelection
{
public:
    // How far the outline is grown, in image pixels (exact Euclidean distance).
    static constexpr int kGrowth = 3;
    // The largest neighbourhood, in pixels, that GrabCut sees at full size;
    // a larger one is reduced to about this many pixels.
    static constexpr int kMaxPixels = 250000;

    CObjectSelection();
    ~CObjectSelection();
    CObjectSelection(const CObjectSelection&) = delete;
    CObjectSelection& operator=(const CObjectSelection&) = delete;

    // Finds the object inside `box` (image pixels; it may reach past the
    // picture's edges and is cut to them). True when an object was found:
    // Mask() then holds it. False, with Mask() null and no state left to
    // refine, when the box misses the picture, is too small, or GrabCut
    // finds nothing in it (a flat picture, say); the caller then keeps the
    // selection it had. A box that holds the whole picture takes a band of
    // 4 pixels of the reduced copy along the picture's edges as background,
    // since GrabCut needs some (4 image pixels when nothing is reduced).
    bool Find(const QImage& picture, const QRect& box);

    // Paints the strokes into the kept state as sure foreground or
    // background and runs GrabCut again from there; strokes build up over
    // calls. Parts of strokes outside Region() are ignored. True with the new
    // Mask(); false when there was no successful Find, or when nothing is
    // left of the object, in which case the state and Mask() stay as they
    // were before the call.
    bool Refine(const std::vector<ObjectStroke>& strokes);

    // Whether there is a found object that Refine can work on.
    bool HasObject() const;
    // Forgets the state and the mask.
    void Clear();

    // Format_Grayscale8 of the picture's size: 255 for the object, 0
    // elsewhere; everything selected lies inside Region(). Null when there
    // is no object.
    const QImage& Mask() const { return m_mask; }
    // The smallest rectangle holding every selected pixel of Mask().
    QRect MaskBounds() const { return m_maskBounds; }
    // The box cut to the picture, and the neighbourhood GrabCut works on:
    // the box grown by a margin, cut to the picture.
    QRect Box() const { return m_box; }
    QRect Region() const { return m_region; }
    // The reduced copy's size over the region's: 1 when GrabCut runs at
    // full size.
    double Scale() const;

private:
    struct State;
    bool makeMask();

    std::unique_ptr<State> m_state;
    QImage m_mask;
    QRect m_maskBounds;
    QRect m_box;
    QRect m_region;
};
