// The toolbar's button pictures and the application icon, drawn by us in code:
// one 192 x 15 strip of twelve 16 x 15 images in button order, from the
// sixteen colours of the classic palette.
#pragma once

#include <QIcon>
#include <QImage>

namespace ToolbarImages
{
// The whole strip, transparent where no picture is.
QImage Strip();
// Image index (0 .. 11) of the strip.
QImage ButtonImage(int index);
// The selection tools' pictures (0 .. 2: brush, add, take away), 16 x 15.
QImage ExtraButtonImage(int index);
// A toolbar button's icon: a strip image, or extra image index - 12.
QIcon ButtonIcon(int index);
// The application icon at size x size pixels (32 and 16 are shipped).
QImage ApplicationIcon(int size);
} // namespace ToolbarImages
