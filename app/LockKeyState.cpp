// Xkb's named indicators read through a dlopen'ed libX11 on Qt's own display
// connection.
#include "LockKeyState.h"

#include <dlfcn.h>

#include <QGuiApplication>
#include <qguiapplication_platform.h>

namespace LockKeyState
{
namespace
{

// Only the pieces of Xlib and XKBlib that we call, declared by their C ABI.
using XDisplay = void;
using XAtom = unsigned long;
using InternAtomFn = XAtom (*)(XDisplay*, const char*, int);
using GetNamedIndicatorFn = int (*)(XDisplay*, XAtom, int*, int*, void*, int*);

// Asks the X server whether the lock-key indicators are lit, through two libX11 functions resolved
// at run time. Query first needs an X11 display, then both function pointers, and only then lets
// namedIndicator call through them. Whatever cannot be read comes back as an empty optional, which
// keeps unknown apart from off until Query builds its result.
struct XkbCalls
{
    InternAtomFn internAtom = nullptr;
    GetNamedIndicatorFn getNamedIndicator = nullptr;
};

const XkbCalls& calls()
{
    // The initializer runs once, on the first call; a failed load is remembered as null pointers
    // and not tried again.
    static const XkbCalls resolved = [] {
        XkbCalls c;
        void* lib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
        if (!lib)
            return c;
        c.internAtom = reinterpret_cast<InternAtomFn>(dlsym(lib, "XInternAtom"));
        c.getNamedIndicator = reinterpret_cast<GetNamedIndicatorFn>(dlsym(lib, "XkbGetNamedIndicator"));
        return c;   // the library stays loaded for the process
    }();
    return resolved;
}

std::optional<bool> namedIndicator(XDisplay* display, const char* name)
{
    const XkbCalls& c = calls();
    // With only_if_exists set, a name the server does not know gives atom 0 instead of being
    // created.
    const XAtom atom = c.internAtom(display, name, /*only_if_exists*/ 1);
    if (atom == 0)
        return std::nullopt;
    int index = 0;
    int state = 0;
    if (!c.getNamedIndicator(display, atom, &index, &state, nullptr, nullptr))
        return std::nullopt;
    return state != 0;
}

} // namespace

std::optional<LockKeys> Query()
{
    // Null before the application object exists, and on platforms other than X11.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display())
        return std::nullopt;
    const XkbCalls& c = calls();
    if (!c.internAtom || !c.getNamedIndicator)
        return std::nullopt;
    XDisplay* display = x11->display();
    const auto caps = namedIndicator(display, "Caps Lock");
    const auto num = namedIndicator(display, "Num Lock");
    const auto scroll = namedIndicator(display, "Scroll Lock");
    // One readable indicator is enough; those that could not be read are then reported as off.
    if (!caps && !num && !scroll)
        return std::nullopt;
    return LockKeys{ caps.value_or(false), num.value_or(false), scroll.value_or(false) };
}

} // namespace LockKeyState
