/*
 * Picks qeld's store: an empty state folder is refused with a reason, any other opens SQLite
 * there.
 */
#include "server/StoreFactory.h"

#include "server/SqliteStore.h"

std::unique_ptr<Store> OpenStore(const std::string& stateDir, std::string& error)
{
    if (stateDir.empty()) {
        error = "no state folder: give --state-dir or state_dir in the config file";
        return nullptr;
    }
    return SqliteStore::Open(stateDir, error);
}
