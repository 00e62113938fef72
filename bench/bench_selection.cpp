// Selection editing timings on a 4000 x 3000 picture in a 1600 x 1000 view
// (offscreen): one brush event of size 100 (the mask's update and the
// synchronous repaint of what it touched) at zoom 1 and 0.125, growing a
// 600 x 400 selection by 50 pixels, a repaint of the whole view with the
// tint and the ants over a large selection, a magic wand click that takes
// the picture's upper half (a smooth sky), and a healing stroke 20 pixels
// wide and 200 long from the release to the result on the screen.
// Run by hand (Release): build/bench/bench_selection
#include <benchmark/benchmark.h>

#include <memory>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QScrollBar>
#include <QTemporaryDir>

#include "CBitmap.h"
#include "CVelmoraDoc.h"
#include "CVelmoraView.h"
#include "CommandIds.h"
#include "DocCommandRules.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

struct Scene
{
    QTemporaryDir dir;
    CVelmoraDoc doc;
    std::unique_ptr<CVelmoraView> view;

    Scene()
    {
        QImage picture(kWidth, kHeight, QImage::Format_RGB32);
        // A smooth sky over the upper half, busy texture below.
        for (int y = 0; y < kHeight; ++y) {
            auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = 0; x < kWidth; ++x)
                row[x] = y < kHeight / 2 ? qRgb(90 + x / 400, 140 + y / 300, 230)
                                         : qRgb((x * 7 + y) & 255, (y * 3) & 255, (x ^ y) & 255);
        }
        const QString path = dir.filePath("picture.bmp");
        picture.save(path);
        doc.OnOpenDocument(path);
        view = std::make_unique<CVelmoraView>(&doc);
        view->resize(1600, 1000);
        view->show();
        QApplication::processEvents();
    }

    void zoom(float z)
    {
        doc.ZoomFactor = z;
        doc.UpdateAllViews();
        QApplication::processEvents();
    }

    // A new rectangle selection, as a finished rectangle drag makes it.
    void selectRectangle(const QRect& r)
    {
        doc.ClearSelection();
        doc.ToolMode = 2;
        doc.LassoCount = 5;
        doc.LassoPoints[0] = r.topLeft();
        doc.LassoPoints[1] = QPoint(r.right() + 1, r.top());
        doc.LassoPoints[2] = QPoint(r.right() + 1, r.bottom() + 1);
        doc.LassoPoints[3] = QPoint(r.left(), r.bottom() + 1);
        doc.LassoPoints[4] = r.topLeft();
        view->FinishSelection(false);
    }
};

Scene& scene()
{
    static Scene s;
    return s;
}

// One event of a stroke moving 12 client pixels a step across the view, as
// a quick hand gives them; each event paints, updates the overlay where it
// touched and repaints that at once.
void BM_BrushEvent(benchmark::State& state)
{
    Scene& s = scene();
    s.zoom(state.range(0) == 1 ? 1.0f : 0.125f);
    s.doc.ClearSelection();
    s.doc.ToolMode = DocRules::BrushTool;
    s.doc.SetBrushSize(100);
    QWidget* vp = s.view->viewport();
    const QPoint start(100, 500);
    s.view->OnLButtonDown(CVelmoraView::MK_LBUTTON, start);
    int step = 0;
    for (auto _ : state) {
        const QPoint p(100 + (step % 110) * 12, 500 + ((step / 110) % 2) * 100);
        ++step;
        s.view->OnMouseMove(CVelmoraView::MK_LBUTTON, p);
        vp->repaint();   // paints only what the stroke invalidated
    }
    s.view->OnLButtonUp(0, start);
    state.SetLabel(state.range(0) == 1 ? "zoom 1" : "zoom 0.125");
}
BENCHMARK(BM_BrushEvent)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_Grow50(benchmark::State& state)
{
    Scene& s = scene();
    s.zoom(1.0f);
    for (auto _ : state) {
        state.PauseTiming();
        s.selectRectangle(QRect(1700, 1300, 600, 400));
        state.ResumeTiming();
        s.doc.GrowSelection(50);
    }
    state.SetLabel("600 x 400 by 50 px");
}
BENCHMARK(BM_Grow50)->Unit(benchmark::kMillisecond);

// The whole view repainted with a selection covering most of it: the
// picture, the tint and the ants (arg 1), or the picture alone (arg 0).
void BM_RepaintView(benchmark::State& state)
{
    Scene& s = scene();
    s.zoom(1.0f);
    s.doc.ClearSelection();
    s.doc.SetBrushSize(900);
    s.doc.PaintSelection(QPoint(500, 400), QPoint(1100, 600), false);
    s.doc.SetBrushSize(300);
    s.doc.PaintSelection(QPoint(800, 500), QPoint(800, 500), true);   // a hole
    s.doc.SelectionChanged();
    s.view->SetTintShown(true);
    if (state.range(0) == 0)
        s.doc.ClearSelection();
    s.doc.UpdateAllViews();
    QApplication::processEvents();
    for (auto _ : state) {
        // A tick of the ants makes the whole overlay anew.
        s.view->AdvanceAnts();
        s.view->viewport()->repaint();
    }
    state.SetLabel(state.range(0) ? "with selection" : "picture only");
}
BENCHMARK(BM_RepaintView)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_WandClick(benchmark::State& state)
{
    Scene& s = scene();
    s.zoom(0.125f);
    s.doc.WandTolerance = 32;
    for (auto _ : state) {
        s.doc.WandSelect(QPoint(2000, 700), 0);
        s.doc.SelectionChanged();
        s.view->viewport()->repaint();
        state.PauseTiming();
        s.doc.ClearSelection();
        state.ResumeTiming();
    }
    state.SetLabel("upper half, 6 MP taken");
}
BENCHMARK(BM_WandClick)->Unit(benchmark::kMillisecond);

void BM_HealStroke(benchmark::State& state)
{
    Scene& s = scene();
    s.zoom(1.0f);
    s.doc.SetBrushSize(20);
    for (auto _ : state) {
        state.PauseTiming();
        s.doc.PaintHealStroke(QPoint(1000, 2200), QPoint(1200, 2200));
        QEventLoop loop;
        QObject::connect(&s.doc, &CVelmoraDoc::fillJobFinished, &loop, &QEventLoop::quit);
        state.ResumeTiming();
        // From the release: the fill, its completion and the repaint.
        s.doc.HealStroke();
        if (s.doc.IsJobRunning())
            loop.exec();
        s.view->viewport()->repaint();
        state.PauseTiming();
        s.doc.OnCmdMsg(ID_EDIT_UNDO);
        state.ResumeTiming();
    }
    state.SetLabel("20 x 200 px, structure");
}
BENCHMARK(BM_HealStroke)->Unit(benchmark::kMillisecond)->UseRealTime();

// Undo or Redo of a 12-megapixel state made by a 120 x 90 fill, with the
// repaint that shows it.
void BM_UndoRedo(benchmark::State& state)
{
    Scene& s = scene();
    s.zoom(0.125f);
    s.selectRectangle(QRect(1000, 2000, 120, 90));
    QEventLoop loop;
    QObject::connect(&s.doc, &CVelmoraDoc::fillJobFinished, &loop, &QEventLoop::quit);
    s.doc.OnCmdMsg(ID_FILL_RUN);
    if (s.doc.IsJobRunning())
        loop.exec();
    bool back = true;
    for (auto _ : state) {
        s.doc.OnCmdMsg(back ? ID_EDIT_UNDO : ID_EDIT_REDO);
        s.view->viewport()->repaint();
        back = !back;
    }
    state.SetLabel("4000 x 3000, one step");
}
BENCHMARK(BM_UndoRedo)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
