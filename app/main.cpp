// velmora: the desktop application.
#include <cstdio>
#include <cstring>

#include <malloc.h>

#include <QApplication>
#include <QStringList>

#include "CVelmoraApp.h"

int main(int argc, char* argv[])
{
    // Answered before any window system is needed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", CVelmoraApp::VersionText().toUtf8().constData());
            return 0;
        }
    }

    // Pictures, masks and history patches are large and come and go with
    // every fill: blocks of a megabyte and more are mapped on their own and
    // handed back when freed, instead of glibc raising that bound after the
    // first such free and keeping the memory of every later one.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    QApplication application(argc, argv);
    CVelmoraApp::SetUpApplication(application);

    CVelmoraApp app;
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    if (!app.InitInstance(arguments)) {
        app.ExitInstance();
        return 1;
    }
    const int code = application.exec();
    return app.ExitInstance(code);
}
