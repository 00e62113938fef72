// CHyperLink: a static text that works as a link. It draws its text in the
// link colour, turns red and underlined while the pointer is over it, shows
// a hand cursor and its address as a tooltip, and opens the address when
// clicked; a failed open beeps and shows an error box.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QColor>
#include <QCursor>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QString>

class QTimer;

class CHyperLink : public QLabel
{
    Q_OBJECT
    Q_DISABLE_COPY(CHyperLink)
public:
    enum : int32_t { UnderlineHover = -1, UnderlineNever = 0, UnderlineAlways = 1 };
    static constexpr int HoverTimerPeriodMs = 100;
    static constexpr int SW_SHOW = 5;

    // Starts as a static: text at the top left, no address, not attached.
    explicit CHyperLink(QWidget* parent = nullptr);
    explicit CHyperLink(const QString& text, QWidget* parent = nullptr);
    ~CHyperLink() override;

    // Makes the static a link; the dialog calls it once the control has its
    // text, font, alignment and place.
    void PreSubclassWindow();
    bool IsAttached() const { return m_attached; }

    void SetUrl(const QString& address);
    QString Url() const { return url; }

    // Opens an address; above 32 is success (the shell-open codes).
    static int OpenUrl(const QString& address, int showCommand = SW_SHOW);
    void ShowOpenError(int result);
    void FitToText();

    // State, for the dialog and the tests.
    QColor TextColor() const;
    bool IsHovering() const { return hovering != 0; }
    bool IsVisited() const { return visited != 0; }
    bool IsHoverTimerActive() const;
    bool HasHandCursor() const { return handCursor.has_value(); }
    QColor LinkColor() const { return linkColor; }
    QColor VisitedColor() const { return visitedColor; }
    QColor HoverColor() const { return hoverColor; }

    // The whole error message as the box shows it.
    static QString OpenErrorMessage(int result);

    // Where error boxes go. The default beeps and shows a message box; tests
    // record instead. Setting an empty hook restores the default. Returns
    // the hook that was in place.
    using MessageHook = std::function<void(QWidget* parent, const QString& caption,
                                           const QString& text, QMessageBox::Icon icon)>;
    static MessageHook SetMessageHook(MessageHook hook);

signals:
    // After each click, with the result of the open.
    void Clicked(int result);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void OnTimer();
    void OnClicked();
    void LoadHandCursor();

    QColor linkColor{0, 0, 238};
    QColor visitedColor{85, 26, 139};
    QColor hoverColor{255, 0, 0};
    int32_t hovering = 0;
    int32_t visited = 0;
    int32_t underlineMode = UnderlineHover;
    int32_t fitToText = 1;
    QString url;
    QFont underlinedFont;
    QFont normalFont;
    std::optional<QCursor> handCursor;

    QTimer* m_hoverTimer = nullptr;   // the leave detector; runs only while hovering
    bool m_attached = false;
};
