/*
 * Builds the unlock prompt: a message, a masked password field and an OK button. The typed text is
 * copied out only when the dialog is accepted, so Password() stays empty after a cancel or close.
 */
#include "ui/session/CInputPswDlg.h"

#include "ui/kit/AppIcons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

CInputPswDlg::CInputPswDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("输入密码"));
    setWindowIcon(AppIcons::Application());

    auto* prompt = new QLabel(tr("客户端被锁定，请使用登录密码解锁"), this);
    auto* label = new QLabel(tr("密码:"), this);
    m_pPasswordEdit = new QLineEdit(this);
    // Object name 1019 is the field's id, next to the OK button's 1.
    m_pPasswordEdit->setObjectName(QStringLiteral("1019"));
    m_pPasswordEdit->setEchoMode(QLineEdit::Password);
    label->setBuddy(m_pPasswordEdit);
    auto* ok = new QPushButton(tr("确定"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &CInputPswDlg::accept);

    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(label);
    passwordRow->addWidget(m_pPasswordEdit, 1);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addLayout(passwordRow);
    layout->addLayout(buttonRow);
    // Asks for focus on the field, so typing goes there once the dialog is shown.
    m_pPasswordEdit->setFocus();
}

void CInputPswDlg::accept()
{
    // Read before QDialog::accept, which hides the dialog and ends exec().
    m_strPassword = m_pPasswordEdit->text();
    QDialog::accept();
}
