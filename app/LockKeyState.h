// The state of Caps Lock, Num Lock and Scroll Lock as the X server's keyboard
// indicators report it. Qt has no portable way to ask, so on X11 we ask Xkb
// through libX11, loaded at run time so that the program has no link-time
// dependency on it; anywhere else the state is unknown.
#pragma once

#include <optional>

struct LockKeys
{
    bool caps = false;
    bool num = false;
    bool scroll = false;
};

namespace LockKeyState
{
// The current state, or nothing when it cannot be read (no X11 display).
std::optional<LockKeys> Query();
} // namespace LockKeyState
