/*
 * Holds one process-wide skin state and applies the style sheet from the resources to the whole
 * application. Controls, dialogs and windows get their look by setting the dynamic properties the
 * sheet selects on and then being repolished, because Qt re-reads property selectors only when a
 * widget is polished. LoadSkin needs the QApplication to exist already. Shutdown clears the sheet
 * only if LoadSkin succeeded.
 */
#include "ui/kit/SkinEngine.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QStyle>
#include <QWidget>

SkinEngine& SkinEngine::Instance()
{
    static SkinEngine engine;
    return engine;
}

bool SkinEngine::Init(const QString& applicationName)
{
    m_applicationName = applicationName;
    return true;
}

bool SkinEngine::LoadSkin()
{
    // Null when the running core application is not a QApplication, or when none exists yet;
    // nothing is loaded then and the call returns false.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    QFile sheet(QStringLiteral(":/skin/qelclient.qss"));
    if (!app || !sheet.open(QIODevice::ReadOnly))
        return false;
    app->setStyleSheet(QString::fromUtf8(sheet.readAll()));
    m_loaded = true;
    return true;
}

void SkinEngine::Shutdown()
{
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()); app && m_loaded)
        app->setStyleSheet(QString());
    m_loaded = false;
}

void SkinEngine::SetDefaultDialogSkin(const QString& section)
{
    // Longer names are cut to kMaxSectionLength characters, so a 60-character name keeps its first
    // 50.
    m_defaultSection = section.left(kMaxSectionLength);
}

void SkinEngine::Repolish(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

void SkinEngine::SkinDialog(QWidget* dialog)
{
    dialog->setProperty("skinSection", m_defaultSection);
    Repolish(dialog);
}

void SkinEngine::SkinControl(QWidget* control, const QString& objectName, const QString& section)
{
    if (!control)
        return;
    control->setProperty("skinObject", objectName);
    control->setProperty("skinSection", section);
    Repolish(control);
}

void SkinEngine::SkinWindow(QWidget* window, int value)
{
    if (!window)
        return;
    window->setProperty("skinWindow", value);
    Repolish(window);
}

// Blocks in the menu's own event loop until it closes. An action whose data is not an integer also
// yields 0.
int SkinEngine::PopupMenu(QMenu* menu, const QPoint& pos, QWidget*)
{
    const QAction* chosen = menu->exec(pos);
    return chosen ? chosen->data().toInt() : 0;
}
