// Cursor confinement: keeps the mouse pointer inside a rectangle of the
// screen while a drag runs. Where the windowing system lets us move the
// pointer it is pushed back inside on every move; everywhere (also on the
// offscreen platform) ClampToCursorClip gives the position the pointer is
// allowed to have, which is what the mouse handlers record.
#pragma once

#include <QPoint>
#include <QRect>

// Confines the pointer to screenRect (global coordinates, edges inclusive);
// a null rectangle frees it. A new rectangle replaces the old one.
void ClipCursor(const QRect* screenRect);

// Whether the pointer is confined; *screenRect receives the rectangle.
bool GetClipCursor(QRect* screenRect);

// The nearest point to globalPos that the confinement allows (globalPos
// itself while the pointer is free).
QPoint ClampToCursorClip(QPoint globalPos);
