/*
 * Turns one text command from the single-instance socket into a one-line JSON answer. "status"
 * reads the engine's snapshot, and StatusJson lays it out with its keys in a fixed order. "login",
 * "logout" and "reload-account" run the matching handler and answer with an ok object. Any other
 * text, or a command whose handler is empty, gets an error object. Fields that only mean something
 * while online are null otherwise.
 */
#include "app/ControlRequests.h"

#include "config/ClientSettings.h"
#include "ddns/DynamicDns.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

const char* StateName(SessionState state)
{
    switch (state) {
    case SessionState::LoggingIn:
        return "logging in";
    case SessionState::Online:
        return "online";
    case SessionState::Stopped:
        break;
    }
    // Stopped, and any value outside the enum, both come out as "stopped".
    return "stopped";
}

// Whole seconds between two readings of the wrapping millisecond clock.
std::uint32_t SecondsBetween(std::uint32_t earlier, std::uint32_t later)
{
    // Unsigned subtraction wraps modulo 2^32, so a clock that rolled over still gives the right
    // span: earlier 4294966296 and later 2500 give 3500 ms, which is 3 s.
    return (later - earlier) / 1000;
}

} // namespace

ControlRequests::ControlRequests(DynamicDns& engine, ClientSettings& settings, Commands commands)
    : m_engine(engine), m_settings(settings), m_commands(std::move(commands))
{
}

std::string ControlRequests::Handle(const std::string& command)
{
    if (command == "status") {
        SessionStatus status;
        m_engine.QueryStatus(status);
        return StatusJson(status, m_settings.GetUserName());
    }
    const std::function<void()>* work = nullptr;
    if (command == "login")
        work = &m_commands.login;
    else if (command == "logout")
        work = &m_commands.logout;
    else if (command == "reload-account")
        work = &m_commands.reloadAccount;
    // A known command whose handler was left empty gets the same answer as an unknown one.
    if (!work || !*work)
        return Json{{"error", "unknown command"}}.dump();
    (*work)();
    return Json{{"ok", true}}.dump();
}

std::string ControlRequests::StatusJson(const SessionStatus& status, const std::string& storedUser)
{
    Json json;
    json["state"] = StateName(status.state);
    // The live session's name wins; the stored account is shown only while the session names none.
    json["account"] = status.userName.empty() ? storedUser : status.userName;
    const bool online = status.state == SessionState::Online;
    json["server"] = online ? Json(status.server) : Json(nullptr);
    json["egress"] = online ? Json(status.egress) : Json(nullptr);
    json["session_age_s"] =
        online ? Json(SecondsBetween(status.onlineSinceMs, status.nowMs)) : Json(nullptr);
    json["last_heartbeat_age_s"] =
        online ? Json(SecondsBetween(status.lastAnswerMs, status.nowMs)) : Json(nullptr);
    // Kept fractional: 1500 ms gives 1.5.
    json["report_span_s"] = online ? Json(status.reportSpanMs / 1000.0) : Json(nullptr);
    // The UPnP object is always present, even while offline.
    json["upnp"] = {{"mapped", status.mapping.mapped},
                    {"external_port", status.mapping.externalPort},
                    {"external_address", status.mapping.externalAddress}};
    Json domains = Json::array();
    for (const DomainInfo& domain : status.domains)
        domains.push_back({{"name", domain.name},
                           {"level", domain.level},
                           {"expiry", domain.expiry},
                           {"resolves_here", domain.resolvesHere}});
    json["domains"] = std::move(domains);
    // Server text may be GBK that is not UTF-8: replaced rather than thrown.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}
