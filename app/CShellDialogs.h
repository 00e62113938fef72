// CShellDialogs: the real dialogs, message boxes titled "Velmora".
#pragma once

#include "IShellDialogs.h"

class QFileDialog;

class CShellDialogs : public IShellDialogs
{
public:
    void ShowMessage(QWidget* parent, const QString& text, IMessageSink::Icon icon) override;
    SaveChoice AskSaveChanges(QWidget* parent, const QString& title) override;
    bool AskYesNo(QWidget* parent, const QString& text) override;
    QString GetOpenFileName(QWidget* parent) override;
    QString GetSaveFileName(QWidget* parent, const QString& suggestedPath) override;
    void ShowAbout(QWidget* parent) override;
    std::optional<int> AskPixels(QWidget* parent, const QString& title, const QString& prompt, int initial) override;
    QString GetSelectionSaveFileName(QWidget* parent, const QString& suggestedPath) override;
    QString GetSelectionOpenFileName(QWidget* parent) override;
    QString GetRecipeSaveFileName(QWidget* parent, const QString& suggestedPath) override;

    // Where the file dialogs' sizes are remembered (QSettings keys).
    static constexpr const char* kOpenDialogSizeKey = "Settings/OpenDialogSize";
    static constexpr const char* kSaveDialogSizeKey = "Settings/SaveDialogSize";

    // The dialogs as Get*FileName show them (the caller owns the result).
    static QFileDialog* CreateOpenDialog(QWidget* parent);
    static QFileDialog* CreateSaveDialog(QWidget* parent, const QString& suggestedPath);
};
