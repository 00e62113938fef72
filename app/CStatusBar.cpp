// The status bar's panes as labels: the message pane stretches and may shrink
// to nothing, each indicator keeps the width of its text whether lit or not.
#include "CStatusBar.h"

#include <QFontMetrics>
#include <QLabel>

#include "CommandIds.h"
#include "Resources.h"

// Builds a row of label panes from a list of ids and lets callers reach them by index.
// SetIndicators has to run first; until then there are no panes, and the index methods return -1,
// an empty value, null or false. ID_SEPARATOR stands for the message pane, whose text is set
// through SetPaneText, while SetIndicatorLit switches the other panes by id.
CStatusBar::CStatusBar(QWidget* parent)
    : QStatusBar(parent)
{
    setObjectName(QStringLiteral("statusBar"));
}

CStatusBar::~CStatusBar() = default;

bool CStatusBar::SetIndicators(const std::vector<int>& ids)
{
    // The old labels are deleted, so a pointer got earlier from PaneWidget must not be used after
    // this.
    for (const Pane& pane : m_panes) {
        removeWidget(pane.label);
        delete pane.label;
    }
    m_panes.clear();

    for (size_t i = 0; i < ids.size(); ++i) {
        const int id = ids[i];
        if (id == ID_SEPARATOR && i != 0)
            return false;   // one message pane, and it comes first
        auto* label = new QLabel(this);
        label->setMargin(0);
        label->setIndent(0);
        label->setTextFormat(Qt::PlainText);
        if (id == ID_SEPARATOR) {
            // The message pane gives way to the indicators when the frame is narrow.
            label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            label->setMinimumWidth(0);
            addWidget(label, 1);
        } else {
            label->setFrameShape(QFrame::Panel);
            label->setFrameShadow(QFrame::Sunken);
            label->setAlignment(Qt::AlignCenter);
            const QString text = Resources::LoadString(id);
            const int textWidth = label->fontMetrics().horizontalAdvance(text);
            // Measured from the lit text, with room for the frame and a blank on both sides: a 40
            // px text, a 1 px frame and 4 px blanks give 40 + 2 + 8 = 50.
            label->setMinimumWidth(textWidth + 2 * label->frameWidth() + label->fontMetrics().horizontalAdvance(QLatin1Char(' ')) * 2);
            addPermanentWidget(label);
        }
        m_panes.push_back({ id, label });
    }
    return true;
}

int CStatusBar::GetItemID(int index) const
{
    return index >= 0 && index < GetCount() ? m_panes[index].id : -1;
}

QRect CStatusBar::GetItemRect(int index) const
{
    if (index < 0 || index >= GetCount())
        return QRect();
    // In the status bar's coordinates, so a child widget such as the progress bar can use it
    // directly.
    return m_panes[index].label->geometry();
}

QString CStatusBar::GetPaneText(int index) const
{
    return index >= 0 && index < GetCount() ? m_panes[index].label->text() : QString();
}

bool CStatusBar::SetPaneText(int index, const QString& text)
{
    if (index < 0 || index >= GetCount())
        return false;
    m_panes[index].label->setText(text);
    return true;
}

void CStatusBar::SetIndicatorLit(int id, bool lit)
{
    for (Pane& pane : m_panes) {
        if (pane.id != id || id == ID_SEPARATOR)
            continue;
        pane.label->setText(lit ? Resources::LoadString(id) : QString());
    }
}

QLabel* CStatusBar::PaneWidget(int index) const
{
    return index >= 0 && index < GetCount() ? m_panes[index].label : nullptr;
}
