#pragma once

#include <string>

// One of the account's domains as a login reply lists it.
struct DomainInfo
{
    std::string name;
    int level = 0; // 0 is a free domain; other levels expire
    std::string alsoOn;
    std::string expiry; // year-month-day, may be empty
    bool resolvesHere = false;

    bool operator==(const DomainInfo&) const = default;
};
