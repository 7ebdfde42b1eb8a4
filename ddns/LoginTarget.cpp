/*
 * Builds everything one login needs from the settings: the request with account, client key and,
 * for the stored account, the stored domains, then the four servers and both ports.
 */
#include "ddns/LoginTarget.h"

#include "config/ClientSettings.h"

namespace {

LoginTarget Build(ClientSettings& settings, const std::string& userName,
                  const std::string& password, bool storedAccount)
{
    LoginTarget target;
    LoginRequest& request = target.request;
    request.userName = userName;
    request.password = password;
    request.os = "WinNT";
    request.buildNo = "300";
    // The key goes with any account: the server tells whether it still fits.
    request.clientKey = settings.GetClientKey();
    // The stored domains belong to the stored account only.
    if (storedAccount || request.userName == settings.GetUserName())
        request.domains = StoredDomains(settings);
    target.server1 = settings.GetServer1();
    target.server2 = settings.GetServer2();
    target.defaultServer1 = settings.GetDefaultServer1();
    target.defaultServer2 = settings.GetDefaultServer2();
    target.mainPort = settings.GetMainPort();
    target.assPort = settings.GetAssPort();
    return target;
}

} // namespace

LoginTarget LoginTarget::FromSettings(ClientSettings& settings)
{
    const std::string userName = settings.GetUserName();
    const std::string password = settings.GetPassword();
    return Build(settings, userName, password, true);
}

LoginTarget LoginTarget::FromSettings(ClientSettings& settings, const std::string& userName,
                                      const std::string& password)
{
    return Build(settings, userName, password, false);
}
