#pragma once

#include <functional>
#include <memory>

class ClientSettings;
class ControlCore;
class DynamicDns;
class Executor;

// What the client does only with a display: the widget application, the skin, the tray
// and the dialogs. The headless client runs without one and loads no GUI library.
class ClientFront
{
public:
    virtual ~ClientFront() = default;

    // The widget application and the loop that runs on it.
    virtual std::unique_ptr<Executor> CreateExecutor(int& argc, char** argv) = 0;
    virtual void LoadSkin() = 0;
    // The tray's hub with every dialog it opens.
    virtual std::unique_ptr<ControlCore>
    CreateControlWindow(DynamicDns& engine, ClientSettings& settings, Executor& executor,
                        std::function<void()> loginWithStoredSettings) = 0;
    // The login dialog at start-up, when nothing logs in by itself.
    virtual void OpenLoginDialog() = 0;
    // Ends the loops of running modal dialogs, so that a quit reaches the teardown.
    virtual void EndModalLoops() = 0;
    virtual void Shutdown() = 0;
};
