// A document and a view inside a stand-in main frame, with images made in
// the test and opened through the document's own open.
#pragma once

#include <memory>

#include <QColor>
#include <QImage>
#include <QScrollBar>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include "CBitmap.h"
#include "CVelmoraDoc.h"
#include "CVelmoraView.h"

namespace viewtest
{
// A picture without pure white or pure black, every pixel told apart by its
// position (column in red and blue, row in green).
inline QRgb patternPixel(int x, int y)
{
    return qRgb(1 + x % 250, 1 + y % 250, 1 + (x / 250 + 3 * (y / 250)) % 200);
}

inline QImage patternImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, patternPixel(x, y));
    return image;
}

// The bytes of an 8-bit mask, row by row without padding.
inline QByteArray maskBytes(const CBitmap& mask)
{
    const QImage image = mask.ToImage();
    QByteArray bytes;
    for (int y = 0; y < image.height(); ++y)
        bytes.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.width());
    return bytes;
}

inline int maskAt(const CBitmap& mask, int x, int y)
{
    const QImage image = mask.ToImage();
    return image.constScanLine(y)[x];
}

struct Harness
{
    QTemporaryDir dir;
    CVelmoraDoc doc;
    std::unique_ptr<QWidget> frame;
    CVelmoraView* view = nullptr;

    // frameSize: the main frame's client area; viewSize: the view inside it.
    explicit Harness(QSize frameSize = QSize(900, 700), QSize viewSize = QSize(600, 500))
        : frame(std::make_unique<QWidget>())
    {
        frame->resize(frameSize);
        view = new CVelmoraView(&doc, frame.get());
        view->setGeometry(QRect(QPoint(0, 0), viewSize));
        view->SetBeepHandler([] {});
        frame->show();
    }

    bool open(const QImage& image, const QString& name = QStringLiteral("image.png"))
    {
        const QString path = dir.filePath(name);
        if (!image.save(path))
            return false;
        return doc.OnOpenDocument(path);
    }

    void setZoom(float z)
    {
        doc.ZoomFactor = z;
        doc.UpdateAllViews();
    }

    void scrollTo(int x, int y)
    {
        view->horizontalScrollBar()->setValue(x);
        view->verticalScrollBar()->setValue(y);
    }

    QWidget* vp() const { return view->viewport(); }
    QImage grab() const { return vp()->grab().toImage().convertToFormat(QImage::Format_RGB32); }

    // A drag with the current tool through the given client points: press at
    // the first, a move to each of the others, release at the last.
    void drag(const QVector<QPoint>& points, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::mousePress(vp(), Qt::LeftButton, modifiers, points.front());
        for (int i = 1; i < points.size(); ++i)
            QTest::mouseMove(vp(), points[i]);
        QTest::mouseRelease(vp(), Qt::LeftButton, modifiers, points.back());
    }
};
} // namespace viewtest
