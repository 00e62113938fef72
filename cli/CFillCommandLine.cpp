// Parsing of velmora-fill's arguments. Numbers are strict: plain decimal
// digits with an optional minus sign, nothing trailing, within 32 bits, so a
// typo never turns silently into a zero or a truncated value.
#include "CFillCommandLine.h"

#include <cstdint>
#include <limits>

#include <QRegularExpression>

#ifndef VELMORA_VERSION
// VersionText joins this to a neighbouring string literal, so a definition given by the build must
// be a quoted literal too.
#define VELMORA_VERSION "1.0.0.2"
#endif

namespace {

// The values double as indexes: Parse reads seen[] and kOptions[] with them. The order here must
// therefore be the order of the rows in kOptions, and a new option goes to the same place in both;
// otherwise the checks after the loop would look at another option's flag.
enum class OptionId
{
    Output,
    Rect,
    Lasso,
    LassoFile,
    Mask,
    Margin,
    SourceRect,
    Seed,
    Method,
    Threads,
    Quiet,
    Help,
    Version,
    OutDir,
    Recursive,
    MaskDir,
    Format,
    SkipExisting,
    Report,
    Jobs,
    Shard,
    ShardCount,
    Recipe,
    RecipeAny,
    Exclude,
};

struct OptionInfo
{
    OptionId id;
    const char* longName;
    const char* shortName;   // or nullptr
    // Decides whether Parse takes the following argument as this option's value. For an option
    // without one, an attached value such as --quiet=1 is refused.
    bool takesValue;
};

constexpr OptionInfo kOptions[] = {
    {OptionId::Output, "--output", "-o", true},
    {OptionId::Rect, "--rect", nullptr, true},
    {OptionId::Lasso, "--lasso", nullptr, true},
    {OptionId::LassoFile, "--lasso-file", nullptr, true},
    {OptionId::Mask, "--mask", nullptr, true},
    {OptionId::Margin, "--margin", nullptr, true},
    {OptionId::SourceRect, "--source-rect", nullptr, true},
    {OptionId::Seed, "--seed", nullptr, true},
    {OptionId::Method, "--method", nullptr, true},
    {OptionId::Threads, "--threads", nullptr, true},
    {OptionId::Quiet, "--quiet", "-q", false},
    {OptionId::Help, "--help", "-h", false},
    {OptionId::Version, "--version", nullptr, false},
    {OptionId::OutDir, "--out-dir", nullptr, true},
    {OptionId::Recursive, "--recursive", "-r", false},
    {OptionId::MaskDir, "--mask-dir", nullptr, true},
    {OptionId::Format, "--format", nullptr, true},
    {OptionId::SkipExisting, "--skip-existing", nullptr, false},
    {OptionId::Report, "--report", nullptr, true},
    {OptionId::Jobs, "--jobs", "-j", true},
    {OptionId::Shard, "--shard", nullptr, true},
    {OptionId::ShardCount, "--shard-count", nullptr, true},
    {OptionId::Recipe, "--recipe", nullptr, true},
    {OptionId::RecipeAny, "--recipe-any", nullptr, false},
    {OptionId::Exclude, "--exclude", nullptr, true},
};

// The options that only the folder form takes.
constexpr OptionId kFolderOptions[] = {OptionId::Recursive, OptionId::MaskDir, OptionId::Format,
                                       OptionId::SkipExisting, OptionId::Report, OptionId::Jobs,
                                       OptionId::Shard, OptionId::ShardCount};

// --format's names; each is an extension the encoder list knows.
constexpr const char* kFormats[] = {"png", "jpg", "tif", "bmp"};

// Matches whole names, so shortened long names and joined short ones such as -qr are unknown. The
// pointer returned points into kOptions itself, because Parse subtracts the table's start from it
// to get the row number.
const OptionInfo* findOption(const QString& name)
{
    for (const OptionInfo& entry : kOptions) {
        if (name == QLatin1String(entry.longName) || (entry.shortName && name == QLatin1String(entry.shortName)))
            return &entry;
    }
    return nullptr;
}

// A whole decimal number within [low, high].
bool parseInteger(const QString& text, int64_t low, int64_t high, int64_t* value)
{
    // Twelve digits are enough for the 32-bit limits used below and far too few to overflow 64
    // bits, so a value that is too large reaches the range check as it was written. A plus sign, a
    // hexadecimal prefix and an empty text do not match.
    static const QRegularExpression pattern(QStringLiteral("^-?[0-9]{1,12}$"));
    if (!pattern.match(text).hasMatch())
        return false;
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok);
    // The range includes both ends. The caller's variable is written only after this check, so it
    // keeps its old value on failure; ResolveShard relies on that for its defaults.
    if (!ok || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// Reads into 64 bits and narrows only after the range check: 2147483648 is refused here instead of
// wrapping to a negative coordinate.
bool parseInt32(const QString& text, int32_t* value)
{
    int64_t v = 0;
    if (!parseInteger(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &v))
        return false;
    *value = static_cast<int32_t>(v);
    return true;
}

QString quoted(const QString& text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }


// "K/N" with 0 <= K < N.
bool parseShard(const QString& text, ShardSpec* shard, QString* error)
{
    // The index and count are not known yet and are left alone; ResolveShard fills them in from
    // the environment and turns the kind into Fixed.
    if (text == QLatin1String("auto")) {
        shard->kind = ShardSpec::Kind::Auto;
        return true;
    }
    const QStringList parts = text.split(QLatin1Char('/'));
    int64_t index = 0;
    int64_t count = 0;
    // The size is tested first, so parts[1] is not touched for a text without a slash. The count
    // starts at 1, which refuses 0/0 here.
    if (parts.size() != 2 || !parseInteger(parts[0], 0, CFillCommandLine::MaxShards, &index)
        || !parseInteger(parts[1], 1, CFillCommandLine::MaxShards, &count)) {
        *error = quoted(text) + QStringLiteral(" is not K/N (this process's shard K of N, counted from 0) or auto");
        return false;
    }
    // Indexes count from 0, so 7/8 is the last of eight shards and 8/8 is refused.
    if (index >= count) {
        *error = QStringLiteral("%1: the shard index must be below the count (0 to %2)").arg(quoted(text)).arg(count - 1);
        return false;
    }
    shard->kind = ShardSpec::Kind::Fixed;
    shard->index = int(index);
    shard->count = int(count);
    return true;
}

} // namespace

// Turns an Auto shard into a Fixed one and leaves other kinds, and *error, untouched. Slurm's
// variables are tried first and Kubernetes' index only when there is no Slurm task id. The
// environment is read through env, which must return a null string for a variable that is not set.
// On failure the shard stays Auto and *error says why.
bool CFillCommandLine::ResolveShard(ShardSpec* shard, const std::function<QString(const char*)>& env, QString* error)
{
    if (shard->kind != ShardSpec::Kind::Auto)
        return true;
    // Must be empty from here on: number returns false both for an absent variable and for a
    // malformed one, and the text in *error is the only thing that tells the two apart.
    error->clear();
    // A variable that is set must be a number; one that is not set is absent.
    const auto number = [&](const char* name, int64_t low, int64_t* value) {
        const QString text = env(name);
        // Tests for null, not for empty: a variable that is set to nothing goes on to the parse
        // and is reported as malformed rather than taken as absent.
        if (text.isNull())
            return false;
        if (!parseInteger(text.trimmed(), low, MaxShards, value)) {
            *error = QStringLiteral("--shard auto: %1=%2 is not a whole number from %3 to %4")
                         .arg(QLatin1String(name), quoted(text))
                         .arg(low)
                         .arg(MaxShards);
            return false;
        }
        return true;
    };
    int64_t id = 0;
    if (number("SLURM_ARRAY_TASK_ID", 0, &id)) {
        int64_t count = 0;
        int64_t lowest = 0;
        // The lowest id of 0 and the step of 1 hold when Slurm's variables for them are absent,
        // since number leaves its target alone then.
        int64_t step = 1;
        // The count has no default, so its absence is an error too. The message is written only if
        // number has not already left one about a malformed value.
        if (!number("SLURM_ARRAY_TASK_COUNT", 1, &count)) {
            if (error->isEmpty())
                *error = QStringLiteral("--shard auto: SLURM_ARRAY_TASK_ID is set but SLURM_ARRAY_TASK_COUNT is not");
            return false;
        }
        // False with an empty *error means the variable is absent and the default stays; false
        // with a message means it was set to something unusable.
        if (!number("SLURM_ARRAY_TASK_MIN", 0, &lowest) && !error->isEmpty())
            return false;
        if (!number("SLURM_ARRAY_TASK_STEP", 1, &step) && !error->isEmpty())
            return false;
        // An array --array=MIN-MAX[:STEP] of COUNT tasks, numbered from MIN.
        if (id < lowest || (id - lowest) % step != 0 || (id - lowest) / step >= count) {
            *error = QStringLiteral("--shard auto: SLURM_ARRAY_TASK_ID=%1 is not one of the %2 tasks from %3 in steps of %4 "
                                    "(velmora-fill needs an array without gaps, such as --array=0-%5)")
                         .arg(id)
                         .arg(count)
                         .arg(lowest)
                         .arg(step)
                         .arg(count - 1);
            return false;
        }
        shard->kind = ShardSpec::Kind::Fixed;
        // Maps the task id to a place counted from 0. An array 10-30:5 has the 5 tasks 10, 15, 20,
        // 25 and 30, so id 20 gives (20 - 10) / 5 = 2, shard 2 of 5. The division leaves no
        // remainder because the check above refused ids that are off the step.
        shard->index = int((id - lowest) / step);
        shard->count = int(count);
        return true;
    }
    // Reached when the Slurm task id is absent or malformed. A malformed one ends here, so that it
    // does not fall through to the Kubernetes variable.
    if (!error->isEmpty())
        return false;
    int64_t index = 0;
    if (number("JOB_COMPLETION_INDEX", 0, &index)) {
        // This variable carries the index alone, so the count has to come from --shard-count. A
        // count of 0 or less is taken as not given.
        if (shard->autoCount <= 0) {
            *error = QStringLiteral("--shard auto: JOB_COMPLETION_INDEX is set, so this is a Kubernetes Indexed Job; "
                                    "give its completions as --shard-count N");
            return false;
        }
        // With --shard-count 4 the indexes 0 to 3 pass. A higher one means the count is smaller
        // than the job's completions, and it is refused rather than wrapped round onto another
        // process's photos.
        if (index >= shard->autoCount) {
            *error = QStringLiteral("--shard auto: JOB_COMPLETION_INDEX=%1 must be below --shard-count %2")
                         .arg(index)
                         .arg(shard->autoCount);
            return false;
        }
        shard->kind = ShardSpec::Kind::Fixed;
        shard->index = int(index);
        shard->count = shard->autoCount;
        return true;
    }
    if (!error->isEmpty())
        return false;
    *error = QStringLiteral("--shard auto: neither a Slurm array job (SLURM_ARRAY_TASK_ID) nor a Kubernetes "
                            "Indexed Job (JOB_COMPLETION_INDEX) is running this; give --shard K/N instead");
    return false;
}

// Takes exactly four numbers without blanks between them: "10,20,300,200" passes and "10,
// 20,300,200" does not. X and Y may be negative. *rect is written only on success, and the image's
// size plays no part here.
bool CFillCommandLine::ParseRect(const QString& text, SourceRectangle* rect, QString* error)
{
    const QStringList parts = text.split(QLatin1Char(','));
    int32_t v[4] = {0, 0, 0, 0};
    bool ok = parts.size() == 4;
    // ok starts as false when there are not four parts, so the loop does not index past the list,
    // and it stops at the first part that is no number.
    for (int i = 0; ok && i < 4; ++i)
        ok = parseInt32(parts[i], &v[i]);
    if (!ok) {
        *error = quoted(text) + QStringLiteral(" is not a rectangle X,Y,W,H of whole numbers");
        return false;
    }
    // Zero is let through: a rectangle without area is well formed for this parser.
    if (v[2] < 0 || v[3] < 0) {
        *error = quoted(text) + QStringLiteral(": width and height must not be negative");
        return false;
    }
    *rect = SourceRectangle{v[0], v[1], v[2], v[3]};
    return true;
}

// Reads points separated by blanks or line ends, several to a line if wished: "10,20 30,40 50,60"
// gives three. A blank inside a pair splits it, so "10, 20" is refused. The vector is cleared
// first and filled as points are read, so after a failure it may hold the points before the bad
// one.
bool CFillCommandLine::ParsePoints(const QString& text, bool allowComments, std::vector<QPoint>* points,
                                   QString* error)
{
    points->clear();
    const QStringList lines = text.split(QLatin1Char('\n'));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    for (int lineIndex = 0; lineIndex < lines.size(); ++lineIndex) {
        QString line = lines[lineIndex];
        // Everything from the first '#' is dropped, so a comment may follow points on their line.
        // Without allowComments the '#' stays in its token, which then fails as a point.
        if (allowComments) {
            const int hash = line.indexOf(QLatin1Char('#'));
            if (hash >= 0)
                line.truncate(hash);
        }
        // Skipping empty parts lets blank lines, indentation and a final newline pass without an
        // error. The blanks include the carriage return, so files with Windows line ends read the
        // same.
        const QStringList tokens = line.split(blanks, Qt::SkipEmptyParts);
        for (const QString& token : tokens) {
            const QStringList xy = token.split(QLatin1Char(','));
            int32_t x = 0;
            int32_t y = 0;
            if (xy.size() != 2 || !parseInt32(xy[0], &x) || !parseInt32(xy[1], &y)) {
                *error = quoted(token) + QStringLiteral(" is not a point x,y of whole numbers");
                // The line is named, counted from 1, only when the text has more than one; for a
                // single line the quoted token is enough to find the place.
                if (lines.size() > 1)
                    *error += QStringLiteral(" (line %1)").arg(lineIndex + 1);
                return false;
            }
            points->push_back(QPoint(x, y));
        }
    }
    // Counts the points as given; repeated points or points on one line are not looked for here.
    if (points->size() < 3) {
        *error = QStringLiteral("a lasso needs at least 3 points, got %1").arg(points->size());
        return false;
    }
    return true;
}

// Works in two passes: the loop reads each argument by itself into a local request, then the
// checks below it judge the combination, which keeps the order of options free. *request is
// written only when Run is returned, so the caller's request is untouched after a usage error,
// help or version.
CFillCommandLine::Action CFillCommandLine::Parse(const QStringList& args, FillRequest* request, QString* error)
{
    FillRequest r;
    QStringList positional;
    // One flag per row of kOptions. The checks after the loop go by these flags, because a field
    // of the request does not tell whether an option was given.
    bool seen[sizeof(kOptions) / sizeof(kOptions[0])] = {};
    bool optionsEnded = false;
    bool wantHelp = false;
    bool wantVersion = false;

    auto fail = [&](const QString& message) {
        *error = message;
        return Action::UsageError;
    };

    for (int i = 0; i < args.size(); ++i) {
        const QString arg = args[i];
        // A lone "-" counts as a positional argument, not as an option. After "--" everything
        // does, which is how a file whose name begins with a dash can be named.
        if (optionsEnded || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            positional << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        QString name = arg;
        std::optional<QString> inlineValue;
        const int equals = arg.indexOf(QLatin1Char('='));
        // Only long options take an attached value, split at the first equals sign: --mask=a=b.png
        // names the file a=b.png. A text such as -o=x.png is looked up whole and is unknown, and
        // so is --=x, whose name would be empty.
        if (arg.startsWith(QLatin1String("--")) && equals > 2) {
            name = arg.left(equals);
            inlineValue = arg.mid(equals + 1);
        }
        const OptionInfo* entry = findOption(name);
        if (!entry)
            return fail(QStringLiteral("unknown option %1").arg(quoted(name)));
        const size_t index = static_cast<size_t>(entry - kOptions);
        // The flag belongs to the row, not to the spelling, so -o a.png --output b.png is refused
        // as well, instead of the later one silently winning.
        if (seen[index])
            return fail(QStringLiteral("%1 is given more than once").arg(QLatin1String(entry->longName)));
        seen[index] = true;

        QString value;
        if (entry->takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like, so --rect -5,0,20,20 works
                // although the value begins with a dash. Advancing i keeps the loop from reading
                // the value again as an argument.
                value = args[++i];
            } else {
                return fail(QStringLiteral("%1 needs a value").arg(QLatin1String(entry->longName)));
            }
        } else if (inlineValue) {
            return fail(QStringLiteral("%1 takes no value").arg(QLatin1String(entry->longName)));
        }

        switch (entry->id) {
        case OptionId::Output:
            // An empty value can arrive as --output= or as an empty quoted argument. It is refused
            // here because the check after the loop takes an empty output to mean that -o was not
            // given.
            if (value.isEmpty())
                return fail(QStringLiteral("--output needs a file name"));
            r.output = value;
            break;
        case OptionId::Rect:
            if (!ParseRect(value, &r.rect, error))
                return fail(QStringLiteral("--rect: ") + *error);
            // Each selection option overwrites this field, so it holds the last one given; the
            // counts after the loop refuse a line with more than one.
            r.selection = SelectionKind::Rect;
            break;
        case OptionId::Lasso:
            if (!ParsePoints(value, false, &r.lasso, error))
                return fail(QStringLiteral("--lasso: ") + *error);
            r.selection = SelectionKind::Lasso;
            break;
        case OptionId::LassoFile:
            if (value.isEmpty())
                return fail(QStringLiteral("--lasso-file needs a file name"));
            // Only the name is kept. The file is not opened while the line is parsed, so a missing
            // one does not show up as a usage error.
            r.lassoFile = value;
            r.selection = SelectionKind::LassoFile;
            break;
        case OptionId::Mask:
            if (value.isEmpty())
                return fail(QStringLiteral("--mask needs a file name"));
            r.maskFile = value;
            r.selection = SelectionKind::Mask;
            break;
        case OptionId::Margin: {
            int64_t margin = 0;
            if (!parseInteger(value, 0, MaxMargin, &margin))
                return fail(QStringLiteral("--margin: %1 is not a whole number from 0 to %2")
                                .arg(quoted(value))
                                .arg(MaxMargin));
            r.margin = static_cast<int>(margin);
            break;
        }
        case OptionId::SourceRect: {
            SourceRectangle rect;
            if (!ParseRect(value, &rect, error))
                return fail(QStringLiteral("--source-rect: ") + *error);
            r.sourceRect = rect;
            break;
        }
        case OptionId::Seed: {
            int64_t seed = 0;
            // The whole unsigned 32-bit range is allowed, which is why this goes through
            // parseInteger and not parseInt32, whose limit is 2147483647.
            if (!parseInteger(value, 0, std::numeric_limits<uint32_t>::max(), &seed))
                return fail(QStringLiteral("--seed: %1 is not a whole number from 0 to 4294967295").arg(quoted(value)));
            r.seed = static_cast<uint32_t>(seed);
            break;
        }
        case OptionId::Method: {
            // Held in a variable because the string_view below points into its bytes, which must
            // outlive the call.
            const QByteArray name = value.toUtf8();
            if (!FillMethodNamed(std::string_view(name.constData(), size_t(name.size())), &r.method))
                return fail(QStringLiteral("--method: %1 is not a fill method (exact or structure)").arg(quoted(value)));
            break;
        }
        case OptionId::Threads: {
            int64_t threads = 0;
            if (!parseInteger(value, 1, MaxThreads, &threads))
                return fail(QStringLiteral("--threads: %1 is not a whole number from 1 to %2")
                                .arg(quoted(value))
                                .arg(MaxThreads));
            r.threads = static_cast<int>(threads);
            break;
        }
        case OptionId::Quiet:
            r.quiet = true;
            break;
        case OptionId::Help:
            // Only noted here, since the answer comes after the loop. --help therefore needs no
            // input or selection beside it, while an unknown option or a bad value on the same
            // line is still reported first.
            wantHelp = true;
            break;
        case OptionId::Version:
            wantVersion = true;
            break;
        case OptionId::OutDir:
            if (value.isEmpty())
                return fail(QStringLiteral("--out-dir needs a folder name"));
            r.outDir = value;
            break;
        case OptionId::Recursive:
            r.recursive = true;
            break;
        case OptionId::MaskDir:
            if (value.isEmpty())
                return fail(QStringLiteral("--mask-dir needs a folder name"));
            r.maskDir = value;
            r.selection = SelectionKind::MaskDir;
            break;
        case OptionId::Format: {
            // The comparison is exact, so PNG and jpeg are refused although jpg is taken.
            bool known = false;
            for (const char* format : kFormats)
                known = known || value == QLatin1String(format);
            if (!known)
                return fail(QStringLiteral("--format: %1 is not png, jpg, tif or bmp").arg(quoted(value)));
            r.format = value;
            break;
        }
        case OptionId::SkipExisting:
            r.skipExisting = true;
            break;
        case OptionId::Report:
            if (value.isEmpty())
                return fail(QStringLiteral("--report needs a file name"));
            r.reportFile = value;
            break;
        case OptionId::Jobs: {
            int64_t jobs = 0;
            if (!parseInteger(value, 1, MaxJobs, &jobs))
                return fail(QStringLiteral("--jobs: %1 is not a whole number from 1 to %2").arg(quoted(value)).arg(MaxJobs));
            r.jobs = static_cast<int>(jobs);
            break;
        }
        case OptionId::Shard: {
            // autoCount belongs to --shard-count. It is carried over the parse of --shard so that
            // the two options may come in either order.
            const int autoCount = r.shard.autoCount;
            if (!parseShard(value, &r.shard, error))
                return fail(QStringLiteral("--shard: ") + *error);
            r.shard.autoCount = autoCount;
            break;
        }
        case OptionId::ShardCount: {
            int64_t count = 0;
            if (!parseInteger(value, 1, MaxShards, &count))
                return fail(QStringLiteral("--shard-count: %1 is not a whole number from 1 to %2")
                                .arg(quoted(value))
                                .arg(MaxShards));
            r.shard.autoCount = static_cast<int>(count);
            break;
        }
        case OptionId::Recipe:
            if (value.isEmpty())
                return fail(QStringLiteral("--recipe needs a file name"));
            r.recipeFile = value;
            r.selection = SelectionKind::Recipe;
            break;
        case OptionId::RecipeAny:
            r.recipeAny = true;
            break;
        case OptionId::Exclude:
            if (value.isEmpty())
                return fail(QStringLiteral("--exclude needs a file name"));
            r.excludeFile = value;
            break;
        }
    }

    // --help and --version answer whatever else is on the line.
    if (wantHelp)
        return Action::ShowHelp;
    if (wantVersion)
        return Action::ShowVersion;

    // Counts by the flags, since r.selection shows only the last one given. --mask-dir and
    // --recipe are left out because they are judged apart: the first belongs to the folder form,
    // the second excludes the others.
    const int selections = int(seen[size_t(OptionId::Rect)]) + int(seen[size_t(OptionId::Lasso)])
                           + int(seen[size_t(OptionId::LassoFile)]) + int(seen[size_t(OptionId::Mask)]);
    // A recipe brings each step's selection, method, seed, margin and source.
    if (seen[size_t(OptionId::Recipe)]) {
        if (selections > 0 || seen[size_t(OptionId::MaskDir)])
            return fail(QStringLiteral("give either --recipe or a selection, not both: the recipe holds each step's selection"));
        // These would compete with what the recipe's steps say, so they are refused rather than
        // ignored. The list must grow with any new option that a step also sets.
        for (const OptionId id : {OptionId::Seed, OptionId::Margin, OptionId::SourceRect, OptionId::Method, OptionId::Exclude}) {
            if (seen[size_t(id)])
                return fail(QStringLiteral("%1 cannot be given with --recipe: each step of the recipe has its own")
                                .arg(QLatin1String(kOptions[size_t(id)].longName)));
        }
    } else if (seen[size_t(OptionId::RecipeAny)]) {
        return fail(QStringLiteral("--recipe-any goes with --recipe"));
    }
    // --out-dir alone decides on the folder form, even for a single photo. This branch returns in
    // each case, so the checks below it apply to the one-photo form only.
    if (seen[size_t(OptionId::OutDir)]) {
        if (positional.isEmpty())
            return fail(QStringLiteral("no input given: name the photos or folders to fill before --out-dir DIR"));
        if (seen[size_t(OptionId::Output)])
            return fail(QStringLiteral("give either -o OUTPUT for one photo or --out-dir DIR for many, not both"));
        // Here --mask-dir and --recipe count as selections too. A recipe beside another selection
        // was refused above, so a total over 1 comes from the others.
        const int all = selections + int(seen[size_t(OptionId::MaskDir)]) + int(seen[size_t(OptionId::Recipe)]);
        if (all == 0)
            return fail(QStringLiteral("no selection given (--rect, --lasso, --lasso-file, --mask, --mask-dir or --recipe)"));
        if (all > 1)
            return fail(QStringLiteral("give only one of --rect, --lasso, --lasso-file, --mask and --mask-dir"));
        // ResolveShard reads the count only for an Auto shard; beside a K/N it would go unused, so
        // the line is refused instead.
        if (seen[size_t(OptionId::ShardCount)] && r.shard.kind != ShardSpec::Kind::Auto)
            return fail(QStringLiteral("--shard-count goes with --shard auto (a Kubernetes Indexed Job)"));
        // The folder form fills inputs and leaves input and output unset. An Auto shard is still
        // unresolved when Run is returned, so ResolveShard has to be called before its index and
        // count are used.
        r.inputs = positional;
        *request = std::move(r);
        return Action::Run;
    }
    // Without --out-dir these would have no effect, so the first one found is named. The message
    // takes its name from kOptions by the option's value, which again needs the two orders to
    // agree.
    for (const OptionId id : kFolderOptions) {
        if (seen[size_t(id)])
            return fail(QStringLiteral("%1 works only in the folder form: velmora-fill INPUT... --out-dir DIR")
                            .arg(QLatin1String(kOptions[size_t(id)].longName)));
    }
    if (positional.isEmpty())
        return fail(QStringLiteral("no input image given"));
    // Often a file name with a blank that was not quoted: my photo.jpg arrives as two arguments,
    // and the message shows the second.
    if (positional.size() > 1)
        return fail(QStringLiteral("one input image expected, got %1 (%2 ...)")
                        .arg(positional.size())
                        .arg(quoted(positional[1])));
    if (r.output.isEmpty())
        return fail(QStringLiteral("no output file given (-o OUTPUT)"));
    // A recipe stands in for the selection here. --mask-dir needs no mention, as the loop above
    // has already refused it in this form.
    if (selections == 0 && !seen[size_t(OptionId::Recipe)])
        return fail(QStringLiteral("no selection given (--rect, --lasso, --lasso-file or --mask)"));
    if (selections > 1)
        return fail(QStringLiteral("give only one of --rect, --lasso, --lasso-file and --mask"));

    r.input = positional.front();
    *request = std::move(r);
    return Action::Run;
}

QString CFillCommandLine::VersionText()
{
    return QStringLiteral("velmora-fill " VELMORA_VERSION);
}

// The text is kept by hand: a change to kOptions, to kFormats or to a range checked in Parse has
// to be made here as well. The pieces are neighbouring literals that join into one, so each line
// needs its own \n.
QString CFillCommandLine::HelpText()
{
    return QStringLiteral(
        "Usage: velmora-fill INPUT -o OUTPUT SELECTION [options]\n"
        "       velmora-fill INPUT... --out-dir DIR SELECTION [options]\n"
        "Removes the selected part of a photograph: every selected pixel is rebuilt\n"
        "from the pixels of a band around the selection.\n"
        "\n"
        "Selection (exactly one):\n"
        "  --rect X,Y,W,H         the rectangle of W x H pixels with its top-left at X,Y\n"
        "  --lasso \"x,y x,y ...\"  a polygon of at least 3 points (image pixels)\n"
        "  --lasso-file FILE      the polygon's points from a file ('#' starts a comment)\n"
        "  --mask MASK            an image of INPUT's size; every pixel that is not pure\n"
        "                         black is filled (keep masks in a lossless format)\n"
        "  --exclude MASK         an image of INPUT's size; no pixel that is not pure\n"
        "                         black is ever copied from (beside any selection)\n"
        "  --recipe RECIPE        replay an edit recipe's steps (selection, method,\n"
        "                         seed, margin, source) on the photo it was made from\n"
        "  --recipe-any           ... or on any photo of the recipe's size\n"
        "\n"
        "Options:\n"
        "  -o, --output OUTPUT    where the result goes; its extension picks the format:\n"
        "                         .png .jpg .jpeg .bmp .dib .rle .gif .tif .tiff\n"
        "  --margin N             width of the source band around the selection (default 50)\n"
        "  --source-rect X,Y,W,H  take source pixels from this rectangle instead\n"
        "  --seed N               fixed random seed (0 to 4294967295): same seed, same result\n"
        "  --method exact         (the default) each pixel copied from one source pixel:\n"
        "                         keeps fine texture and grain exactly, best for grass,\n"
        "                         sand, foliage and other irregular texture\n"
        "  --method structure     patches matched over several scales: continues edges,\n"
        "                         lines and stripes (a stem, a horizon, brick courses)\n"
        "                         through the selection, and fills larger areas evenly\n"
        "  --threads N            threads the fill runs on (default: one per hardware thread,\n"
        "                         fewer for a small selection; 1 runs it on one); any\n"
        "                         number gives the same result\n"
        "  -q, --quiet            print nothing but errors\n"
        "  -h, --help             show this help\n"
        "  --version              show the version\n"
        "\n"
        "Coordinates and masks are in the picture as viewers show it: a photo whose\n"
        "EXIF orientation turns or mirrors it is turned upright when it is read.\n"
        "Saved in its own format (JPEG, TIFF, PNG) the result keeps the stored\n"
        "orientation and its tag; any other save is written upright. A JPEG saved\n"
        "from a JPEG keeps every block (MCU) that holds no changed pixel exactly as\n"
        "it was, the file's quality tables, sampling and scans, and its metadata.\n"
        "\n"
        "The input file is never changed unless -o names it. Exit status: 0 done,\n"
        "1 failure (nothing written), 2 wrong command line, 130 interrupted by\n"
        "Ctrl-C (nothing written).\n"
        "\n"
        "Many photos (--out-dir): each INPUT is a photo or a folder of them (its image\n"
        "files in name order; hidden files and other files are passed over). Each\n"
        "result goes to DIR under its own name; a photo that fails is reported and\n"
        "the others go on.\n"
        "  --out-dir DIR          where the results go (made if it does not exist)\n"
        "  -r, --recursive        also the folders inside, their tree kept under DIR\n"
        "  --mask-dir MDIR        each photo's own mask: for a/b.jpg, MDIR/a/b.png\n"
        "  --format FORMAT        write every result as png, jpg, tif or bmp\n"
        "  --skip-existing        pass over a photo whose result already exists\n"
        "  --report FILE          one JSON object a line per photo as it finishes: input,\n"
        "                         output, status (done, skipped, failed), error, filled,\n"
        "                         seconds, seed\n"
        "  -j, --jobs N           photos filled at once (default: from the cores and the\n"
        "                         photos' sizes); the cores are shared among them\n"
        "  --shard K/N            only the photos whose place in the sorted list is K\n"
        "                         modulo N (K from 0), for N processes or machines\n"
        "  --shard auto           K and N from a Slurm array job, or from a Kubernetes\n"
        "                         Indexed Job's JOB_COMPLETION_INDEX with --shard-count N\n"
        "Exit status: 0 every photo done or skipped, 1 some failed, 2 wrong command\n"
        "line or nothing to do, 130 interrupted (finished results kept, none half-written).\n");
}
