// The command line's files: the one for this window, and the processes
// started for the others.
#include "CommandLineFiles.h"

#include <QFileInfo>
#include <QProcess>

QStringList CommandLineFiles(const QStringList& arguments)
{
    QStringList files;
    for (const QString& argument : arguments) {
        if (!argument.startsWith(QLatin1Char('-')))
            files.append(argument);
    }
    return files;
}

QStringList OpenEachInNewProcess(const QString& program, const QStringList& files)
{
    QStringList failed;
    for (const QString& file : files) {
        if (!QProcess::startDetached(program, { QFileInfo(file).absoluteFilePath() }))
            failed.append(file);
    }
    return failed;
}
