#include "ui/kit/CCommonDlg.h"

#include "ui/kit/AppIcons.h"
#include "ui/kit/DialogRegistry.h"
#include "ui/kit/SkinEngine.h"

#include <QEventLoop>
#include <QHBoxLayout>
#include <QPushButton>

CCommonDlg::CCommonDlg(QWidget* parent) : QDialog(parent) {}

void CCommonDlg::InitCommonDialog()
{
    setWindowIcon(AppIcons::Application());
    SkinEngine::Instance().SkinDialog(this);
}

QHBoxLayout* CCommonDlg::OkCancelRow(QPushButton*& ok, QPushButton*& cancel)
{
    ok = new QPushButton(tr("确定"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setDefault(true);
    cancel = new QPushButton(tr("取消"), this);
    cancel->setObjectName(QStringLiteral("2"));
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

int CCommonDlg::DoModal()
{
    DialogRegistry& registry = DialogRegistry::Instance();
    if (registry.IsOpen(GetTemplateId())) {
        registry.BringToFront(GetTemplateId());
        return kAlreadyOpen;
    }
    registry.Add(this);
    // QDialog::exec ends its loop when the dialog is hidden; this loop ends only when the
    // dialog is done, so locking and unlocking the client leave it running. Application
    // modality would block the tray icon, and with it Lock and Exit.
    setWindowModality(Qt::WindowModal);
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    show();
    loop.exec(QEventLoop::DialogExec);
    registry.Remove(this);
    return result();
}
