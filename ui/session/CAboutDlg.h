/*
 * Declares the about dialog, which reports DialogId::About as its template id.
 */
#pragma once

#include "ui/kit/CCommonDlg.h"

class CAboutDlg : public CCommonDlg
{
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    int GetTemplateId() const override { return DialogId::About; }
};
