/*
 * Builds a fixed-size about box. The application icon spans two rows on the left, with the version
 * and purpose text beside it and an OK button at the top right that accepts the dialog.
 */
#include "ui/session/CAboutDlg.h"

#include "ui/kit/AppIcons.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

CAboutDlg::CAboutDlg(QWidget* parent) : CCommonDlg(parent)
{
    InitCommonDialog();
    setWindowTitle(tr("关于 QelClient"));

    auto* icon = new QLabel(this);
    icon->setPixmap(AppIcons::Application().pixmap(32));
    auto* version = new QLabel(tr("QelClient 3.1 版"), this);
    auto* purpose = new QLabel(tr("动态域名解析客户端 (Linux)"), this);
    auto* ok = new QPushButton(tr("确定"), this);
    // Object name "1" is the button's id, as it is for the OK button of the password dialog.
    ok->setObjectName(QStringLiteral("1"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QGridLayout(this);
    layout->setHorizontalSpacing(14);
    layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(version, 0, 1);
    layout->addWidget(purpose, 1, 1);
    layout->addWidget(ok, 0, 2, Qt::AlignTop);
    layout->setColumnMinimumWidth(1, 200);
    // SetFixedSize gives the dialog its layout's size hint and stops it from being resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}
