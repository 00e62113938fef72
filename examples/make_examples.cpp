// Draws the example photographs: a meadow under a sky with a red ball lying
// in the grass, the object to remove.
//
// Every pixel is computed here from its coordinates and a fixed hash, with no
// painter and no library random numbers, so the same program writes the same
// pixels on every machine and the committed files can be checked against it.
//
//   make_examples OUTPUT_DIR
//
// writes scene.png (1024 x 768), scene-small.png (320 x 240) and, for each,
// a .lasso file with a polygon around the ball and its shadow.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>
#include <QTextStream>

namespace {

// A 32-bit integer hash (lowbias32); the whole scene's "noise" comes from it.
uint32_t hash32(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

double hashUnit(int x, int y, uint32_t salt)
{
    const uint32_t h = hash32(static_cast<uint32_t>(x) * 0x9E3779B1U ^ hash32(static_cast<uint32_t>(y) + salt));
    return (h & 0xFFFFFF) / double(0xFFFFFF);
}

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// Value noise on a lattice of the given cell size, in 0..1.
double valueNoise(double x, double y, double cell, uint32_t salt)
{
    const double gx = x / cell;
    const double gy = y / cell;
    const int ix = static_cast<int>(std::floor(gx));
    const int iy = static_cast<int>(std::floor(gy));
    const double fx = smooth(gx - ix);
    const double fy = smooth(gy - iy);
    const double a = hashUnit(ix, iy, salt);
    const double b = hashUnit(ix + 1, iy, salt);
    const double c = hashUnit(ix, iy + 1, salt);
    const double d = hashUnit(ix + 1, iy + 1, salt);
    return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
}

struct Colour
{
    double r, g, b;
};

Colour mix(Colour a, Colour b, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

int toByte(double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); }

// Everything is laid out in units of the image width, so both sizes show the
// same scene.
struct Scene
{
    int width;
    int height;
    double unit;          // pixels per 1/1024 of the width
    double ballX, ballY;  // centre of the ball
    double ballR;         // its radius
};

double horizonAt(const Scene& s, double x)
{
    const double u = x / s.unit;
    return s.unit * (330.0 + 28.0 * std::sin(u * 0.0061 + 0.7) + 14.0 * std::sin(u * 0.017 + 2.1));
}

double farHillAt(const Scene& s, double x)
{
    const double u = x / s.unit;
    return s.unit * (300.0 + 35.0 * std::sin(u * 0.0043 + 2.9) + 9.0 * std::sin(u * 0.023));
}

Colour skyColour(const Scene& s, int x, int y)
{
    const double t = y / (s.unit * 340.0);
    Colour c = mix({62, 112, 190}, {186, 212, 236}, t);
    // A few soft clouds.
    const double cloud = valueNoise(x, y * 2.2, s.unit * 90.0, 11) * 0.7 + valueNoise(x, y * 2.2, s.unit * 35.0, 12) * 0.3;
    const double amount = std::clamp((cloud - 0.58) * 3.0, 0.0, 1.0) * (1.0 - t * 0.6);
    return mix(c, {244, 246, 250}, amount);
}

Colour groundColour(const Scene& s, int x, int y, double horizon)
{
    const double depth = std::clamp((y - horizon) / (s.height - horizon), 0.0, 1.0);
    Colour c = mix({104, 132, 74}, {58, 112, 38}, depth);
    // Patches of lighter and darker grass, then blades: fine noise stretched
    // vertically, stronger in the foreground.
    const double patches = valueNoise(x, y, s.unit * 60.0, 21) - 0.5;
    c = mix(c, patches > 0 ? Colour{120, 150, 60} : Colour{40, 84, 30}, std::fabs(patches) * 0.9);
    const double blades = valueNoise(x * 1.0, y * 0.25, std::max(1.0, s.unit * 2.0), 22) - 0.5;
    const double grain = hashUnit(x, y, 23) - 0.5;
    const double k = 30.0 * (0.4 + depth) * blades + 10.0 * grain;
    return {c.r + k * 0.8, c.g + k, c.b + k * 0.5};
}

Colour pixelColour(const Scene& s, int x, int y)
{
    const double horizon = horizonAt(s, x);
    const double farHill = farHillAt(s, x);
    Colour c;
    if (y < farHill)
        c = skyColour(s, x, y);
    else if (y < horizon)
        c = mix({96, 124, 120}, {84, 118, 92}, (y - farHill) / (s.unit * 60.0));
    else
        c = groundColour(s, x, y, horizon);

    // The ball's shadow on the grass: a flattened soft ellipse below-right.
    const double sx = (x - (s.ballX + 0.35 * s.ballR)) / (1.25 * s.ballR);
    const double sy = (y - (s.ballY + 0.92 * s.ballR)) / (0.32 * s.ballR);
    const double shadow = std::clamp(1.0 - std::sqrt(sx * sx + sy * sy), 0.0, 1.0);
    if (shadow > 0.0)
        c = mix(c, {20, 40, 14}, std::min(0.65, shadow * 1.3));

    // The ball, shaded by a light from the upper left and anti-aliased by
    // 4 x 4 supersampling of its edge.
    const double dx = x + 0.5 - s.ballX;
    const double dy = y + 0.5 - s.ballY;
    const double dist = std::sqrt(dx * dx + dy * dy);
    if (dist < s.ballR + 1.0) {
        int inside = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                const double px = x + (i + 0.5) / 4.0 - s.ballX;
                const double py = y + (j + 0.5) / 4.0 - s.ballY;
                inside += px * px + py * py < s.ballR * s.ballR ? 1 : 0;
            }
        const double nx = dx / s.ballR;
        const double ny = dy / s.ballR;
        const double nz = std::sqrt(std::max(0.0, 1.0 - nx * nx - ny * ny));
        const double light = std::max(0.0, -0.45 * nx - 0.55 * ny + 0.70 * nz);
        const double highlight = std::pow(light, 24.0);
        Colour ball = mix({70, 6, 10}, {214, 30, 34}, 0.25 + 0.85 * light);
        ball = mix(ball, {255, 236, 230}, highlight);
        // A white stripe around the ball makes it an obvious object.
        if (std::fabs(ny * 0.8 + nx * 0.35) < 0.12)
            ball = mix(ball, {236, 236, 230}, 0.25 + 0.75 * light);
        c = mix(c, ball, inside / 16.0);
    }
    return c;
}

QImage drawScene(const Scene& s)
{
    QImage image(s.width, s.height, QImage::Format_RGB888);
    for (int y = 0; y < s.height; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < s.width; ++x) {
            const Colour c = pixelColour(s, x, y);
            row[3 * x] = static_cast<uchar>(toByte(c.r));
            row[3 * x + 1] = static_cast<uchar>(toByte(c.g));
            row[3 * x + 2] = static_cast<uchar>(toByte(c.b));
        }
    }
    return image;
}

Scene sceneOfWidth(int width)
{
    const double unit = width / 1024.0;
    return {width, width * 3 / 4, unit, 700.0 * unit, 548.0 * unit, 46.0 * unit};
}

// A 16-sided polygon around the ball and its shadow, a few pixels clear of both.
QString lassoAround(const Scene& s)
{
    QString text;
    QTextStream out(&text);
    out << "# lasso around the red ball and its shadow: x,y image pixels\n";
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < 16; ++i) {
        const double a = 2.0 * pi * i / 16.0;
        // The shadow reaches further to the lower right, so the outline does too.
        const double rx = s.ballR * (std::cos(a) > 0 ? 1.75 : 1.25) + 4.0 * s.unit;
        const double ry = s.ballR * (std::sin(a) > 0 ? 1.45 : 1.15) + 4.0 * s.unit;
        out << static_cast<int>(std::lround(s.ballX + rx * std::cos(a))) << ','
            << static_cast<int>(std::lround(s.ballY + 0.1 * s.ballR + ry * std::sin(a)))
            << (i % 4 == 3 ? "\n" : " ");
    }
    return text;
}

bool writeExample(const QDir& dir, const QString& name, int width)
{
    const Scene scene = sceneOfWidth(width);
    const QString imagePath = dir.filePath(name + QStringLiteral(".png"));
    if (!drawScene(scene).save(imagePath, "PNG", 9)) {
        std::fprintf(stderr, "make_examples: cannot write %s\n", qPrintable(imagePath));
        return false;
    }
    QFile lasso(dir.filePath(name + QStringLiteral(".lasso")));
    if (!lasso.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)
        || lasso.write(lassoAround(scene).toUtf8()) < 0) {
        std::fprintf(stderr, "make_examples: cannot write %s\n", qPrintable(lasso.fileName()));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_examples OUTPUT_DIR\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.exists()) {
        std::fprintf(stderr, "make_examples: %s is not a folder\n", argv[1]);
        return 1;
    }
    const bool ok = writeExample(dir, QStringLiteral("scene"), 1024)
                    && writeExample(dir, QStringLiteral("scene-small"), 320);
    return ok ? 0 : 1;
}
