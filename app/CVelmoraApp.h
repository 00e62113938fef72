// CVelmoraApp: the application object. It sets up the application's names,
// settings and fonts, creates the one document, frame and view, opens a file
// named on the command line, keeps the recent-file list, and handles the
// application's commands (About, New, Open, Save, Save As, the recent files
// and Exit). It is the document's message sink; the dialogs it asks through
// can be replaced by the tests.
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QStringList>

#include "CCmdTarget.h"
#include "CRecentFileList.h"
#include "CVelmoraDoc.h"
#include "IShellDialogs.h"

class QApplication;
class CMainFrame;

class CVelmoraApp : public QObject, public CCmdTarget, public IMessageSink
{
    Q_OBJECT
    Q_DISABLE_COPY(CVelmoraApp)
public:
    using DocumentFactory = std::function<std::unique_ptr<CVelmoraDoc>()>;

    // dialogs: null means the real ones. makeDocument: null makes a CVelmoraDoc.
    explicit CVelmoraApp(IShellDialogs* dialogs = nullptr, DocumentFactory makeDocument = nullptr);
    ~CVelmoraApp() override;

    // The one instance while it exists.
    static CVelmoraApp* Instance();

    // Names, settings location, fonts and icon of the process; call once
    // after the QApplication exists.
    static void SetUpApplication(QApplication& application);
    // "Velmora 1.0.0.2".
    static QString VersionText();

    // arguments: the command line without the program name. True to run the
    // event loop; false ends the process (a message has been shown).
    bool InitInstance(const QStringList& arguments);
    // Writes the recent-file list; returns the exit code.
    int ExitInstance(int code = 0);

    CMainFrame* GetMainWnd() const { return m_frame.get(); }
    CVelmoraDoc* GetDocument() const { return m_document.get(); }
    CRecentFileList& RecentFiles() { return m_recentFiles; }
    IShellDialogs& Dialogs() const { return *m_dialogs; }

    // The platform's document handling.
    bool OpenDocumentFile(const QString& path);
    // A file dropped on the main window: opened like a recent file (the
    // prompt to save first; refused while a job runs).
    bool OpenDroppedFile(const QString& path);
    // Asks whether to stop a running fill before question (an id of
    // Resources); Yes stops it as Esc does. True when no job runs any more.
    bool StopRunningJob(int question);
    bool SaveModified();
    bool DoFileSave();
    bool DoSave(bool saveAs);

    // Commands.
    bool OnCmdMsg(int id) override;
    bool OnUpdateCmdUI(CCmdUI& cmdUI) override;
    bool HasHandler(int id) const override;

    // IMessageSink.
    void ShowMessage(const QString& text, Icon icon) override;

private:
    enum class OpenResult { Opened, Cancelled, Refused, Failed };
    // A running job refuses the open unless askToStopJob, which asks first.
    OpenResult openDocument(const QString& path, bool askToStopJob = false);
    void LoadStdProfileSettings();
    void SaveStdProfileSettings();
    void AddToRecentFileList(const QString& path);
    void OnFileOpen();
    void OnOpenRecentFile(int index);
    // Grow or shrink by a number of pixels the user gives (remembered).
    void OnResizeSelection(bool grow);
    void OnSaveSelection();
    void OnLoadSelection();
    void OnExportRecipe();
    // A file name for something of the picture's: its name with suffix
    // beside it, or untitled when the picture has no file.
    QString besidePicture(const QString& suffix, const QString& untitled) const;

    std::unique_ptr<IShellDialogs> m_ownDialogs;
    IShellDialogs* m_dialogs = nullptr;
    DocumentFactory m_makeDocument;
    std::unique_ptr<CVelmoraDoc> m_document;
    std::unique_ptr<CMainFrame> m_frame;
    CRecentFileList m_recentFiles;
    bool m_exited = false;
};
