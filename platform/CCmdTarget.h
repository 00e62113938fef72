// Command routing: a command goes to the view, then the document, then the
// application; each target may handle it and may have an update handler that
// enables, disables or checks it before it is shown or dispatched.
#pragma once

// What an update handler may change about one command.
class CCmdUI
{
public:
    explicit CCmdUI(int id) : m_nID(id) {}
    void Enable(bool enabled = true) { m_enabled = enabled; }
    void SetCheck(bool checked = true) { m_checked = checked; }

    int ID() const { return m_nID; }
    bool IsEnabled() const { return m_enabled; }
    bool IsChecked() const { return m_checked; }

private:
    int m_nID;
    bool m_enabled = true;   // a command with a handler starts enabled
    bool m_checked = false;
};

class CCmdTarget
{
public:
    virtual ~CCmdTarget() = default;
    // Runs the handler of id if this target has one; returns whether it did.
    virtual bool OnCmdMsg(int id) { (void)id; return false; }
    // Runs the update handler of id if this target has one; returns whether it did.
    virtual bool OnUpdateCmdUI(CCmdUI& cmdUI) { (void)cmdUI; return false; }
    // Whether this target has a handler for id (a command nobody handles is disabled).
    virtual bool HasHandler(int id) const { (void)id; return false; }
};
