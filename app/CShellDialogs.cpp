// Message boxes and file dialogs with the program's texts.
#include "CShellDialogs.h"

#include <algorithm>
#include <memory>

#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QInputDialog>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QTreeView>

#include "CAboutDlg.h"
#include "FileDialogFilters.h"
#include "Resources.h"

namespace
{

// Shared title for the message boxes and the selection and recipe file dialogs. AskPixels takes
// its title from the caller instead.
QString caption()
{
    return Resources::LoadString(Resources::AFX_IDS_APP_TITLE);
}

// The file dialogs open at the size the user last gave them, or else at one
// wide enough for the name, size, type and date columns of the detail list.
// Only the widget dialog has that list; a native one keeps its own layout.
const QSize kFileDialogSize(980, 560);

// Restores the size stored under key and arranges for the next one to be stored. Both Create
// functions call it last, each with its own key, so the open and save dialogs remember separate
// sizes.
void keepDialogSize(QFileDialog* dialog, const QString& key)
{
    dialog->setViewMode(QFileDialog::Detail);
    QSize size = QSettings().value(key).toSize();
    // A missing key reads as an invalid size, and a stored one such as 0 x 560 is valid but empty;
    // both fall back to the default.
    if (!size.isValid() || size.isEmpty())
        size = kFileDialogSize;
    const QScreen* screen = dialog->parentWidget() ? dialog->parentWidget()->screen() : QGuiApplication::primaryScreen();
    // Limits width and height separately: 980 x 560 on a screen with 800 x 600 available becomes
    // 800 x 560.
    if (screen)
        size = size.boundedTo(screen->availableSize());
    dialog->resize(size);
    // finished is emitted on cancel as well as on accept, so the size is kept either way. The
    // lambda copies key because the caller's string is a temporary that is gone before the dialog
    // closes.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, key]() { QSettings().setValue(key, dialog->size()); });
    // The size, type and date columns as wide as what they show; the name
    // column takes the rest.
    if (auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = list->header();
        // Otherwise the last column would stretch too and take space meant for the name column.
        header->setStretchLastSection(false);
        for (int column = 0; column < header->count(); ++column)
            header->setSectionResizeMode(column, column == 0 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    }
}

QMessageBox::Icon boxIcon(IMessageSink::Icon icon)
{
    switch (icon) {
    case IMessageSink::Icon::Stop: return QMessageBox::Critical;
    case IMessageSink::Icon::Exclamation: return QMessageBox::Warning;
    case IMessageSink::Icon::Question: return QMessageBox::Question;
    case IMessageSink::Icon::Information: break;
    }
    // Reached for Information and for any value without a case above.
    return QMessageBox::Information;
}

} // namespace

void CShellDialogs::ShowMessage(QWidget* parent, const QString& text, IMessageSink::Icon icon)
{
    QMessageBox box(boxIcon(icon), caption(), text, QMessageBox::Ok, parent);
    box.exec();
}

IShellDialogs::SaveChoice CShellDialogs::AskSaveChanges(QWidget* parent, const QString& title)
{
    const QString text = Resources::LoadString(Resources::AFX_IDP_ASK_TO_SAVE).arg(title);
    // A question with three answers carries the question icon, like every such box here.
    QMessageBox box(QMessageBox::Question, caption(), text,
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Yes);
    // Esc or closing the box counts as Cancel, so an unanswered question is never taken for No.
    switch (box.exec()) {
    case QMessageBox::Yes: return SaveChoice::Yes;
    case QMessageBox::No: return SaveChoice::No;
    default: return SaveChoice::Cancel;
    }
}

bool CShellDialogs::AskYesNo(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Question, caption(), text, QMessageBox::Yes | QMessageBox::No, parent);
    // Enter answers No, and so does Esc, so only a deliberate Yes returns true.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

QFileDialog* CShellDialogs::CreateOpenDialog(QWidget* parent)
{
    auto* dialog = new QFileDialog(parent);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setOption(QFileDialog::HideNameFilterDetails, true);
    dialog->setNameFilters(FileDialogFilters::OpenFilters());
    keepDialogSize(dialog, QString::fromLatin1(kOpenDialogSizeKey));
    return dialog;
}

QFileDialog* CShellDialogs::CreateSaveDialog(QWidget* parent, const QString& suggestedPath)
{
    auto* dialog = new QFileDialog(parent);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setOption(QFileDialog::HideNameFilterDetails, true);
    dialog->setNameFilters(FileDialogFilters::OpenFilters());
    // The default extension belongs to the image entry only; letting the
    // dialog add it means its overwrite question sees the real name.
    const QString imageSuffix = FileDialogFilters::DefaultExtension().mid(1);
    // Set here as well as in the handler below, because filterSelected is emitted only once the
    // user picks a filter.
    dialog->setDefaultSuffix(imageSuffix);
    QObject::connect(dialog, &QFileDialog::filterSelected, dialog, [dialog, imageSuffix](const QString& filter) {
        // An empty suffix makes the dialog leave the typed name as it is for the other filters.
        dialog->setDefaultSuffix(FileDialogFilters::IsImageFilter(filter) ? imageSuffix : QString());
    });
    if (!suggestedPath.isEmpty())
        dialog->selectFile(suggestedPath);
    keepDialogSize(dialog, QString::fromLatin1(kSaveDialogSizeKey));
    return dialog;
}

QString CShellDialogs::GetOpenFileName(QWidget* parent)
{
    // The dialog is deleted on every return path rather than staying with its parent until the
    // window goes.
    std::unique_ptr<QFileDialog> dialog(CreateOpenDialog(parent));
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return QString();
    return dialog->selectedFiles().first();
}

QString CShellDialogs::GetSaveFileName(QWidget* parent, const QString& suggestedPath)
{
    std::unique_ptr<QFileDialog> dialog(CreateSaveDialog(parent, suggestedPath));
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return QString();
    // The chosen filter goes along with the path, since the extension rule depends on it.
    return FileDialogFilters::ApplyDefaultExtension(dialog->selectedFiles().first(), dialog->selectedNameFilter());
}

void CShellDialogs::ShowAbout(QWidget* parent)
{
    CAboutDlg dialog(parent);
    dialog.exec();
}

std::optional<int> CShellDialogs::AskPixels(QWidget* parent, const QString& title, const QString& prompt, int initial)
{
    bool accepted = false;
    // The start value is clamped to the allowed range, so 0 is offered as 1 and 5000 as 1000. The
    // flag is needed because a cancelled dialog still returns a number.
    const int value = QInputDialog::getInt(parent, title, prompt, std::clamp(initial, 1, 1000), 1, 1000, 1, &accepted);
    if (!accepted)
        return std::nullopt;
    return value;
}

QString CShellDialogs::GetSelectionSaveFileName(QWidget* parent, const QString& suggestedPath)
{
    QString path = QFileDialog::getSaveFileName(parent, caption(), suggestedPath, QStringLiteral("PNG (*.png)"));
    if (!path.isEmpty() && QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".png");
    return path;
}

QString CShellDialogs::GetSelectionOpenFileName(QWidget* parent)
{
    // Qt separates filter entries with two semicolons; the document's own filter comes first and
    // is therefore the one preselected.
    const QString filter = Resources::GetDocString(Resources::filterName) + QStringLiteral(";;")
        + Resources::LoadString(Resources::AFX_IDS_ALLFILTER);
    return QFileDialog::getOpenFileName(parent, caption(), QString(), filter);
}

QString CShellDialogs::GetRecipeSaveFileName(QWidget* parent, const QString& suggestedPath)
{
    QString path = QFileDialog::getSaveFileName(parent, caption(), suggestedPath, QStringLiteral("JSON (*.json)"));
    if (!path.isEmpty() && QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".json");
    // Still empty after a cancel, since the extension is added only to a non-empty path.
    return path;
}
