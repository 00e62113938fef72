// velmora: the desktop application.
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QStringList>

#include "CVelmoraApp.h"

// Prints the version and leaves when asked; otherwise starts Qt, passes the user's arguments to
// InitInstance and runs the event loop, with ExitInstance called whether or not InitInstance
// succeeds.
int main(int argc, char* argv[])
{
    // Answered before any window system is needed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", CVelmoraApp::VersionText().toUtf8().constData());
            return 0;
        }
    }

    QApplication application(argc, argv);
    CVelmoraApp::SetUpApplication(application);

    CVelmoraApp app;
    QStringList arguments = QCoreApplication::arguments();
    // The first entry is the program's own name, not an argument.
    arguments.removeFirst();
    if (!app.InitInstance(arguments)) {
        app.ExitInstance();
        return 1;
    }
    const int code = application.exec();
    return app.ExitInstance(code);
}
