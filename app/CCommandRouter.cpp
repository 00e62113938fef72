// Routing of commands and of their update handlers along the target chain.
#include "CCommandRouter.h"

CCmdUI CCommandRouter::Update(int id) const
{
    CCmdUI cmdUI(id);
    for (CCmdTarget* target : m_targets) {
        if (target && target->OnUpdateCmdUI(cmdUI))
            return cmdUI;
    }
    // No update handler anywhere: a command is usable exactly when someone handles it.
    bool handled = false;
    for (CCmdTarget* target : m_targets)
        handled = handled || (target && target->HasHandler(id));
    cmdUI.Enable(handled);
    return cmdUI;
}

bool CCommandRouter::Dispatch(int id) const
{
    // A shortcut or a stale button may fire after the state changed: ask again.
    if (!Update(id).IsEnabled())
        return false;
    for (CCmdTarget* target : m_targets) {
        if (target && target->OnCmdMsg(id))
            return true;
    }
    return false;
}
