// Running the built velmora-fill and making small images for it.
#pragma once

#include <string>

#include <QByteArray>
#include <QImage>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

struct ProgramRun
{
    int exitCode = -1;
    bool crashed = false;
    QString out;
    QString err;
};

// Runs velmora-fill with the arguments, stdin closed, stdout and stderr captured.
ProgramRun runFill(const QStringList& args);

// Runs velmora-fill with stderr and stdout on a pseudo-terminal; returns what
// the terminal received, and the exit code in *exitCode. With interruptOn,
// the program gets SIGINT as soon as what the terminal has shown matches it.
QByteArray runFillOnTerminal(const QStringList& args, int* exitCode,
                             const QRegularExpression& interruptOn = QRegularExpression());

// Runs a program as the unprivileged user "nobody" (for root, who can write
// into read-only folders). False when that is not possible here.
bool canRunAsNobody();
ProgramRun runFillAsNobody(const QStringList& args);

// Every pixel a colour of its own: red 3x, green 4y, blue from a hash, so a
// colour tells where in the original it came from. Up to 85 x 64 pixels.
QImage uniqueColourImage(int width, int height);
// The position whose colour c is in uniqueColourImage, or (-1, -1).
void positionOfColour(QRgb c, int* x, int* y);

// A picture with grain, so that fills are not trivial; `tone` tells photos apart.
QImage grainyPhoto(int width, int height, int tone);

QByteArray fileBytes(const QString& path);
bool writeFile(const QString& path, const QByteArray& bytes);
