#include "app/CQelClientApp.h"
#include "app/GuiFront.h"
#include "config/InstalledFiles.h"
#include "config/ProgramDirectory.h"

#include <unistd.h>

int main(int argc, char** argv)
{
    // Without a display, and as a service, the build without GUI libraries runs instead:
    // it keeps the session in a fraction of the memory. It is beside this one in a build
    // tree and under libexec when installed. Should it be missing, this one runs headless
    // itself.
    if (!CQelClientApp::WantsWindows(argc, argv)) {
        const std::string headless = InstalledFiles::HeadlessPath(GetProgramDirectory());
        if (!headless.empty())
            execv(headless.c_str(), argv);
    }
    CQelClientApp app(argc, argv, std::make_unique<GuiFront>());
    return app.Run();
}
