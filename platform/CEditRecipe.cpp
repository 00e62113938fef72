// Reading an edit recipe: every number and mask checked, so that a damaged
// recipe is refused with its reason before any photo is touched.
#include "CEditRecipe.h"

#include <cmath>
#include <limits>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace {

// A recipe is a few masks, compressed: anything larger is not one.
constexpr qint64 kMaxRecipeBytes = 256 * 1024 * 1024;
// The largest picture side a recipe may name, and so the largest mask.
constexpr int kMaxSide = 1 << 20;

// A whole number within [low, high].
bool wholeNumber(const QJsonValue& value, double low, double high, int64_t* out)
{
    // A number in quotes is refused; nothing is converted from text.
    if (!value.isDouble())
        return false;
    const double v = value.toDouble();
    // The negated form also refuses NaN, and the range is checked before the cast so that the cast
    // cannot overflow. 5.0 passes as 5, while 5.5 fails because its floor differs.
    if (!(v >= low && v <= high) || std::floor(v) != v)
        return false;
    *out = int64_t(v);
    return true;
}

// [x, y, w, h] with w and h above 0, inside a width x height picture.
bool rectangle(const QJsonValue& value, int width, int height, QRect* rect)
{
    const QJsonArray a = value.toArray();
    if (!value.isArray() || a.size() != 4)
        return false;
    int64_t v[4];
    for (int i = 0; i < 4; ++i)
        if (!wholeNumber(a[i], 0, kMaxSide, &v[i]))
            return false;
    // The sums are 64-bit, so they cannot overflow. A rectangle may touch the edge: in a picture
    // 100 wide, x 90 with width 10 passes and width 11 does not.
    if (v[2] == 0 || v[3] == 0 || v[0] + v[2] > width || v[1] + v[3] > height)
        return false;
    *rect = QRect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
    return true;
}

// A step's source rectangle as the program keeps it: grown by the margin and
// cut back at the right and bottom edges only, so it may start left of or
// above the picture; only its part inside the picture serves.
bool sourceRectangle(const QJsonValue& value, QRect* rect)
{
    const QJsonArray a = value.toArray();
    if (!value.isArray() || a.size() != 4)
        return false;
    // The limit only keeps the values well within int; the picture's size plays no part. [-20,
    // -10, 300, 200] is accepted, and so is a width or height of 0.
    constexpr double kLimit = 1 << 30;
    int64_t v[4];
    for (int i = 0; i < 4; ++i)
        if (!wholeNumber(a[i], i < 2 ? -kLimit : 0, kLimit, &v[i]))
            return false;
    *rect = QRect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
    return true;
}

// Rows are padded to whole bytes: 8 pixels take 1 byte, 9 take 2. Encoding and decoding both rely
// on this width.
size_t rowBytes(const QRect& bounds) { return (size_t(bounds.width()) + 7) / 8; }

// A mask object; *problem says what is wrong with it.
bool readMask(const QJsonValue& value, int width, int height, RecipeMask* mask, QString* problem)
{
    // The bounds come first because they fix how many bytes the bits must inflate to. On failure
    // *mask may be partly filled, so callers must drop it.
    const QJsonObject o = value.toObject();
    if (!value.isObject() || !rectangle(o.value(QLatin1String("bounds")), width, height, &mask->bounds)) {
        *problem = QStringLiteral("its \"bounds\" are not [x, y, w, h] inside the %1x%2 picture").arg(width).arg(height);
        return false;
    }
    const QJsonValue bits = o.value(QLatin1String("bits"));
    // Decoding stops at the first wrong character; the default would skip it and carry on with
    // altered data.
    const auto decoded = QByteArray::fromBase64Encoding(bits.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!bits.isString() || !decoded) {
        *problem = QStringLiteral("its \"bits\" are not base64");
        return false;
    }
    // qUncompress wants the length first, big-endian.
    const size_t expected = rowBytes(mask->bounds) * size_t(mask->bounds.height());
    // The length has to fit the 32-bit prefix below. Bounds of 1048576 x 1048576 pass the
    // rectangle check but would need 2^37 bytes of rows.
    if (expected > size_t(std::numeric_limits<int32_t>::max())) {
        *problem = QStringLiteral("it is too large");
        return false;
    }
    // A mask of 600 bytes gets the prefix 00 00 02 58.
    QByteArray stream(4, '\0');
    stream[0] = char(expected >> 24);
    stream[1] = char(expected >> 16);
    stream[2] = char(expected >> 8);
    stream[3] = char(expected);
    stream += *decoded;
    const QByteArray rows = qUncompress(stream);
    // The prefix is only an expected length to qUncompress, so the real one is compared before the
    // loop reads any row. A failed inflate gives an empty array, which never matches because the
    // bounds are not empty.
    if (size_t(rows.size()) != expected) {
        *problem = QStringLiteral("its \"bits\" do not inflate to %1 bytes of rows").arg(expected);
        return false;
    }
    const int w = mask->bounds.width();
    // In memory a mask takes one byte per pixel, 0 or 1, without row padding.
    mask->pixels.assign(size_t(w) * size_t(mask->bounds.height()), 0);
    for (int y = 0; y < mask->bounds.height(); ++y) {
        const auto* row = reinterpret_cast<const uint8_t*>(rows.constData()) + size_t(y) * rowBytes(mask->bounds);
        // The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1 shifted right by
        // 5.
        for (int x = 0; x < w; ++x)
            mask->pixels[size_t(y) * size_t(w) + size_t(x)] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
    return true;
}

} // namespace

// The reverse of readMask. The mask must hold width times height pixels, as nothing is checked
// here; any non-zero pixel sets its bit, so 255 reads back as 1.
QByteArray EditRecipe::EncodeBits(const RecipeMask& mask)
{
    const int w = mask.bounds.width();
    // Starting from zeros keeps the unused bits at the end of each row 0.
    QByteArray rows(int(rowBytes(mask.bounds) * size_t(mask.bounds.height())), '\0');
    for (int y = 0; y < mask.bounds.height(); ++y)
        for (int x = 0; x < w; ++x)
            if (mask.pixels[size_t(y) * size_t(w) + size_t(x)] != 0)
                rows[int(size_t(y) * rowBytes(mask.bounds) + size_t(x >> 3))] |= char(0x80 >> (x & 7));
    // qCompress puts the length first; the file holds the zlib stream alone.
    return qCompress(rows, 9).mid(4).toBase64();
}

// Everything is gathered in a local recipe and moved out at the very end, so a refused one leaves
// *recipe untouched. Both pointers must be valid.
bool EditRecipe::Parse(const QByteArray& json, EditRecipe* recipe, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *error = parseError.error != QJsonParseError::NoError
                     ? QStringLiteral("not JSON (%1 at byte %2)").arg(parseError.errorString()).arg(parseError.offset)
                     : QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject root = document.object();
    if (root.value(QLatin1String("format")).toString() != QLatin1String("velmora-recipe")) {
        *error = QStringLiteral("not a Velmora recipe (its \"format\" is not \"velmora-recipe\")");
        return false;
    }
    EditRecipe r;
    int64_t version = 0;
    if (!wholeNumber(root.value(QLatin1String("version")), 1, std::numeric_limits<int32_t>::max(), &version)) {
        *error = QStringLiteral("damaged: its \"version\" is not a whole number from 1");
        return false;
    }
    // The version is checked before the source and the steps, so a file in a later layout is
    // reported as newer and not as damaged.
    if (version > kVersion) {
        *error = QStringLiteral("written by a newer Velmora (recipe version %1; this velmora-fill reads version %2 "
                                "and older)")
                     .arg(version)
                     .arg(kVersion);
        return false;
    }
    r.version = int(version);

    // A missing or mistyped source becomes an empty object, whose fields then fail the checks
    // below. Only the name may be missing; it is left empty.
    const QJsonObject source = root.value(QLatin1String("source")).toObject();
    int64_t width = 0;
    int64_t height = 0;
    int64_t orientation = 0;
    r.sourceName = source.value(QLatin1String("name")).toString();
    r.sha256 = source.value(QLatin1String("sha256")).toString().toLatin1();
    static const QByteArray hexDigits("0123456789abcdef");
    // The length test is needed as well as the loop, which would accept an empty string.
    // Upper-case digits are refused.
    bool hex = r.sha256.size() == 64;
    for (const char c : r.sha256)
        hex = hex && hexDigits.contains(c);
    if (!wholeNumber(source.value(QLatin1String("width")), 1, kMaxSide, &width)
        || !wholeNumber(source.value(QLatin1String("height")), 1, kMaxSide, &height)
        || !wholeNumber(source.value(QLatin1String("orientation")), 1, 8, &orientation) || !hex) {
        *error = QStringLiteral("damaged: its \"source\" needs \"width\" and \"height\" (whole numbers from 1), "
                                "\"orientation\" (1 to 8) and \"sha256\" (64 lower-case hex digits)");
        return false;
    }
    r.width = int(width);
    r.height = int(height);
    r.orientation = int(orientation);

    const QJsonValue steps = root.value(QLatin1String("steps"));
    if (!steps.isArray() || steps.toArray().isEmpty()) {
        *error = QStringLiteral("damaged: it has no \"steps\"");
        return false;
    }
    // Counts from 1, for the messages only.
    int number = 0;
    for (const QJsonValue& value : steps.toArray()) {
        ++number;
        // Sets the error and returns false, so that a failed check can leave Parse in one
        // statement.
        const auto bad = [&](const QString& what) {
            *error = QStringLiteral("damaged: step %1: %2").arg(number).arg(what);
            return false;
        };
        const QJsonObject o = value.toObject();
        RecipeStep step;
        const QByteArray method = o.value(QLatin1String("method")).toString().toUtf8();
        if (!FillMethodNamed(std::string_view(method.constData(), size_t(method.size())), &step.method))
            return bad(QStringLiteral("\"method\" is not \"exact\" or \"structure\""));
        int64_t seed = 0;
        // A double holds every 32-bit whole number exactly, so a seed survives the trip through
        // JSON unchanged.
        if (!wholeNumber(o.value(QLatin1String("seed")), 0, std::numeric_limits<uint32_t>::max(), &seed))
            return bad(QStringLiteral("\"seed\" is not a whole number from 0 to 4294967295"));
        step.seed = uint32_t(seed);
        int64_t margin = 0;
        if (!wholeNumber(o.value(QLatin1String("margin")), 0, 1000000, &margin))
            return bad(QStringLiteral("\"margin\" is not a whole number from 0 to 1000000"));
        step.margin = int(margin);
        QRect sourceRect;
        if (!sourceRectangle(o.value(QLatin1String("sourceRect")), &sourceRect))
            return bad(QStringLiteral("\"sourceRect\" is not [x, y, w, h] of whole numbers (w and h not negative)"));
        step.sourceRect = SourceRectangle{sourceRect.x(), sourceRect.y(), sourceRect.width(), sourceRect.height()};
        QString problem;
        // The selection is required: null or a missing value fails as a mask without bounds.
        if (!readMask(o.value(QLatin1String("selection")), r.width, r.height, &step.selection, &problem))
            return bad(QStringLiteral("the selection: ") + problem);
        const QJsonValue excluded = o.value(QLatin1String("excluded"));
        // Null or no value means that nothing is excluded and leaves the step's default mask.
        // Anything else must be a complete mask, so a damaged one is not quietly ignored.
        if (!excluded.isNull() && !excluded.isUndefined()
            && !readMask(excluded, r.width, r.height, &step.excluded, &problem))
            return bad(QStringLiteral("the excluded pixels: ") + problem);
        r.steps.push_back(std::move(step));
    }
    *recipe = std::move(r);
    return true;
}

bool EditRecipe::Read(const QString& path, EditRecipe* recipe, QString* error)
{
    QFile file(path);
    // A folder is tested for separately so that the message can say so.
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read recipe %1: %2")
                     .arg(path, QFileInfo(path).isDir() ? QStringLiteral("it is a folder") : file.errorString());
        return false;
    }
    // The size is checked before readAll, so an oversized file is never loaded into memory.
    if (file.size() > kMaxRecipeBytes) {
        *error = QStringLiteral("recipe %1 is too large to be one").arg(path);
        return false;
    }
    QString problem;
    // Parse knows nothing of the file, so its reason is collected separately and the path put in
    // front.
    if (!Parse(file.readAll(), recipe, &problem)) {
        *error = QStringLiteral("recipe %1: %2").arg(path, problem);
        return false;
    }
    return true;
}

namespace {
QJsonArray rectJson(const QRect& r) { return QJsonArray{r.x(), r.y(), r.width(), r.height()}; }

QJsonValue maskJson(const RecipeMask& mask)
{
    // Empty bounds are written as null, which Parse accepts for the excluded pixels but not for a
    // selection.
    if (mask.bounds.isEmpty())
        return QJsonValue();
    return QJsonObject{{QStringLiteral("bounds"), rectJson(mask.bounds)},
                       {QStringLiteral("bits"), QString::fromLatin1(EditRecipe::EncodeBits(mask))}};
}

QString methodName(FillMethod method)
{
    const char* name = FillMethodName(method);
    // FillMethodName can return null for a value it has no name for; such a step is written with
    // the name of Exact.
    return QString::fromLatin1(name != nullptr ? name : FillMethodName(FillMethod::Exact));
}
} // namespace

QByteArray EditRecipe::ToJson() const
{
    QJsonArray stepArray;
    for (const RecipeStep& s : steps) {
        const QRect source(s.sourceRect.X, s.sourceRect.Y, s.sourceRect.Width, s.sourceRect.Height);
        // The seed goes in as a double because a signed int could not hold the upper half of its
        // range, such as 3000000000. The rectangle is written as kept, with a negative origin if
        // it has one.
        stepArray.append(QJsonObject{{QStringLiteral("method"), methodName(s.method)},
                                     {QStringLiteral("seed"), double(s.seed)},
                                     {QStringLiteral("margin"), s.margin},
                                     {QStringLiteral("sourceRect"), rectJson(source)},
                                     {QStringLiteral("selection"), maskJson(s.selection)},
                                     {QStringLiteral("excluded"), maskJson(s.excluded)}});
    }
    const QJsonObject source{{QStringLiteral("name"), sourceName},
                             {QStringLiteral("width"), width},
                             {QStringLiteral("height"), height},
                             {QStringLiteral("orientation"), orientation},
                             {QStringLiteral("sha256"), QString::fromLatin1(sha256)}};
    return QJsonDocument(QJsonObject{{QStringLiteral("format"), QStringLiteral("velmora-recipe")},
                                     {QStringLiteral("version"), version},
                                     {QStringLiteral("source"), source},
                                     {QStringLiteral("steps"), stepArray}})
        .toJson(QJsonDocument::Indented);
}

bool EditRecipe::Write(const QString& path, QString* error) const
{
    QSaveFile file(path);
    // QSaveFile replaces the target only in commit, so a failed open or write leaves an earlier
    // recipe as it was. The chain stops at the first failure, whose message is then read from the
    // file.
    if (!file.open(QIODevice::WriteOnly) || file.write(ToJson()) < 0 || !file.commit()) {
        // Unlike in Parse and Read, the caller may pass null here when it does not want the
        // reason.
        if (error)
            *error = QStringLiteral("cannot write recipe %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
