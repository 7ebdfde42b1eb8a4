#pragma once

#include "app/ClientFront.h"

#include <memory>

class ControlWindow;
class DesktopNotifier;
class SessionBridge;

// The client's front with a display: Qt Widgets, the skin, the tray and its dialogs.
class GuiFront : public ClientFront
{
public:
    GuiFront();
    ~GuiFront() override;

    std::unique_ptr<Executor> CreateExecutor(int& argc, char** argv) override;
    void LoadSkin() override;
    std::unique_ptr<ControlCore>
    CreateControlWindow(DynamicDns& engine, ClientSettings& settings, Executor& executor,
                        std::function<void()> loginWithStoredSettings) override;
    void OpenLoginDialog() override;
    void EndModalLoops() override;
    void Shutdown() override;

private:
    // The window CreateControlWindow made; it lives as long as the client is up.
    ControlWindow* m_window = nullptr;
    // The dialogs' view of the engine; it outlives every dialog they open.
    std::unique_ptr<SessionBridge> m_bridge;
    // Outlives the window that hands it the notices.
    std::unique_ptr<DesktopNotifier> m_notifier;
};
