// The modal questions the shell asks: message boxes, the prompt to save
// changes and the file dialogs. CShellDialogs asks the user; the tests answer
// with a script of their own.
#pragma once

#include <optional>

#include <QString>

#include "CVelmoraDoc.h"

class QWidget;

class IShellDialogs
{
public:
    enum class SaveChoice { Yes, No, Cancel };

    virtual ~IShellDialogs() = default;
    virtual void ShowMessage(QWidget* parent, const QString& text, IMessageSink::Icon icon) = 0;
    // "是否儲存對 %1 的變更?" with Yes, No and Cancel.
    virtual SaveChoice AskSaveChanges(QWidget* parent, const QString& title) = 0;
    // A question with Yes and No; true for Yes.
    virtual bool AskYesNo(QWidget* parent, const QString& text) = 0;
    // The chosen path, or an empty string when the user cancelled.
    virtual QString GetOpenFileName(QWidget* parent) = 0;
    virtual QString GetSaveFileName(QWidget* parent, const QString& suggestedPath) = 0;
    // The About box.
    virtual void ShowAbout(QWidget* parent) = 0;
    // A number of pixels (1 to 1000) asked with prompt, starting at initial;
    // nothing when the user cancelled.
    virtual std::optional<int> AskPixels(QWidget* parent, const QString& title, const QString& prompt, int initial)
    {
        (void)parent, (void)title, (void)prompt, (void)initial;
        return std::nullopt;
    }
    // Where to write a selection mask (a PNG), and which image to read one from.
    virtual QString GetSelectionSaveFileName(QWidget* parent, const QString& suggestedPath)
    {
        (void)parent, (void)suggestedPath;
        return QString();
    }
    virtual QString GetSelectionOpenFileName(QWidget* parent)
    {
        (void)parent;
        return QString();
    }
    // Where to write an edit recipe (JSON).
    virtual QString GetRecipeSaveFileName(QWidget* parent, const QString& suggestedPath)
    {
        (void)parent, (void)suggestedPath;
        return QString();
    }
};
