#pragma once

#include <QString>

class QMenu;
class QPoint;
class QWidget;

// The client's look: one Qt style sheet from the resources that selects on two dynamic
// properties, "skinSection" (a dialog's look: "Dialog", "DialogLogin") and "skinObject"
// (a control's role: "ButtonUrl", "BtnCheck", ...).
class SkinEngine
{
public:
    static constexpr int kMaxSectionLength = 50;

    static SkinEngine& Instance();

    bool Init(const QString& applicationName);
    // Applies the style sheet from the resources to the whole application.
    bool LoadSkin();
    void Shutdown();

    // The section a dialog takes when it is set up; the login dialog asks for its own.
    void SetDefaultDialogSkin(const QString& section);
    QString DefaultDialogSkin() const { return m_defaultSection; }

    void SkinControl(QWidget* control, const QString& objectName, const QString& section);
    void SkinWindow(QWidget* window, int value);
    void SkinDialog(QWidget* dialog);

    // Shows the menu at pos for owner and returns the chosen command id (0 for none).
    int PopupMenu(QMenu* menu, const QPoint& pos, QWidget* owner);

private:
    static void Repolish(QWidget* widget);

    QString m_applicationName;
    QString m_defaultSection = QStringLiteral("Dialog");
    bool m_loaded = false;
};
