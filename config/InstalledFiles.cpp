/*
 * Finds the headless build and the translation folder from the executable's folder and the
 * relative install folders fixed when the build was configured.
 */
#include "config/InstalledFiles.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kHeadless = "qelclient-headless";

bool IsExecutableFile(const std::string& path)
{
    struct stat st
    {
    };
    // A directory with its execute bit set does not count; only a regular file that access reports
    // as executable does.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The folder below the executable's; an empty relative path is that folder itself.
std::string Below(const std::string& programDirectory, const std::string& relative)
{
    return relative.empty() ? programDirectory : programDirectory + relative + "/";
}

} // namespace

const char* const InstalledFiles::kToLibexec = QEL_TO_LIBEXEC;
const char* const InstalledFiles::kToData = QEL_TO_DATA;

std::string InstalledFiles::HeadlessPath(const std::string& programDirectory,
                                         const std::string& toLibexec)
{
    if (programDirectory.empty())
        return {};
    // The copy beside the executable is tried first, so a build tree's own headless build wins
    // over an installed one.
    for (const std::string& candidate :
         {programDirectory + kHeadless,
          Below(programDirectory, toLibexec) + "qelclient/" + kHeadless})
        if (IsExecutableFile(candidate))
            return candidate;
    return {};
}

std::string InstalledFiles::TranslationFolder(const std::string& programDirectory,
                                              const std::string& toData)
{
    if (programDirectory.empty())
        return {};
    // Example: "/usr/bin/" with toData "../share" gives
    // "/usr/bin/../share/qelclient/translations"; whether it exists is not checked.
    return Below(programDirectory, toData) + "qelclient/translations";
}
