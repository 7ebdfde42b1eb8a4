#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Replaces the file at path with data so that a crash, a kill or a full disk leaves
// either the old file or the new one, never a mix: the bytes go to the temporary file
// "<path>.tmp" beside it, are synced, and that file is renamed over the old one. A kill
// leaves at most that one temporary file, which the next replacement reuses.
// beforeRename lets tests stop the process at the one moment that matters.
bool ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                           const std::function<void()>& beforeRename = {});
