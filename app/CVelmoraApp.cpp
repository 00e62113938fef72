// Start-up, the document's file commands around their dialogs and prompts,
// the recent-file list and exit.
#include "CVelmoraApp.h"

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>
#include <QTranslator>

#include "CMainFrame.h"
#include "CProgressBar.h"
#include "CShellDialogs.h"
#include "CStatusBar.h"
#include "CommandIds.h"
#include "CommandLineFiles.h"
#include "FileDialogFilters.h"
#include "Resources.h"

// The icons live in this static library; their registration must be pulled in.
void InitVelmoraResources()
{
    Q_INIT_RESOURCE(velmora);
}

namespace
{
CVelmoraApp* g_app = nullptr;

// A Ming face with the Traditional Chinese glyphs, for fonts that lack them.
const char* const kCjkFallbackFamily = "AR PL UMing TW";
} // namespace

CVelmoraApp::CVelmoraApp(IShellDialogs* dialogs, DocumentFactory makeDocument)
    : m_dialogs(dialogs)
    , m_makeDocument(std::move(makeDocument))
    , m_recentFiles(Resources::kRecentFileCount)
{
    if (!m_dialogs) {
        m_ownDialogs = std::make_unique<CShellDialogs>();
        m_dialogs = m_ownDialogs.get();
    }
    g_app = this;
}

CVelmoraApp::~CVelmoraApp()
{
    if (!m_exited)
        ExitInstance();
    // The frame and its view read the document: they go first.
    m_frame.reset();
    m_document.reset();
    if (g_app == this)
        g_app = nullptr;
}

CVelmoraApp* CVelmoraApp::Instance()
{
    return g_app;
}

void CVelmoraApp::SetUpApplication(QApplication& application)
{
    InitVelmoraResources();
    QCoreApplication::setOrganizationName(QString::fromUtf8(Resources::kRegistryKey));
    QCoreApplication::setApplicationName(Resources::LoadString(Resources::AFX_IDS_APP_TITLE));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(Resources::kFileVersion));
    QGuiApplication::setApplicationDisplayName(Resources::LoadString(Resources::AFX_IDS_APP_TITLE));
    QGuiApplication::setDesktopFileName(QStringLiteral("velmora"));

    QFont font = application.font();
    QStringList families = font.families();
    if (families.isEmpty())
        families << font.family();
    if (!families.contains(QString::fromUtf8(kCjkFallbackFamily)))
        families << QString::fromUtf8(kCjkFallbackFamily);
    font.setFamilies(families);
    application.setFont(font);

    // The standard dialogs' buttons in the interface's language, where Qt's
    // own translations are installed; without them they stay as Qt ships them.
    auto* translator = new QTranslator(&application);
    if (translator->load(QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan),
                         QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;

    QIcon icon;
    icon.addFile(QStringLiteral(":/velmora/velmora-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/velmora/velmora-32.png"), QSize(32, 32));
    application.setWindowIcon(icon);
}

QString CVelmoraApp::VersionText()
{
    return QString::fromUtf8(Resources::kProductName) + QLatin1Char(' ') + QString::fromUtf8(Resources::kFileVersion);
}

void CVelmoraApp::LoadStdProfileSettings()
{
    QSettings settings;
    m_recentFiles.ReadList(settings);
    // Read like the print-preview page count always was; nothing uses it.
    (void)settings.value(QStringLiteral("Settings/PreviewPages"), 0);
}

void CVelmoraApp::SaveStdProfileSettings()
{
    QSettings settings;
    m_recentFiles.WriteList(settings);
    settings.sync();
}

bool CVelmoraApp::InitInstance(const QStringList& arguments)
{
    LoadStdProfileSettings();

    m_document = m_makeDocument ? m_makeDocument() : std::make_unique<CVelmoraDoc>();
    if (!m_document) {
        ShowMessage(Resources::LoadString(Resources::AFX_IDP_FAILED_TO_CREATE_DOC), Icon::Stop);
        return false;
    }
    m_document->SetMessageSink(this);
    // The brush keeps the size it had last time.
    m_document->SetBrushSize(QSettings().value(QStringLiteral("Selection/BrushSize"), m_document->BrushSize).toInt());
    m_document->WandTolerance = std::clamp(
        QSettings().value(QStringLiteral("Selection/WandTolerance"), m_document->WandTolerance).toInt(), 0, 255);
    connect(m_document.get(), &CVelmoraDoc::brushSizeChanged, this,
            [](int size) { QSettings().setValue(QStringLiteral("Selection/BrushSize"), size); });

    m_frame = std::make_unique<CMainFrame>(m_document.get(), this);
    if (!m_frame->OnCreate()) {
        ShowMessage(Resources::LoadString(Resources::AFX_IDP_FAILED_TO_CREATE_DOC), Icon::Stop);
        return false;
    }
    m_frame->SetMessageSink(this);
    m_frame->SetCloseQuery([this]() { return StopRunningJob(Resources::IDS_STOP_RUN_TO_EXIT) && SaveModified(); });
    connect(m_frame.get(), &CMainFrame::fileDropped, this, &CVelmoraApp::OpenDroppedFile);
    CMainFrame* frame = m_frame.get();
    m_document->SetProgressBarFactory([frame]() -> std::unique_ptr<IProgressBar> {
        return std::make_unique<CProgressBar>(frame->GetMessageBar());
    });
    m_frame->UpdateRecentFileMenu(m_recentFiles);

    // The command line: the first argument that is not a switch names the
    // file for this window. Each further one (a desktop entry passes all the
    // files chosen together) opens in a process of its own, started first so
    // that it does not wait behind a message about this one.
    const QStringList files = CommandLineFiles(arguments);
    const QString fileName = files.value(0);
    for (const QString& file : OpenEachInNewProcess(QCoreApplication::applicationFilePath(), files.mid(1)))
        std::fprintf(stderr, "velmora: could not start a window for %s\n", qPrintable(file));
    if (fileName.isEmpty()) {
        if (!m_document->OnNewDocument())
            return false;
    } else if (!OpenDocumentFile(fileName)) {
        return false;   // the document has said why
    }

    m_frame->show();
    m_frame->updateActions();
    return true;
}

int CVelmoraApp::ExitInstance(int code)
{
    m_exited = true;
    if (m_document)
        m_document->CancelAndWaitForJob();
    SaveStdProfileSettings();
    return code;
}

void CVelmoraApp::ShowMessage(const QString& text, Icon icon)
{
    m_dialogs->ShowMessage(m_frame && m_frame->isVisible() ? m_frame.get() : nullptr, text, icon);
    // The box took the pointer's leaving of whatever item showed its prompt.
    if (m_frame)
        m_frame->ShowIdleMessage();
}

void CVelmoraApp::AddToRecentFileList(const QString& path)
{
    m_recentFiles.Add(path);
    SaveStdProfileSettings();
    if (m_frame)
        m_frame->UpdateRecentFileMenu(m_recentFiles);
}

bool CVelmoraApp::OpenDocumentFile(const QString& path)
{
    return openDocument(path) == OpenResult::Opened;
}

bool CVelmoraApp::OpenDroppedFile(const QString& path)
{
    return openDocument(path) == OpenResult::Opened;
}

bool CVelmoraApp::StopRunningJob(int question)
{
    if (!m_document || !m_document->IsJobRunning())
        return true;
    if (!m_dialogs->AskYesNo(m_frame.get(), Resources::LoadString(question)))
        return false;
    // The job may have ended while the question was up; then there is nothing to stop.
    m_document->CancelRun();
    return true;
}

CVelmoraApp::OpenResult CVelmoraApp::openDocument(const QString& path, bool askToStopJob)
{
    if (!m_document || path.isEmpty())
        return OpenResult::Failed;
    // The document refuses while a job runs; asking to save first could
    // write an image that the job is still filling.
    if (m_document->IsJobRunning() && !askToStopJob)
        return OpenResult::Refused;

    const QString absolute = CRecentFileList::AbsolutePath(path);
    // The file already shown is not opened twice.
    if (m_document->IsImageLoaded() && absolute == m_document->GetPathName())
        return OpenResult::Opened;
    if (!StopRunningJob(Resources::IDS_STOP_RUN_TO_OPEN))
        return OpenResult::Cancelled;
    if (!SaveModified())
        return OpenResult::Cancelled;

    const bool hadImage = m_document->IsImageLoaded();
    if (!m_document->OpenDocumentFile(absolute)) {
        // A late failure has released the previous image: the document no
        // longer is the file its title names, so it becomes untitled.
        if (hadImage && !m_document->IsImageLoaded())
            m_document->OnNewDocument();
        return OpenResult::Failed;
    }
    m_document->SetModifiedFlag(false);
    AddToRecentFileList(absolute);
    // Whatever the pane said about the last file (a stopped fill) is over.
    if (m_frame)
        m_frame->ShowIdleMessage();
    return OpenResult::Opened;
}

bool CVelmoraApp::SaveModified()
{
    if (!m_document || !m_document->IsModified())
        return true;
    switch (m_dialogs->AskSaveChanges(m_frame.get(), m_document->GetTitle())) {
    case IShellDialogs::SaveChoice::Yes:
        return DoFileSave();
    case IShellDialogs::SaveChoice::No:
        return true;
    case IShellDialogs::SaveChoice::Cancel:
        break;
    }
    return false;
}

bool CVelmoraApp::DoFileSave()
{
    if (!m_document)
        return false;
    const QString path = m_document->GetPathName();
    const QFileInfo info(path);
    // Untitled, or a file we may not write over: ask for a name.
    if (path.isEmpty() || (info.exists() && !info.isWritable()))
        return DoSave(true);
    return DoSave(false);
}

bool CVelmoraApp::DoSave(bool saveAs)
{
    if (!m_document)
        return false;
    QString path = m_document->GetPathName();
    if (saveAs || path.isEmpty()) {
        QString suggested = path;
        if (suggested.isEmpty())
            suggested = m_document->GetTitle() + FileDialogFilters::DefaultExtension();
        path = m_dialogs->GetSaveFileName(m_frame.get(), suggested);
        if (path.isEmpty())
            return false;   // cancelled
        path = CRecentFileList::AbsolutePath(path);
    }
    if (!m_document->DoSave(path))
        return false;   // the document has said why; the file it had stays its file
    AddToRecentFileList(path);
    return true;
}

void CVelmoraApp::OnFileOpen()
{
    if (!m_dialogs)
        return;
    // The job goes on while the dialog is up; the question to stop it comes
    // once a file has been chosen.
    const QString path = m_dialogs->GetOpenFileName(m_frame.get());
    if (!path.isEmpty())
        openDocument(path, true);
}

void CVelmoraApp::OnOpenRecentFile(int index)
{
    const QString path = m_recentFiles[index];
    if (path.isEmpty() || !m_document || m_document->IsJobRunning())
        return;
    if (openDocument(path) == OpenResult::Failed) {
        // Gone or unreadable: the document has said so; the entry goes, the rest stays.
        if (m_recentFiles[index] == path) {
            m_recentFiles.Remove(index);
            SaveStdProfileSettings();
            if (m_frame)
                m_frame->UpdateRecentFileMenu(m_recentFiles);
        }
    }
}

bool CVelmoraApp::HasHandler(int id) const
{
    switch (id) {
    case ID_APP_ABOUT:
    case ID_APP_EXIT:
    case ID_FILE_NEW:
    case ID_FILE_OPEN:
    case ID_FILE_SAVE:
    case ID_FILE_SAVE_AS:
    case ID_SELECT_GROW:
    case ID_SELECT_SHRINK:
    case ID_SELECT_SAVE:
    case ID_SELECT_LOAD:
    case ID_FILE_EXPORT_RECIPE:
        return true;
    default:
        return id >= ID_FILE_MRU_FILE1 && id < ID_FILE_MRU_FILE1 + m_recentFiles.Count();
    }
}

bool CVelmoraApp::OnUpdateCmdUI(CCmdUI& cmdUI)
{
    (void)cmdUI;
    return false;
}

bool CVelmoraApp::OnCmdMsg(int id)
{
    switch (id) {
    case ID_APP_ABOUT:
        m_dialogs->ShowAbout(m_frame.get());
        return true;
    case ID_APP_EXIT:
        if (m_frame)
            m_frame->close();
        return true;
    case ID_FILE_NEW:
        if (m_document && SaveModified())
            m_document->OnNewDocument();
        return true;
    case ID_FILE_OPEN:
        OnFileOpen();
        return true;
    case ID_FILE_SAVE:
        DoFileSave();
        return true;
    case ID_FILE_SAVE_AS:
        DoSave(true);
        return true;
    case ID_SELECT_GROW:
    case ID_SELECT_SHRINK:
        OnResizeSelection(id == ID_SELECT_GROW);
        return true;
    case ID_SELECT_SAVE:
        OnSaveSelection();
        return true;
    case ID_SELECT_LOAD:
        OnLoadSelection();
        return true;
    case ID_FILE_EXPORT_RECIPE:
        OnExportRecipe();
        return true;
    default:
        if (HasHandler(id) && id >= ID_FILE_MRU_FILE1) {
            OnOpenRecentFile(id - ID_FILE_MRU_FILE1);
            return true;
        }
        return false;
    }
}

void CVelmoraApp::OnResizeSelection(bool grow)
{
    if (!m_document)
        return;
    const QString key = grow ? QStringLiteral("Selection/GrowPixels") : QStringLiteral("Selection/ShrinkPixels");
    QSettings settings;
    const int initial = settings.value(key, 5).toInt();
    const int command = grow ? ID_SELECT_GROW : ID_SELECT_SHRINK;
    const std::optional<int> pixels = m_dialogs->AskPixels(
        m_frame.get(), Resources::CommandToolTip(command),
        Resources::LoadString(grow ? Resources::IDS_GROW_PROMPT : Resources::IDS_SHRINK_PROMPT), initial);
    if (!pixels)
        return;
    settings.setValue(key, *pixels);
    if (grow)
        m_document->GrowSelection(*pixels);
    else
        m_document->ShrinkSelection(*pixels);
    m_document->UpdateAllViews();
}

QString CVelmoraApp::besidePicture(const QString& suffix, const QString& untitled) const
{
    // Beside the picture, named after it.
    const QString picture = m_document ? m_document->GetPathName() : QString();
    if (picture.isEmpty())
        return untitled;
    const QFileInfo info(picture);
    return info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + suffix;
}

void CVelmoraApp::OnSaveSelection()
{
    if (!m_document)
        return;
    const QString path = m_dialogs->GetSelectionSaveFileName(m_frame.get(), besidePicture(QStringLiteral("-selection.png"),
                                                                                           QStringLiteral("selection.png")));
    if (!path.isEmpty())
        m_document->SaveSelection(path);
}

void CVelmoraApp::OnLoadSelection()
{
    if (!m_document)
        return;
    const QString path = m_dialogs->GetSelectionOpenFileName(m_frame.get());
    if (!path.isEmpty())
        m_document->LoadSelection(path);
}

void CVelmoraApp::OnExportRecipe()
{
    if (!m_document)
        return;
    const QString path = m_dialogs->GetRecipeSaveFileName(m_frame.get(), besidePicture(QStringLiteral(".json"),
                                                                                        QStringLiteral("recipe.json")));
    if (!path.isEmpty())
        m_document->ExportRecipe(path);
}
