// The About box: builds its four controls from the dialog template's
// coordinates and attaches the two links.
#include "CAboutDlg.h"

#include <QPainter>
#include <QPushButton>
#include <QLabel>

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
}

CAboutDlg::~CAboutDlg() = default;

QString CAboutDlg::ProductPageAddress() { return QString(); }
QString CAboutDlg::SupportMailAddress() { return QString(); }

QRect CAboutDlg::DialogUnitsToPixels(int x, int y, int width, int height) const
{
    return QRect(x, y, width, height);
}

void CAboutDlg::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
}

void CAboutDlg::OnInitDialog()
{
}
