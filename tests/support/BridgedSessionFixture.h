#pragma once

#include "app/SessionBridge.h"
#include "tests/support/SessionFixture.h"

namespace test {

// The session fixture with the bridge that carries the engine's reports to the dialogs;
// create it on the GUI thread. The bridge goes before the engine stops, as the
// application's does.
class BridgedSessionFixture : public SessionFixture
{
public:
    SessionBridge bridge{engine};
};

} // namespace test
