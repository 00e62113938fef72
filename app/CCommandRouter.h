// The command routing of the main frame: a command goes to the first target
// of the chain (view, document, frame, application) that handles it, and its
// enabled and checked state comes from the first target that has an update
// handler for it. A command that no target handles is disabled, and a
// disabled command is never dispatched.
#pragma once

#include <vector>

#include "CCmdTarget.h"

class CCommandRouter
{
public:
    // Targets in routing order; null entries are skipped (a view not yet made).
    void SetTargets(std::vector<CCmdTarget*> targets) { m_targets = std::move(targets); }
    const std::vector<CCmdTarget*>& Targets() const { return m_targets; }

    // The state of id as the update handlers see it now.
    CCmdUI Update(int id) const;

    // Asks the update handlers once more and, if id is enabled, runs its
    // handler. Returns whether a handler ran.
    bool Dispatch(int id) const;

private:
    std::vector<CCmdTarget*> m_targets;
};
