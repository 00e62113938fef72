// CStatusBar: the main frame's status bar with its panes. Pane 0 is the
// stretching message pane (prompts, the idle text and the job's progress
// bar); the others are indicators that show their text only while their
// state is on. Panes keep their widgets for the frame's whole life, so hiding
// and showing the bar keeps them as they were.
#pragma once

#include <vector>

#include <QStatusBar>

class QLabel;

class CStatusBar : public QStatusBar
{
    Q_OBJECT
    Q_DISABLE_COPY(CStatusBar)
public:
    explicit CStatusBar(QWidget* parent = nullptr);
    ~CStatusBar() override;

    // ID_SEPARATOR makes the message pane (allowed once, first); any other id
    // an indicator whose text is the string of that id. Replaces earlier panes.
    bool SetIndicators(const std::vector<int>& ids);

    int GetCount() const { return static_cast<int>(m_panes.size()); }
    int GetItemID(int index) const;
    // The pane's rectangle in status-bar client coordinates; empty for a bad index.
    QRect GetItemRect(int index) const;
    QString GetPaneText(int index) const;
    bool SetPaneText(int index, const QString& text);

    // Indicator panes: lit shows the pane's text, unlit leaves it blank.
    void SetIndicatorLit(int id, bool lit);

    QLabel* PaneWidget(int index) const;

private:
    struct Pane
    {
        int id;
        QLabel* label;
    };
    std::vector<Pane> m_panes;
};
