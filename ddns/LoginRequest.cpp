/*
 * Copies the stored domain names, clamping the stored count to 0..2048 so a negative count gives
 * none.
 */
#include "ddns/LoginRequest.h"

#include "config/ClientSettings.h"

#include <algorithm>

std::vector<LoginRequest::Domain> StoredDomains(ClientSettings& settings)
{
    constexpr int kMaxDomains = 2048;
    const int count = std::clamp(settings.GetDomainCount(), 0, kMaxDomains);
    std::vector<LoginRequest::Domain> domains;
    for (int i = 0; i < count; ++i)
        domains.push_back({settings.GetDomain(i), ""});
    return domains;
}
