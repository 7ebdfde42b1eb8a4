#pragma once

#include "upnp/UpnpMapping.h"

// What the session states ask of the router: map the port, and tell whether the mapping
// still holds. Called on the engine thread, which it may block.
class PortMapper
{
public:
    virtual ~PortMapper() = default;

    // Fills the record; true on success and when there is nothing to map.
    virtual bool CreateMapping(UpnpMapping& mapping) = 0;
    // True while the router still holds the record's mapping.
    virtual bool CheckMapping(const UpnpMapping& mapping) = 0;
};
