// Shared helpers of the shell's widget tests: scripted dialogs that record
// what the shell asked, a document that records what reached it, and small
// image files made on the spot.
#pragma once

#include <deque>
#include <optional>
#include <set>
#include <vector>

#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>

#include "CVelmoraDoc.h"
#include "IShellDialogs.h"

class ScriptedDialogs : public IShellDialogs
{
public:
    struct Message
    {
        QString text;
        IMessageSink::Icon icon;
    };
    std::vector<Message> messages;
    QStringList saveQuestions;                 // titles asked about
    std::deque<SaveChoice> saveAnswers;        // answered in order; Cancel when empty
    std::deque<QString> openAnswers;           // paths picked in the Open dialog
    std::deque<QString> saveAsAnswers;         // paths picked in Save As
    QStringList saveAsSuggestions;
    QStringList yesNoQuestions;                // texts asked with Yes and No
    std::deque<bool> yesNoAnswers;             // answered in order; No when empty
    int aboutShown = 0;
    std::vector<int> pixelInitials;                 // the value each pixel question started at
    std::deque<std::optional<int>> pixelAnswers;    // answered in order; cancelled when empty
    QStringList selectionSaveSuggestions;
    std::deque<QString> selectionSaveAnswers;
    std::deque<QString> selectionOpenAnswers;
    QStringList recipeSuggestions;
    std::deque<QString> recipeAnswers;

    void ShowMessage(QWidget*, const QString& text, IMessageSink::Icon icon) override
    {
        messages.push_back({ text, icon });
    }
    SaveChoice AskSaveChanges(QWidget*, const QString& title) override
    {
        saveQuestions << title;
        if (saveAnswers.empty())
            return SaveChoice::Cancel;
        const SaveChoice answer = saveAnswers.front();
        saveAnswers.pop_front();
        return answer;
    }
    bool AskYesNo(QWidget*, const QString& text) override
    {
        yesNoQuestions << text;
        if (yesNoAnswers.empty())
            return false;
        const bool answer = yesNoAnswers.front();
        yesNoAnswers.pop_front();
        return answer;
    }
    QString GetOpenFileName(QWidget*) override { return take(openAnswers); }
    QString GetSaveFileName(QWidget*, const QString& suggested) override
    {
        saveAsSuggestions << suggested;
        return take(saveAsAnswers);
    }
    void ShowAbout(QWidget*) override { ++aboutShown; }
    std::optional<int> AskPixels(QWidget*, const QString&, const QString&, int initial) override
    {
        pixelInitials.push_back(initial);
        if (pixelAnswers.empty())
            return std::nullopt;
        const std::optional<int> answer = pixelAnswers.front();
        pixelAnswers.pop_front();
        return answer;
    }
    QString GetSelectionSaveFileName(QWidget*, const QString& suggested) override
    {
        selectionSaveSuggestions << suggested;
        return take(selectionSaveAnswers);
    }
    QString GetSelectionOpenFileName(QWidget*) override { return take(selectionOpenAnswers); }
    QString GetRecipeSaveFileName(QWidget*, const QString& suggested) override
    {
        recipeSuggestions << suggested;
        return take(recipeAnswers);
    }

    QStringList messageTexts() const
    {
        QStringList texts;
        for (const Message& m : messages)
            texts << m.text;
        return texts;
    }

private:
    static QString take(std::deque<QString>& answers)
    {
        if (answers.empty())
            return QString();
        QString answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// The real document, with a record of the commands that reached it and a way
// to enable chosen commands whatever its state.
class RecordingDoc : public CVelmoraDoc
{
public:
    std::vector<int> received;
    std::set<int> forceEnabled;

    bool OnCmdMsg(int id) override
    {
        if (forceEnabled.count(id)) {
            received.push_back(id);
            return true;   // stands in for the handler, which would check its own rule
        }
        const bool handled = CVelmoraDoc::OnCmdMsg(id);
        if (handled)
            received.push_back(id);
        return handled;
    }
    bool OnUpdateCmdUI(CCmdUI& cmdUI) override
    {
        if (forceEnabled.count(cmdUI.ID())) {
            cmdUI.Enable(true);
            return true;
        }
        return CVelmoraDoc::OnUpdateCmdUI(cmdUI);
    }
    bool HasHandler(int id) const override { return forceEnabled.count(id) || CVelmoraDoc::HasHandler(id); }
};

// A small image with a gradient, written in the format of the extension.
inline bool writeTestImage(const QString& path, int width = 40, int height = 30)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 6 % 256, y * 8 % 256, (x + y) * 3 % 256));
    return image.save(path);
}
