// CAboutDlg: the About box. A frameless box with a thin border that shows
// the version text, the product-page link and the support-mail link, laid
// out in dialog units of its own font and closed by OK or Escape.
#pragma once

#include <QDialog>
#include <QString>

class QPushButton;
class QLabel;
class CHyperLink;

class CAboutDlg : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(CAboutDlg)
public:
    enum { IDD = 100, IDC_MAIL_LINK = 1002, IDC_PRODUCT_LINK = 1005 };

    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

    // The maker's addresses; they come from the settings so that a packager
    // can point them elsewhere, with example-domain defaults.
    static QString ProductPageAddress();
    static QString SupportMailAddress();

    // The controls, for the shell and the tests.
    CHyperLink* MailLink() const { return mailLink; }
    CHyperLink* ProductLink() const { return productLink; }
    QPushButton* OkButton() const { return m_okButton; }
    QLabel* VersionLabel() const { return m_versionLabel; }

    // Dialog units of the box's font in pixels, the way the template's
    // coordinates are meant: x * average char width / 4, y * char height / 8.
    QRect DialogUnitsToPixels(int x, int y, int width, int height) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void OnInitDialog();

    CHyperLink* mailLink = nullptr;
    CHyperLink* productLink = nullptr;
    QPushButton* m_okButton = nullptr;
    QLabel* m_versionLabel = nullptr;
    int m_baseUnitX = 0;   // average char width in pixels
    int m_baseUnitY = 0;   // char height in pixels
};
