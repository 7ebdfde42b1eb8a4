#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;

// Asks for the login password to unlock the client. A plain dialog on purpose: locking hides
// the registered dialogs, and this one must stay on screen.
class CInputPswDlg : public QDialog
{
    Q_OBJECT

public:
    explicit CInputPswDlg(QWidget* parent = nullptr);

    QString Password() const { return m_strPassword; }

public Q_SLOTS:
    void accept() override;

private:
    QLineEdit* m_pPasswordEdit = nullptr;
    QString m_strPassword;
};
