// CMainFrame: the main window. It builds the menu bar, the toolbar, the
// status bar and the accelerators from the resource tables, holds the one
// view, routes every command through view, document, frame and application,
// and keeps the enabled and checked state of every action current through
// updateActions().
#pragma once

#include <functional>
#include <map>
#include <vector>

#include <QMainWindow>
#include <QPointer>

#include "CCmdTarget.h"
#include "CCommandRouter.h"

class QAction;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QMouseEvent;
class QMenu;
class QShortcut;
class QToolBar;
class CStatusBar;
class CVelmoraDoc;
class CVelmoraView;
class CRecentFileList;
class IMessageSink;

class CMainFrame : public QMainWindow, public CCmdTarget
{
    Q_OBJECT
    Q_DISABLE_COPY(CMainFrame)
public:
    // app: the last target of the routing (the application), may be null.
    CMainFrame(CVelmoraDoc* doc, CCmdTarget* app, QWidget* parent = nullptr);
    ~CMainFrame() override;

    // The frame's creation steps: toolbar, status bar, docking. False when a
    // bar could not be made.
    bool OnCreate();

    CVelmoraView* GetActiveView() const { return m_view; }
    CVelmoraDoc* GetActiveDocument() const { return m_document; }
    CStatusBar* GetMessageBar() const { return statusBar; }
    QToolBar* GetToolBar() const { return toolBar; }

    // The action of a command (the first one when several share an id).
    QAction* ActionFor(int id) const;
    const std::vector<QShortcut*>& Accelerators() const { return m_accelerators; }
    QMenu* RecentFileMenu() const { return m_fileMenu; }

    // Asks every action's update handler through the routing.
    void updateActions();
    // Dispatches id through the routing if its update handler enables it now,
    // then refreshes the actions. Returns whether a handler ran.
    bool dispatchCommand(int id);
    const CCommandRouter& Router() const { return m_router; }

    // The window title: the document's title, " - " and "Velmora".
    static QString FrameTitle(const QString& documentTitle);
    void OnUpdateFrameTitle();

    // Rebuilds the recent-file items of the File menu from list.
    void UpdateRecentFileMenu(const CRecentFileList& list);

    // The idle text, or the context-help text while in that mode.
    QString IdleMessage() const;
    // Puts the idle text back in the message pane (the bar's label while a job runs).
    void ShowIdleMessage();
    // Reads Caps, Num and Scroll Lock and lights the indicators.
    void UpdateKeyIndicators();

    // The help file: "<executable's folder>/<executable's name>.html", then ".chm",
    // then "<executable's folder>/../share/doc/velmora/<name>.html" as installed.
    static QStringList HelpFileCandidates(const QString& executablePath);
    bool OnHelp();

    // Context-help mode (Shift+F1): the help cursor everywhere; a click on
    // a command or on the view asks for help as F1 does, Esc or a right
    // click leaves the mode.
    void EnterContextHelpMode();
    void LeaveContextHelpMode();
    bool InContextHelpMode() const { return m_whatsThisMode; }

    // Asked before the window closes (the prompt to save changes); a running
    // job has already been cancelled and waited for by then.
    void SetCloseQuery(std::function<bool()> query) { m_closeQuery = std::move(query); }
    // Where the frame's own messages go (the help failure).
    void SetMessageSink(IMessageSink* sink) { m_messages = sink; }

    // Frame commands.
    bool OnCmdMsg(int id) override;
    bool OnUpdateCmdUI(CCmdUI& cmdUI) override;
    bool HasHandler(int id) const override;

signals:
    // The close was accepted; the application releases its document after this.
    void frameClosing();
    // A local file was dropped on the window.
    void fileDropped(const QString& path);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildMenu();
    void buildToolBar();
    void buildAccelerators();
    void addToolBarBox(int id);
    QAction* makeAction(int id, const QString& text);
    void setPaneMessage(const QString& text);
    // The one local file a drag carries, or an empty string; none while a job runs.
    QString droppableFile(const QMimeData* data) const;
    // A press in context-help mode; true when it was taken.
    bool contextHelpPress(QObject* watched, QMouseEvent* event);

    CVelmoraDoc* m_document = nullptr;
    CCmdTarget* m_app = nullptr;
    CVelmoraView* m_view = nullptr;
    CCommandRouter m_router;

    // The original field names.
    CStatusBar* statusBar = nullptr;
    QToolBar* toolBar = nullptr;

    std::multimap<int, QAction*> m_actions;
    std::vector<QShortcut*> m_accelerators;
    QMenu* m_fileMenu = nullptr;
    QAction* m_recentPlaceholder = nullptr;   // "最近的檔案"
    std::vector<QAction*> m_recentActions;
    std::function<bool()> m_closeQuery;
    IMessageSink* m_messages = nullptr;
    bool m_whatsThisMode = false;
    int m_waitCursorDepth = 0;
};
