// The About box: the four controls of its template placed in dialog units of
// the box's font, the two links attached and pointed at the maker's pages.
#include "CAboutDlg.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSettings>

#include "CHyperLink.h"
#include "Resources.h"

namespace
{

// Client size and controls of the template, in dialog units.
constexpr int kClientWidthDu = 235;
constexpr int kClientHeightDu = 110;
constexpr int kBorder = 1;   // the thin border of a popup with WS_BORDER

struct ControlPlace { int x, y, width, height; };
constexpr ControlPlace kOkPlace{178, 87, 50, 16};
constexpr ControlPlace kMailPlace{47, 70, 69, 8};
constexpr ControlPlace kVersionPlace{47, 7, 119, 8};
constexpr ControlPlace kProductPlace{47, 58, 118, 8};

const char* const kProductPageKey = "About/ProductPage";
const char* const kSupportMailKey = "About/SupportMail";
const char* const kDefaultProductPage = "https://www.mabrel.example/velmora";
const char* const kDefaultSupportMail = "support@mabrel.example";

// The box's font: the Traditional Chinese Ming face at 9 points, under its
// Windows names first and the free Debian face after them.
QFont aboutFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("新細明體"), QStringLiteral("PMingLiU"), QStringLiteral("AR PL UMing TW")});
    font.setPointSize(9);
    font.setWeight(QFont::Normal);
    return font;
}

// Rounds a * b / c to the nearest integer, halves away from zero, as the
// dialog-unit conversion does.
int mulDiv(int a, int b, int c)
{
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

// "Velmora Version 1.0.0.2".
QString versionText()
{
    return QString::fromUtf8(Resources::kProductName) + QStringLiteral(" Version ")
        + QString::fromUtf8(Resources::kFileVersion);
}

QString setting(const char* key, const char* fallback)
{
    const QSettings settings(QString::fromUtf8(Resources::kRegistryKey), QStringLiteral("Velmora"));
    const QString value = settings.value(QString::fromLatin1(key)).toString().trimmed();
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

} // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setWindowTitle(QString());
    setFont(aboutFont());

    // Dialog base units: the average width of the Latin letters and the
    // character height of the box's font.
    const QFontMetrics metrics(font());
    const int alphabetWidth = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_baseUnitX = (alphabetWidth / 26 + 1) / 2;
    m_baseUnitY = metrics.height();

    const QRect client = DialogUnitsToPixels(0, 0, kClientWidthDu, kClientHeightDu);
    setFixedSize(client.width() + 2 * kBorder, client.height() + 2 * kBorder);

    // Template order: OK, mail link, version text, product link.
    m_okButton = new QPushButton(QStringLiteral("確定"), this);
    m_okButton->setGeometry(DialogUnitsToPixels(kOkPlace.x, kOkPlace.y, kOkPlace.width, kOkPlace.height));
    m_okButton->setDefault(true);
    connect(m_okButton, &QPushButton::clicked, this, &QDialog::accept);

    mailLink = new CHyperLink(SupportMailAddress(), this);
    mailLink->setGeometry(DialogUnitsToPixels(kMailPlace.x, kMailPlace.y, kMailPlace.width, kMailPlace.height));

    m_versionLabel = new QLabel(versionText(), this);
    m_versionLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_versionLabel->setGeometry(DialogUnitsToPixels(kVersionPlace.x, kVersionPlace.y, kVersionPlace.width, kVersionPlace.height));

    productLink = new CHyperLink(ProductPageAddress(), this);
    productLink->setGeometry(DialogUnitsToPixels(kProductPlace.x, kProductPlace.y, kProductPlace.width, kProductPlace.height));

    OnInitDialog();
}

CAboutDlg::~CAboutDlg() = default;

QString CAboutDlg::ProductPageAddress()
{
    return setting(kProductPageKey, kDefaultProductPage);
}

QString CAboutDlg::SupportMailAddress()
{
    return setting(kSupportMailKey, kDefaultSupportMail);
}

QRect CAboutDlg::DialogUnitsToPixels(int x, int y, int width, int height) const
{
    // Controls sit in the client area, inside the border.
    return QRect(kBorder + mulDiv(x, m_baseUnitX, 4), kBorder + mulDiv(y, m_baseUnitY, 8),
                 mulDiv(width, m_baseUnitX, 4), mulDiv(height, m_baseUnitY, 8));
}

void CAboutDlg::OnInitDialog()
{
    // The links take their texts as addresses when attached; the mail link's
    // address then gets its scheme, while its text stays the bare address.
    mailLink->PreSubclassWindow();
    productLink->PreSubclassWindow();
    mailLink->SetUrl(QStringLiteral("mailto:") + SupportMailAddress());
    productLink->SetUrl(ProductPageAddress());
    m_okButton->setFocus(Qt::OtherFocusReason);
}

void CAboutDlg::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
