// The recipe's text: a mask written by EncodeBits reads back as it was, and
// the command line takes --recipe as a selection of its own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include "CEditRecipe.h"
#include "CFillCommandLine.h"

namespace {

QByteArray recipeWith(const RecipeMask& mask)
{
    const QByteArray bits = EditRecipe::EncodeBits(mask);
    const QRect& b = mask.bounds;
    return QByteArray("{\"format\": \"velmora-recipe\", \"version\": 1, \"future\": {\"ignored\": true},"
                      " \"source\": {\"name\": \"a.png\", \"width\": 40, \"height\": 30, \"orientation\": 6,"
                      " \"sha256\": \"")
         + QByteArray(64, 'a')
         + "\"}, \"steps\": [{\"method\": \"structure\", \"seed\": 4294967295, \"margin\": 3,"
           " \"sourceRect\": [0, 0, 40, 30], \"selection\": {\"bounds\": ["
         + QByteArray::number(b.x()) + ", " + QByteArray::number(b.y()) + ", " + QByteArray::number(b.width()) + ", "
         + QByteArray::number(b.height()) + "], \"bits\": \"" + bits + "\"}}]}";
}

TEST(RecipeFormat, MasksOfEveryWidthReadBackAsWritten)
{
    for (const int width : {1, 7, 8, 9, 17, 40}) {
        SCOPED_TRACE(width);
        RecipeMask mask;
        mask.bounds = QRect(0, 2, width, 5);
        for (int i = 0; i < width * 5; ++i)
            mask.pixels.push_back(uint8_t((i * 7 + i / 3) % 3 == 0));
        EditRecipe recipe;
        QString error;
        ASSERT_TRUE(EditRecipe::Parse(recipeWith(mask), &recipe, &error)) << error.toStdString();
        ASSERT_EQ(recipe.steps.size(), 1u);
        const RecipeStep& step = recipe.steps[0];
        EXPECT_EQ(step.selection.bounds, mask.bounds);
        EXPECT_EQ(step.selection.pixels, mask.pixels);
        EXPECT_EQ(step.method, FillMethod::Structure);
        EXPECT_EQ(step.seed, 4294967295u);
        EXPECT_EQ(step.margin, 3);
        EXPECT_TRUE(step.excluded.bounds.isEmpty());
        EXPECT_EQ(recipe.orientation, 6);
        EXPECT_EQ(recipe.width, 40);
        EXPECT_EQ(recipe.sourceName, QStringLiteral("a.png"));
    }
}

TEST(RecipeFormat, CommandLineTakesItAsTheSelection)
{
    const auto parse = [](const std::vector<const char*>& args, FillRequest* r, QString* error) {
        QStringList list;
        for (const char* a : args)
            list << QString::fromUtf8(a);
        return CFillCommandLine::Parse(list, r, error);
    };
    FillRequest r;
    QString error;
    ASSERT_EQ(parse({"in.jpg", "-o", "out.jpg", "--recipe", "edit.json", "--recipe-any"}, &r, &error),
              CFillCommandLine::Action::Run)
        << error.toStdString();
    EXPECT_EQ(r.selection, SelectionKind::Recipe);
    EXPECT_EQ(r.recipeFile, QStringLiteral("edit.json"));
    EXPECT_TRUE(r.recipeAny);
    ASSERT_EQ(parse({"slides", "--out-dir", "o", "--recipe", "edit.json"}, &r, &error), CFillCommandLine::Action::Run)
        << error.toStdString();
    EXPECT_EQ(r.selection, SelectionKind::Recipe);

    EXPECT_EQ(parse({"in.jpg", "-o", "out.jpg", "--recipe", "e.json", "--rect", "1,1,1,1"}, &r, &error),
              CFillCommandLine::Action::UsageError);
    EXPECT_EQ(error, QStringLiteral("give either --recipe or a selection, not both: the recipe holds each step's selection"));
    EXPECT_EQ(parse({"in.jpg", "-o", "out.jpg", "--recipe", "e.json", "--method", "exact"}, &r, &error),
              CFillCommandLine::Action::UsageError);
    EXPECT_EQ(error, QStringLiteral("--method cannot be given with --recipe: each step of the recipe has its own"));
    EXPECT_EQ(parse({"in.jpg", "-o", "out.jpg", "--rect", "1,1,1,1", "--recipe-any"}, &r, &error),
              CFillCommandLine::Action::UsageError);
    EXPECT_EQ(error, QStringLiteral("--recipe-any goes with --recipe"));
}

} // namespace
