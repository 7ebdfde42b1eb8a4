#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Clock;

// Which session reports deserve a desktop notification, and how repeats are folded.
//
// Each kind has a one-minute window that opens when a notice of that kind is shown.
// Reports of the same kind inside the window show nothing at once: the latest is held
// and counted. When the window closes, the held one shows in place of the earlier notice
// (count = reports it stands for) and opens the next window. So a kind shows at most once
// a minute, and the last word always arrives. A lost session and a recovered one cancel
// each other's held notice, so a flapping session ends on its true state; the count
// still tells how often it happened.
class SessionNotices
{
public:
    static constexpr std::uint32_t kCoalesceMs = 60000;

    enum class Kind
    {
        Recovered,
        EgressChanged,
        Refused,
        SessionLost,
        UpdateOffered,
    };
    static constexpr int kKinds = 5;

    struct Notice
    {
        Kind kind = Kind::Recovered;
        // The server's text, the new egress address or the offered version.
        std::string detail;
        // The egress address before the change.
        std::string previous;
        // How many reports this notice stands for.
        int count = 1;
        // Takes the place of the earlier notice of its kind.
        bool replaces = false;
    };

    explicit SessionNotices(const Clock& clock) : m_clock(clock) {}

    std::vector<Notice> LoginRefused(const std::string& serverText);
    std::vector<Notice> LoginSucceeded(const std::string& egress, const std::string& version);
    // A session that ended by itself and is logging in again.
    std::vector<Notice> SessionLost();
    // The held notices whose window has closed.
    std::vector<Notice> TakeDue();
    // Milliseconds until TakeDue has something, or nothing when no notice is held.
    std::optional<std::uint32_t> NextDueInMs() const;

private:
    struct Slot
    {
        bool windowOpen = false;
        std::uint32_t openedAt = 0;
        std::optional<Notice> held;
        // Reports held in this window, including those a later opposite one cancelled.
        int folded = 0;
    };

    void Offer(Notice notice, std::vector<Notice>& out);
    void Release(Slot& slot, std::uint32_t now, std::vector<Notice>& out);
    Slot& SlotOf(Kind kind) { return m_slots[static_cast<int>(kind)]; }
    bool Expired(const Slot& slot, std::uint32_t now) const;

    const Clock& m_clock;
    std::array<Slot, kKinds> m_slots;
    // A refusal or a lost session since the last successful login.
    bool m_bTroubled = false;
    std::string m_strEgress;
    std::string m_strAnnouncedVersion;
};
