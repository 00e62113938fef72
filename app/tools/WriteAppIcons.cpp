// velmora_write_icons DIR SIZE...: the application icon as the program draws
// it, written as DIR/<size>x<size>/apps/velmora.png for each size, the
// layout of an icon theme's folder. Run at build time, so the installed
// icons are always the picture the window shows.
#include <cstdio>
#include <cstdlib>

#include <QDir>
#include <QImage>
#include <QString>

#include "ToolbarImages.h"

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: velmora_write_icons DIR SIZE...\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 1 || size > 1024) {
            std::fprintf(stderr, "velmora_write_icons: not a size: %s\n", argv[i]);
            return 2;
        }
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        const QString file = folder + QStringLiteral("/velmora.png");
        if (!QDir().mkpath(folder) || !ToolbarImages::ApplicationIcon(size).save(file, "PNG")) {
            std::fprintf(stderr, "velmora_write_icons: could not write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
