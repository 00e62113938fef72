// The files named on the program's command line, as a desktop entry's %F
// passes them: the first opens in this window, and since the program holds
// one document, each further one opens in a process of its own.
#pragma once

#include <QString>
#include <QStringList>

// The arguments that name files, in their order: everything but switches.
QStringList CommandLineFiles(const QStringList& arguments);

// Starts `program file` once for each file, detached and without a shell, so
// a name reaches the new process as it is. Relative names are made absolute
// first. Returns the files whose process could not be started.
QStringList OpenEachInNewProcess(const QString& program, const QStringList& files);
