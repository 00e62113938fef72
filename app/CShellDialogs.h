// CShellDialogs: the real dialogs, message boxes titled "Velmora".
#pragma once

#include "IShellDialogs.h"

class QFileDialog;

class CShellDialogs : public IShellDialogs
{
public:
    void ShowMessage(QWidget* parent, const QString& text, IMessageSink::Icon icon) override;
    SaveChoice AskSaveChanges(QWidget* parent, const QString& title) override;
    QString GetOpenFileName(QWidget* parent) override;
    QString GetSaveFileName(QWidget* parent, const QString& suggestedPath) override;
    void ShowAbout(QWidget* parent) override;

    // The dialogs as Get*FileName show them (the caller owns the result).
    static QFileDialog* CreateOpenDialog(QWidget* parent);
    static QFileDialog* CreateSaveDialog(QWidget* parent, const QString& suggestedPath);
};
