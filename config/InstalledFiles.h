#pragma once

#include <string>

// The client's files that a package installs away from the executable: the headless
// build under libexec, the translations under share. A build tree keeps the headless
// build beside the executable instead. The folders are relative to the executable's,
// as the build's install folders make them, so a moved prefix still works.
class InstalledFiles
{
public:
    // From the executable's folder to the install folders, as the build was configured.
    static const char* const kToLibexec;
    static const char* const kToData;

    // The headless build: beside the executable, else in the libexec folder; empty when
    // neither holds it. programDirectory ends in "/"; empty finds nothing.
    static std::string HeadlessPath(const std::string& programDirectory,
                                    const std::string& toLibexec = kToLibexec);
    // The folder of the installed .qm files; empty when programDirectory is.
    static std::string TranslationFolder(const std::string& programDirectory,
                                         const std::string& toData = kToData);
};
