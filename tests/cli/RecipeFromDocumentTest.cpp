// The program's own fill steps as a recipe: the document (headless) fills
// twice and saves; the recipe it exports from the steps it recorded, in the
// format velmora-fill reads, replayed by velmora-fill gives the same bytes.
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "CEditRecipe.h"
#include "CVelmoraDoc.h"
#include "CommandIds.h"
#include "SelectionMasks.h"

namespace {

class SilentBar : public IProgressBar
{
public:
    void SetLabel(const char*) override {}
    void SetRange(int32_t, int32_t) override {}
    void SetStep(int32_t) override {}
    void StepIt() override {}
};

class SilentSink : public IMessageSink
{
public:
    void ShowMessage(const QString& text, Icon) override { messages << text; }
    QStringList messages;
};

QImage photo(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t h = (uint32_t(x) * 2654435761u) ^ (uint32_t(y) * 40503u + 17u);
            const int grain = int((h >> 13) & 31);
            image.setPixel(x, y, qRgb((x * 2 + grain) & 0xFF, (y * 3 + grain) & 0xFF, (x + 2 * y + grain) & 0xFF));
        }
    return image;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool waitFor(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(60000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

TEST(RecipeFromDocument, ReplayGivesTheBytesTheProgramSaved)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString opened = dir.filePath(QStringLiteral("slide.png"));
    ASSERT_TRUE(photo(120, 90).save(opened));

    std::vector<int> results;
    SilentSink sink;
    CVelmoraDoc doc;
    doc.SetMessageSink(&sink);
    doc.SetProgressBarFactory([] { return std::make_unique<SilentBar>(); });
    QObject::connect(&doc, &CVelmoraDoc::fillJobFinished, [&results](int result) { results.push_back(result); });
    ASSERT_TRUE(doc.OnOpenDocument(opened));

    // Two fills as the view makes them: a box by the exact method near the
    // top-left corner (its band starts outside the picture), then a lasso by
    // the structure method.
    const std::vector<std::pair<std::vector<QPoint>, int>> fills = {
        {{QPoint(4, 3), QPoint(20, 3), QPoint(20, 15), QPoint(4, 15)}, ID_FILL_RUN},
        {{QPoint(60, 40), QPoint(95, 45), QPoint(85, 70), QPoint(58, 62)}, ID_FILL_STRUCTURE},
    };
    // Pixels the first fill may not take from, painted as the no-sampling
    // brush does: the recipe carries them as the step's excluded mask.
    doc.SetBrushSize(5);
    doc.PaintExclusion(QPoint(28, 2), QPoint(28, 20), false);
    uint32_t seed = 4321;
    for (const auto& [polygon, command] : fills) {
        doc.FillSeed = seed++;
        doc.ToolMode = 1;
        doc.LassoCount = int32_t(polygon.size());
        std::copy(polygon.begin(), polygon.end(), doc.LassoPoints.begin());
        BuildSelectionMasks(polygon, 120, 90, doc.SourceMargin, nullptr, *doc.SelectionMask, *doc.SourceMask,
                            &doc.SourceRect);
        const size_t before = results.size();
        ASSERT_TRUE(doc.OnCmdMsg(command));
        ASSERT_TRUE(waitFor([&] { return results.size() > before; }));
        ASSERT_EQ(results.back(), 0);
    }
    ASSERT_EQ(doc.historyIndex, 2u);
    ASSERT_GE(doc.FillSteps().size(), 2u);
    ASSERT_FALSE(doc.FillSteps()[0].excluded.bounds.isEmpty());
    const QString saved = dir.filePath(QStringLiteral("program.png"));
    ASSERT_TRUE(doc.DoSave(saved)) << sink.messages.join(QLatin1Char('\n')).toStdString();

    const QString recipe = dir.filePath(QStringLiteral("slide.json"));
    ASSERT_TRUE(doc.ExportRecipe(recipe)) << sink.messages.join(QLatin1Char('\n')).toStdString();
    const QString replayed = dir.filePath(QStringLiteral("replayed.png"));
    QProcess fill;
    fill.start(QStringLiteral(VELMORA_FILL_PROGRAM), {opened, QStringLiteral("-o"), replayed, QStringLiteral("--recipe"), recipe});
    ASSERT_TRUE(fill.waitForFinished(60000));
    ASSERT_EQ(fill.exitCode(), 0) << fill.readAllStandardError().toStdString();
    const QByteArray program = fileBytes(saved);
    ASSERT_FALSE(program.isEmpty());
    EXPECT_TRUE(fileBytes(replayed) == program);
    EXPECT_FALSE(program == fileBytes(opened));
}

} // namespace

// The document needs an event loop for its job's completion.
int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
