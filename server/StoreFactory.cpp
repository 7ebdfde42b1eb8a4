#include "server/StoreFactory.h"

#include "server/MemoryStore.h"

#include <sys/stat.h>

// Temporary: the memory store until the SQLite store is wired in here.
std::unique_ptr<Store> OpenStore(const std::string& stateDir, std::string& error)
{
    struct stat info
    {
    };
    if (stat(stateDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "state folder " + stateDir + " is not a folder";
        return nullptr;
    }
    return std::make_unique<MemoryStore>();
}

bool StoreIsTemporary()
{
    return true;
}
