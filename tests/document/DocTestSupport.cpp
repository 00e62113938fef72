/*
 * Drives a document from a test and looks at the result. Hooks set on the document replace its
 * progress bar and its worker thread, so a test can read what a job reported and decide when the
 * job begins. Install them before starting the job they are meant for. The image helpers make
 * patterns, compare pictures and mark a state through pixel (0, 0), and WaitFor keeps the event
 * loop turning while a job finishes.
 */
#include "DocTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

// The factory and each bar share ownership of the log, so it can be read after the bars are gone.
std::shared_ptr<BarLog> InstallRecordingBar(CVelmoraDoc& doc)
{
    auto log = std::make_shared<BarLog>();
    doc.SetProgressBarFactory([log]() { return std::make_unique<RecordingBar>(log); });
    return log;
}

void GatedStarter::Install(CVelmoraDoc& doc)
{
    // The lambdas hold copies of the shared future, not a pointer to the starter, so a waiting
    // thread does not depend on the starter's lifetime.
    std::shared_future<void> gate = m_gate;
    doc.StartThread = [gate](std::function<void()> job) {
        return std::thread([gate, job]() {
            gate.wait();
            job();
        });
    };
}

void GatedStarter::Release()
{
    // A second set_value would throw, and the destructor calls Release() again after a test has
    // done so.
    if (m_released)
        return;
    m_released = true;
    m_promise.set_value();
}

QImage MakePattern(int width, int height, int seed)
{
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 7 + seed * 13) & 255, (y * 11 + x * 3) & 255, (x * y + seed) & 255));
    return image;
}

QImage CurrentAsRgb(const CVelmoraDoc& doc)
{
    const CBitmap* image = doc.CurrentImage();
    if (!image)
        return QImage();
    return image->ToImage().convertToFormat(QImage::Format_RGB32);
}

int MaxChannelDiff(const QImage& a, const QImage& b)
{
    const QImage ca = a.convertToFormat(QImage::Format_RGB32);
    const QImage cb = b.convertToFormat(QImage::Format_RGB32);
    // Far above 255, the largest real difference, so unequal sizes fail any tolerance.
    if (ca.size() != cb.size())
        return 1 << 20;
    int worst = 0;
    for (int y = 0; y < ca.height(); ++y) {
        for (int x = 0; x < ca.width(); ++x) {
            const QRgb p = ca.pixel(x, y);
            const QRgb q = cb.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return worst;
}

QString WritePng(const QTemporaryDir& dir, const QString& name, const QImage& image)
{
    const QString path = dir.filePath(name);
    if (!image.save(path, "PNG"))
        return QString();
    return path;
}

void TagCurrent(CVelmoraDoc& doc, int tag)
{
    CBitmap* image = doc.CurrentImage();
    BitmapData data;
    if (image->LockBits(QRect(0, 0, 1, 1), ImageLockModeWrite, PixelFormat24bppRGB, &data) != Status::Ok)
        return;
    auto* p = static_cast<uint8_t*>(data.Scan0);
    // The tag must fit a byte. Tag 5 is stored as 5, 250, 77; the complement and the constant let
    // CurrentTag reject an untagged pixel.
    p[0] = uint8_t(tag);
    p[1] = uint8_t(255 - tag);
    p[2] = 77;
    image->UnlockBits(&data);
}

// Negative results tell failures apart: -1 no image, -2 no lock, -3 no valid tag.
int CurrentTag(const CVelmoraDoc& doc)
{
    CBitmap* image = doc.CurrentImage();
    if (!image)
        return -1;
    BitmapData data;
    if (image->LockBits(QRect(0, 0, 1, 1), ImageLockModeRead, PixelFormat24bppRGB, &data) != Status::Ok)
        return -2;
    const auto* p = static_cast<const uint8_t*>(data.Scan0);
    const int tag = (p[2] == 77 && p[1] == 255 - p[0]) ? p[0] : -3;
    image->UnlockBits(&data);
    return tag;
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}
