#include "app/CQelClientApp.h"

int main(int argc, char** argv)
{
    CQelClientApp app(argc, argv);
    return app.Run();
}
