#include "app/CQelClientApp.h"

// The client without windows, started by qelclient when there is no display or in
// service mode; it links no Qt library at all.
int main(int argc, char** argv)
{
    CQelClientApp app(argc, argv);
    return app.Run();
}
