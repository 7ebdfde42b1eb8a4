#include "ui/kit/DialogRegistry.h"

#include "ui/kit/CCommonDlg.h"

DialogRegistry& DialogRegistry::Instance()
{
    static DialogRegistry registry;
    return registry;
}

bool DialogRegistry::IsOpen(int templateId) const
{
    for (const CCommonDlg* dialog : m_dialogs)
        if (dialog->GetTemplateId() == templateId)
            return true;
    return false;
}

void DialogRegistry::BringToFront(int templateId)
{
    for (CCommonDlg* dialog : m_dialogs) {
        if (dialog->GetTemplateId() == templateId) {
            dialog->raise();
            dialog->activateWindow();
        }
    }
}

void DialogRegistry::Add(CCommonDlg* dialog)
{
    if (!IsOpen(dialog->GetTemplateId()))
        m_dialogs.append(dialog);
}

void DialogRegistry::Remove(CCommonDlg* dialog)
{
    m_dialogs.removeOne(dialog);
}

void DialogRegistry::HideAll()
{
    for (CCommonDlg* dialog : m_dialogs)
        dialog->hide();
}

void DialogRegistry::ShowAll()
{
    for (CCommonDlg* dialog : m_dialogs)
        dialog->show();
}
