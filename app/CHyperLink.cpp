// The link control: hover tracking by a short timer (the pointer may leave
// without the control hearing of it), painting by state, and the click that
// opens the address through the shell-open layer.
#include "CHyperLink.h"

#include <utility>

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "ShellOpen.h"

namespace
{

CHyperLink::MessageHook& messageHook()
{
    static CHyperLink::MessageHook hook;
    return hook;
}

// The application's name is the caption of its message boxes.
const char* const kCaption = "Velmora";

} // namespace

CHyperLink::CHyperLink(QWidget* parent)
    : CHyperLink(QString(), parent)
{
}

CHyperLink::CHyperLink(const QString& text, QWidget* parent)
    : QLabel(text, parent)
{
    // A plain static puts its text at the top left and never wraps it.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
    m_hoverTimer = new QTimer(this);
    m_hoverTimer->setInterval(HoverTimerPeriodMs);
    connect(m_hoverTimer, &QTimer::timeout, this, &CHyperLink::OnTimer);
}

CHyperLink::~CHyperLink()
{
    m_hoverTimer->stop();
}

void CHyperLink::PreSubclassWindow()
{
    if (m_attached)
        return;
    // Clicks are reported from here on (mousePressEvent checks m_attached),
    // and moves are seen without a button held.
    m_attached = true;
    setMouseTracking(true);

    if (url.isEmpty())
        url = text();
    if (text().isEmpty())
        setText(url);

    // Qt always resolves a font for a widget, so the stock-font fallbacks
    // have nothing to stand in for.
    normalFont = font();
    normalFont.setUnderline(false);
    underlinedFont = normalFont;
    underlinedFont.setUnderline(true);

    FitToText();
    LoadHandCursor();
    if (handCursor)
        setCursor(*handCursor);
    setToolTip(url);
}

void CHyperLink::SetUrl(const QString& address)
{
    url = address;
    if (m_attached) {
        FitToText();
        setToolTip(url);
    }
}

void CHyperLink::LoadHandCursor()
{
    if (!handCursor)
        handCursor = QCursor(Qt::PointingHandCursor);
}

void CHyperLink::FitToText()
{
    if (!m_attached || !fitToText)
        return;

    // Window rectangle in the parent's coordinates, kept as edges so that the
    // arithmetic reads like the rule: right and bottom are exclusive.
    const QRect window = geometry();
    int left = window.left();
    int top = window.top();
    int right = left + window.width();
    int bottom = top + window.height();
    const QRect client = contentsRect();

    const QFontMetrics metrics(underlinedFont);
    const int textWidth = metrics.horizontalAdvance(text()) + (window.width() - client.width());
    // Some faces (the Ming faces among them) put the underline below the
    // character cell; the control is made tall enough to show it.
    const int lineHeight = qMax(metrics.height(), metrics.ascent() + metrics.underlinePos() + metrics.lineWidth());
    const int textHeight = lineHeight + (window.height() - client.height());

    const Qt::Alignment align = alignment();
    if (align & Qt::AlignVCenter) {
        const int shrink = (window.height() - textHeight) / 2;
        top += shrink;
        bottom -= shrink;
    } else {
        bottom = top + textHeight;
    }
    if (align & Qt::AlignHCenter) {
        const int shrink = (window.width() - textWidth) / 2;
        left += shrink;
        right -= shrink;
    } else if (align & Qt::AlignRight) {
        left = right - textWidth;
    } else {
        right = left + textWidth;
    }
    setGeometry(left, top, right - left, bottom - top);
}

QColor CHyperLink::TextColor() const
{
    if (hovering)
        return hoverColor;
    if (visited)
        return visitedColor;
    return linkColor;
}

bool CHyperLink::IsHoverTimerActive() const
{
    return m_hoverTimer->isActive();
}

void CHyperLink::paintEvent(QPaintEvent* event)
{
    if (!m_attached) {
        QLabel::paintEvent(event);
        return;
    }
    // The background is the dialog face; the text is drawn over it in the
    // colour of the current state.
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Button));

    // The underline is drawn here rather than by the font: the text engine
    // may put it below the character cell, where the fitted control would
    // cut it off.
    QFont plain = font();
    const bool underline = plain.underline();
    plain.setUnderline(false);
    painter.setFont(plain);
    painter.setPen(TextColor());
    const QRect area = contentsRect();
    const int flags = static_cast<int>(alignment()) | Qt::TextSingleLine;
    const QRect textRect = painter.boundingRect(area, flags, text());
    painter.drawText(area, flags, text());
    if (underline && !text().isEmpty()) {
        const QFontMetrics metrics(plain);
        const int thickness = qMax(1, metrics.lineWidth());
        const int y = qMin(textRect.top() + metrics.ascent() + metrics.underlinePos(), area.bottom() + 1 - thickness);
        painter.fillRect(QRect(textRect.left(), y, textRect.width(), thickness), TextColor());
    }
}

void CHyperLink::mouseMoveEvent(QMouseEvent* event)
{
    if (m_attached && !hovering) {
        hovering = 1;
        if (underlineMode == UnderlineHover)
            setFont(underlinedFont);
        update();
        m_hoverTimer->start();
    }
    QLabel::mouseMoveEvent(event);
}

void CHyperLink::OnTimer()
{
    // The pointer can leave between two moves or jump away; only its
    // current place tells.
    const QPoint where = mapFromGlobal(QCursor::pos());
    if (!rect().contains(where)) {
        hovering = 0;
        m_hoverTimer->stop();
        if (underlineMode != UnderlineAlways)
            setFont(normalFont);
        update();
    }
}

void CHyperLink::mousePressEvent(QMouseEvent* event)
{
    if (m_attached && event->button() == Qt::LeftButton) {
        OnClicked();
        event->accept();
        return;
    }
    QLabel::mousePressEvent(event);
}

void CHyperLink::OnClicked()
{
    hovering = 0;
    const int result = OpenUrl(url, SW_SHOW);
    visited = ShellOpen::Succeeded(result) ? 1 : 0;
    if (visited) {
        update();
    } else {
        QApplication::beep();
        ShowOpenError(result);
    }
    emit Clicked(result);
}

int CHyperLink::OpenUrl(const QString& address, int showCommand)
{
    // The desktop decides how the opened program shows itself.
    Q_UNUSED(showCommand);
    return ShellOpen::OpenAddress(address);
}

QString CHyperLink::OpenErrorMessage(int result)
{
    return QStringLiteral("Unable to open hyperlink:\n\n") + ShellOpen::ShellOpenErrorText(result);
}

void CHyperLink::ShowOpenError(int result)
{
    const QString caption = QString::fromLatin1(kCaption);
    const QString text = OpenErrorMessage(result);
    if (const MessageHook& hook = messageHook()) {
        hook(this, caption, text, QMessageBox::Warning);
        return;
    }
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, window());
    box.exec();
}

CHyperLink::MessageHook CHyperLink::SetMessageHook(MessageHook hook)
{
    return std::exchange(messageHook(), std::move(hook));
}
