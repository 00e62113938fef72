// The main frame: actions from the resource tables, the command routing and
// its refresh points, the status bar's message pane, help and closing.
#include "CMainFrame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QShortcut>
#include <QSpinBox>
#include <QStatusTipEvent>
#include <QToolBar>
#include <QToolButton>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include "CProgressBar.h"
#include "CRecentFileList.h"
#include "CStatusBar.h"
#include "CVelmoraDoc.h"
#include "CVelmoraView.h"
#include "CommandIds.h"
#include "LockKeyState.h"
#include "Resources.h"
#include "ToolbarImages.h"

void InitVelmoraResources();

namespace
{
// The command id carried by actions, toolbar buttons and shortcuts (read by
// the tooltip filter and the tests).
const char* const kCommandProperty = "velmoraCommand";
}

CMainFrame::CMainFrame(CVelmoraDoc* doc, CCmdTarget* app, QWidget* parent)
    : QMainWindow(parent)
    , m_document(doc)
    , m_app(app)
{
    setObjectName(QStringLiteral("mainFrame"));
    // The bars' own context menu would be a second, unrouted way to hide them.
    setContextMenuPolicy(Qt::NoContextMenu);
    // An image file dropped anywhere on the window opens as from 開啟.
    setAcceptDrops(true);
    InitVelmoraResources();
    setWindowIcon(QIcon(QStringLiteral(":/velmora/velmora-32.png")));
    resize(800, 600);

    m_view = new CVelmoraView(doc, this);
    setCentralWidget(m_view);
    m_router.SetTargets({ m_view, m_document, this, m_app });

    buildMenu();
    buildAccelerators();

    if (m_document) {
        connect(m_document, &CVelmoraDoc::viewsUpdated, this, &CMainFrame::updateActions);
        connect(m_document, &CVelmoraDoc::modifiedChanged, this, &CMainFrame::updateActions);
        connect(m_document, &CVelmoraDoc::pathNameChanged, this, [this]() {
            OnUpdateFrameTitle();
            updateActions();
        });
        connect(m_document, &CVelmoraDoc::fillJobFinished, this, &CMainFrame::updateActions);
        connect(m_document, &CVelmoraDoc::brushSizeChanged, this, [this](int size) {
            setPaneMessage(Resources::LoadString(Resources::IDS_BRUSH_SIZE).arg(size));
        });
        connect(m_document, &CVelmoraDoc::fillJobCancelled, this, [this]() {
            // Stays until the next prompt replaces it.
            setPaneMessage(Resources::LoadString(Resources::IDS_RUN_CANCELLED));
            updateActions();
        });
        connect(m_document, &CVelmoraDoc::waitCursorChanged, this, [this](bool waiting) {
            if (waiting) {
                ++m_waitCursorDepth;
                QApplication::setOverrideCursor(Qt::WaitCursor);
            } else if (m_waitCursorDepth > 0) {
                --m_waitCursorDepth;
                QApplication::restoreOverrideCursor();
            }
            updateActions();
        });
    }
    connect(m_view, &CVelmoraView::mouseReleased, this, &CMainFrame::updateActions);
    connect(m_view, &CVelmoraView::originalShown, this, [this](bool shown) {
        setPaneMessage(Resources::LoadString(shown ? Resources::IDS_SHOWING_ORIGINAL : Resources::IDS_SHOWING_CURRENT));
    });
    qApp->installEventFilter(this);
    OnUpdateFrameTitle();
}

CMainFrame::~CMainFrame()
{
    qApp->removeEventFilter(this);
    if (m_whatsThisMode) {
        m_whatsThisMode = false;
        QApplication::restoreOverrideCursor();
    }
    while (m_waitCursorDepth > 0) {
        --m_waitCursorDepth;
        QApplication::restoreOverrideCursor();
    }
}

bool CMainFrame::OnCreate()
{
    buildToolBar();
    if (!toolBar)
        return false;

    statusBar = new CStatusBar(this);
    if (!statusBar->SetIndicators({ ID_SEPARATOR, ID_INDICATOR_CAPS, ID_INDICATOR_NUM, ID_INDICATOR_SCRL }))
        return false;
    setStatusBar(statusBar);
    setPaneMessage(IdleMessage());
    UpdateKeyIndicators();
    updateActions();
    return true;
}

QAction* CMainFrame::makeAction(int id, const QString& text)
{
    auto* action = new QAction(text, this);
    action->setProperty(kCommandProperty, id);
    action->setStatusTip(Resources::CommandPrompt(id));
    // Clicked in context-help mode, an item explains itself instead of running.
    action->setWhatsThis(Resources::CommandPrompt(id));
    const QString tip = Resources::CommandToolTip(id);
    if (!tip.isEmpty())
        action->setToolTip(tip);
    connect(action, &QAction::triggered, this, [this, id]() { dispatchCommand(id); });
    m_actions.emplace(id, action);
    return action;
}

void CMainFrame::buildMenu()
{
    for (const Resources::Popup& popup : Resources::MainMenu()) {
        QMenu* menu = menuBar()->addMenu(QString::fromUtf8(popup.text));
        connect(menu, &QMenu::aboutToShow, this, &CMainFrame::updateActions);
        for (const Resources::MenuItem& item : popup.items) {
            if (item.command == ID_SEPARATOR) {
                menu->addSeparator();
            } else if (item.command == ID_FILE_MRU_FILE1) {
                // Stands for the list while it is empty, greyed like its origin.
                m_fileMenu = menu;
                m_recentPlaceholder = menu->addAction(QString::fromUtf8(item.text));
                m_recentPlaceholder->setEnabled(false);
            } else {
                menu->addAction(makeAction(item.command, QString::fromUtf8(item.text)));
            }
        }
    }
}

void CMainFrame::buildToolBar()
{
    toolBar = new QToolBar(this);
    toolBar->setObjectName(QStringLiteral("toolBar"));
    toolBar->setIconSize(QSize(Resources::kButtonImageWidth, Resources::kButtonImageHeight));
    toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolBar->setMovable(true);
    toolBar->setFloatable(true);
    toolBar->setAllowedAreas(Qt::AllToolBarAreas);
    for (const Resources::ToolbarButton& button : Resources::MainToolbar()) {
        if (button.command == ID_SEPARATOR) {
            toolBar->addSeparator();
            continue;
        }
        if (button.image == Resources::kToolbarWidget) {
            addToolBarBox(button.command);
            continue;
        }
        QAction* action = ActionFor(button.command);
        if (!action)
            action = makeAction(button.command, Resources::CommandPrompt(button.command));
        action->setIcon(ToolbarImages::ButtonIcon(button.image));
        action->setIconVisibleInMenu(false);   // the menus stay text only
        toolBar->addAction(action);
        if (QWidget* widget = toolBar->widgetForAction(action)) {
            widget->setProperty(kCommandProperty, button.command);
            widget->installEventFilter(this);
        }
    }
    addToolBar(Qt::TopToolBarArea, toolBar);
    connect(toolBar, &QToolBar::visibilityChanged, this, &CMainFrame::updateActions);
}

void CMainFrame::addToolBarBox(int id)
{
    // The wand's tolerance: its value is the document's, kept between runs.
    auto* box = new QSpinBox(toolBar);
    box->setRange(0, 255);
    box->setValue(m_document ? m_document->WandTolerance : 32);
    box->setToolTip(Resources::CommandToolTip(id));
    box->setStatusTip(Resources::CommandPrompt(id));
    box->setProperty(kCommandProperty, id);
    connect(box, &QSpinBox::valueChanged, this, [this](int value) {
        if (m_document)
            m_document->WandTolerance = value;
        QSettings().setValue(QStringLiteral("Selection/WandTolerance"), value);
    });
    QAction* action = toolBar->addWidget(box);
    action->setProperty(kCommandProperty, id);
    m_actions.emplace(id, action);
}

void CMainFrame::buildAccelerators()
{
    for (const Resources::Accelerator& entry : Resources::MainAccelerators()) {
        auto* shortcut = new QShortcut(QKeySequence(QKeyCombination(entry.modifiers, entry.key)), this);
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setAutoRepeat(true);
        shortcut->setProperty(kCommandProperty, entry.command);
        const int id = entry.command;
        connect(shortcut, &QShortcut::activated, this, [this, id]() { dispatchCommand(id); });
        m_accelerators.push_back(shortcut);
    }
}

QAction* CMainFrame::ActionFor(int id) const
{
    const auto found = m_actions.find(id);
    return found == m_actions.end() ? nullptr : found->second;
}

void CMainFrame::updateActions()
{
    for (const auto& [id, action] : m_actions) {
        const CCmdUI cmdUI = m_router.Update(id);
        action->setEnabled(cmdUI.IsEnabled());
        // Only a checked command shows a check box; unchecked ones look plain.
        action->setCheckable(cmdUI.IsChecked());
        action->setChecked(cmdUI.IsChecked());
    }
}

bool CMainFrame::dispatchCommand(int id)
{
    if (m_whatsThisMode) {
        // A command chosen in context-help mode asks for its help instead;
        // Esc only leaves the mode.
        LeaveContextHelpMode();
        if (id != ID_FILL_CANCEL && id != ID_CONTEXT_HELP)
            OnHelp();
        return false;
    }
    const bool ran = m_router.Dispatch(id);
    updateActions();
    return ran;
}

QString CMainFrame::FrameTitle(const QString& documentTitle)
{
    // "[*]" is Qt's modified-marker placeholder; doubled it stands for itself.
    QString title = documentTitle;
    title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
    return title + QStringLiteral(" - ") + Resources::GetDocString(Resources::windowTitle);
}

void CMainFrame::OnUpdateFrameTitle()
{
    const QString documentTitle = m_document ? m_document->GetTitle()
                                             : Resources::LoadString(Resources::AFX_IDS_UNTITLED);
    setWindowTitle(FrameTitle(documentTitle));
}

void CMainFrame::UpdateRecentFileMenu(const CRecentFileList& list)
{
    if (!m_fileMenu || !m_recentPlaceholder)
        return;
    // Item i of the list is the one action with id ID_FILE_MRU_FILE1 + i:
    // neither the menu nor the toolbar table makes an action with such an id.
    for (size_t i = 0; i < m_recentActions.size(); ++i) {
        QAction* action = m_recentActions[i];
        m_actions.erase(ID_FILE_MRU_FILE1 + static_cast<int>(i));
        m_fileMenu->removeAction(action);
        action->deleteLater();
    }
    m_recentActions.clear();

    m_recentPlaceholder->setVisible(list.Count() == 0);
    for (int i = 0; i < list.Count(); ++i) {
        QAction* action = makeAction(ID_FILE_MRU_FILE1 + i, list.MenuText(i));
        m_fileMenu->insertAction(m_recentPlaceholder, action);
        m_recentActions.push_back(action);
    }
    updateActions();
}

QString CMainFrame::IdleMessage() const
{
    return Resources::LoadString(m_whatsThisMode ? Resources::AFX_IDS_HELPMODEMESSAGE
                                                 : Resources::AFX_IDS_IDLEMESSAGE);
}

void CMainFrame::setPaneMessage(const QString& text)
{
    if (statusBar)
        statusBar->SetPaneText(0, text);
}

void CMainFrame::ShowIdleMessage()
{
    // While a job runs the pane belongs to its bar's label.
    if (m_document && m_document->IsJobRunning()) {
        if (auto* bar = dynamic_cast<CProgressBar*>(m_document->ProgressBar.get())) {
            bar->Reposition();
            return;
        }
    }
    setPaneMessage(IdleMessage());
}

void CMainFrame::EnterContextHelpMode()
{
    if (m_whatsThisMode)
        return;
    m_whatsThisMode = true;
    QApplication::setOverrideCursor(Qt::WhatsThisCursor);
    setPaneMessage(IdleMessage());
}

void CMainFrame::LeaveContextHelpMode()
{
    if (!m_whatsThisMode)
        return;
    m_whatsThisMode = false;
    QApplication::restoreOverrideCursor();
    ShowIdleMessage();
}

bool CMainFrame::contextHelpPress(QObject* watched, QMouseEvent* event)
{
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this)
        return false;   // a menu of ours, a dialog: they handle the press themselves
    if (event->button() != Qt::LeftButton) {
        LeaveContextHelpMode();
        return true;
    }
    // The menu bar opens its menus; the item chosen there asks for help.
    if (widget == menuBar())
        return false;
    const bool onCommand = widget->property(kCommandProperty).isValid();
    const bool onView = m_view && (widget == m_view || m_view->isAncestorOf(widget));
    LeaveContextHelpMode();
    if (onCommand || onView)
        OnHelp();
    return true;
}

QString CMainFrame::droppableFile(const QMimeData* data) const
{
    if (!data || !data->hasUrls() || (m_document && m_document->IsJobRunning()))
        return QString();
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile())
        return QString();
    const QString path = urls.first().toLocalFile();
    return QFileInfo(path).isFile() ? path : QString();
}

void CMainFrame::dragEnterEvent(QDragEnterEvent* event)
{
    if (!droppableFile(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void CMainFrame::dragMoveEvent(QDragMoveEvent* event)
{
    if (!droppableFile(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void CMainFrame::dropEvent(QDropEvent* event)
{
    // Checked again: a job may have started while the drag went on.
    const QString path = droppableFile(event->mimeData());
    if (path.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // Opened once the drop has returned: the application the file came
    // from is not kept waiting behind our questions and messages.
    QTimer::singleShot(0, this, [this, path]() { emit fileDropped(path); });
}

void CMainFrame::UpdateKeyIndicators()
{
    if (!statusBar)
        return;
    const std::optional<LockKeys> keys = LockKeyState::Query();
    statusBar->SetIndicatorLit(ID_INDICATOR_CAPS, keys && keys->caps);
    statusBar->SetIndicatorLit(ID_INDICATOR_NUM, keys && keys->num);
    statusBar->SetIndicatorLit(ID_INDICATOR_SCRL, keys && keys->scroll);
}

QStringList CMainFrame::HelpFileCandidates(const QString& executablePath)
{
    // Beside the executable in the build tree; an installed program finds
    // the page under <prefix>/share/doc/velmora/ from its <prefix>/bin/.
    const QFileInfo exe(executablePath);
    const QString name = exe.completeBaseName();
    const QString base = exe.absolutePath() + QLatin1Char('/') + name;
    const QString installed = QDir::cleanPath(exe.absolutePath() + QStringLiteral("/../share/doc/velmora/") + name);
    return { base + QStringLiteral(".html"), base + QStringLiteral(".chm"), installed + QStringLiteral(".html") };
}

bool CMainFrame::OnHelp()
{
    for (const QString& candidate : HelpFileCandidates(QCoreApplication::applicationFilePath())) {
        if (QFileInfo(candidate).isFile() && QDesktopServices::openUrl(QUrl::fromLocalFile(candidate)))
            return true;
    }
    if (m_messages)
        m_messages->ShowMessage(Resources::LoadString(Resources::AFX_IDP_FAILED_TO_LAUNCH_HELP),
                                IMessageSink::Icon::Exclamation);
    // The box took the pointer's leaving of the item whose prompt the pane shows.
    ShowIdleMessage();
    return false;
}

bool CMainFrame::HasHandler(int id) const
{
    switch (id) {
    case ID_HELP_FINDER:
    case ID_HELP:
    case ID_DEFAULT_HELP:
    case ID_CONTEXT_HELP:
    case ID_VIEW_TOOLBAR:
    case ID_VIEW_STATUS_BAR:
        return true;
    default:
        return false;
    }
}

bool CMainFrame::OnUpdateCmdUI(CCmdUI& cmdUI)
{
    switch (cmdUI.ID()) {
    case ID_VIEW_TOOLBAR:
        cmdUI.SetCheck(toolBar && !toolBar->isHidden());
        return true;
    case ID_VIEW_STATUS_BAR:
        cmdUI.SetCheck(statusBar && !statusBar->isHidden());
        return true;
    default:
        return false;
    }
}

bool CMainFrame::OnCmdMsg(int id)
{
    switch (id) {
    case ID_HELP_FINDER:
    case ID_HELP:
    case ID_DEFAULT_HELP:
        OnHelp();
        return true;
    case ID_CONTEXT_HELP:
        EnterContextHelpMode();
        return true;
    case ID_VIEW_TOOLBAR:
        if (toolBar)
            toolBar->setVisible(toolBar->isHidden());
        return true;
    case ID_VIEW_STATUS_BAR:
        if (statusBar)
            statusBar->setVisible(statusBar->isHidden());
        return true;
    default:
        return false;
    }
}

bool CMainFrame::event(QEvent* event)
{
    if (event->type() == QEvent::StatusTip) {
        // Our message pane instead of QStatusBar's temporary message; an empty
        // tip (the pointer left an item) brings the idle text back.
        // While a job runs the pane belongs to its bar's label: prompts are
        // not written over it, so pointing at items costs no relayout.
        const QString tip = static_cast<QStatusTipEvent*>(event)->tip();
        if (m_document && m_document->IsJobRunning())
            ShowIdleMessage();
        else
            setPaneMessage(tip.isEmpty() ? IdleMessage() : tip);
        return true;
    }
    if (event->type() == QEvent::WindowActivate)
        UpdateKeyIndicators();
    return QMainWindow::event(event);
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (m_whatsThisMode && contextHelpPress(watched, static_cast<QMouseEvent*>(event)))
            return true;
        break;
    case QEvent::KeyPress:
        if (m_whatsThisMode && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            LeaveContextHelpMode();
            return true;
        }
        break;
    case QEvent::KeyRelease: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_CapsLock || key == Qt::Key_NumLock || key == Qt::Key_ScrollLock)
            UpdateKeyIndicators();
        break;
    }
    case QEvent::ToolTip: {
        // A command string without a tooltip part gives its button none; Qt
        // would otherwise fall back to the action's text.
        const QVariant id = watched->property(kCommandProperty);
        if (id.isValid() && qobject_cast<QToolButton*>(watched) && Resources::CommandToolTip(id.toInt()).isEmpty()) {
            QToolTip::hideText();
            event->ignore();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    // The query asks first whether to stop a running job, then whether to
    // save; declining either keeps the window (and the job) going.
    if (m_closeQuery && !m_closeQuery()) {
        event->ignore();
        updateActions();
        return;
    }
    // The job reads the document's images: nothing is released under it.
    if (m_document && m_document->IsJobRunning())
        m_document->CancelAndWaitForJob();
    LeaveContextHelpMode();
    emit frameClosing();
    event->accept();
}
