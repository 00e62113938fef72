// An edit recipe: the fill steps that took a photo from the file as opened
// to a state of the program, as a JSON file that velmora-fill replays.
//
// Format version 1 (the README's "Recipes" describes it for users):
//
//   {"format": "velmora-recipe", "version": 1,
//    "source": {"name": "IMG_0042.jpg", "width": 4000, "height": 3000,
//               "orientation": 1, "sha256": "<64 hex digits of the file>"},
//    "steps": [{"method": "exact" | "structure", "seed": 123, "margin": 50,
//               "sourceRect": [x, y, w, h],
//               "selection": {"bounds": [x, y, w, h], "bits": "<base64>"},
//               "excluded": null | {"bounds": [...], "bits": "<base64>"}}]}
//
// width and height are the picture upright (as viewers show it), and every
// coordinate is in that frame; orientation is the EXIF orientation it was
// turned upright from (1: none). A mask is its bounds and, for the rows of
// the bounds, one bit a pixel (most significant bit first, each row padded
// to whole bytes), deflated as a zlib stream (RFC 1950) and then base64. A
// step fills the selected pixels from the pixels of sourceRect that are
// neither selected nor excluded, with the seed given; sourceRect may reach
// beyond the picture (the program cuts it back only at the right and the
// bottom), and only its part inside serves. Readers refuse a
// version above their own; members they do not know are passed over.
#pragma once

#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QRect>
#include <QString>

#include "FillMethods.h"
#include "SelectionMasks.h"

// A mask over its bounds, one byte a pixel (nonzero: in the mask).
struct RecipeMask
{
    QRect bounds;
    std::vector<uint8_t> pixels;   // bounds.width() x bounds.height(), row by row

    bool Contains(int x, int y) const
    {
        return bounds.contains(x, y)
            && pixels[size_t(y - bounds.y()) * size_t(bounds.width()) + size_t(x - bounds.x())] != 0;
    }
};

struct RecipeStep
{
    FillMethod method = FillMethod::Exact;
    uint32_t seed = 0;
    int margin = 50;
    SourceRectangle sourceRect;
    RecipeMask selection;
    RecipeMask excluded;   // empty bounds: none
};

struct EditRecipe
{
    static constexpr int kVersion = 1;

    int version = kVersion;
    QString sourceName;
    int width = 0;
    int height = 0;
    int orientation = 1;
    QByteArray sha256;   // lower-case hex
    std::vector<RecipeStep> steps;

    // Reads and checks a recipe file; *error names the file and the problem.
    static bool Read(const QString& path, EditRecipe* recipe, QString* error);
    // The same for the file's bytes; *error has the problem only.
    static bool Parse(const QByteArray& json, EditRecipe* recipe, QString* error);

    // The "bits" text of a mask, as Read takes it.
    static QByteArray EncodeBits(const RecipeMask& mask);

    // The recipe as the file holds it, and written to path whole or not at
    // all (*error names the file and the problem).
    QByteArray ToJson() const;
    bool Write(const QString& path, QString* error) const;
};
