#include "app/SessionNotices.h"

#include "platform/Clock.h"

namespace {

SessionNotices::Notice Make(SessionNotices::Kind kind, std::string detail = {},
                            std::string previous = {})
{
    SessionNotices::Notice notice;
    notice.kind = kind;
    notice.detail = std::move(detail);
    notice.previous = std::move(previous);
    return notice;
}

} // namespace

std::vector<SessionNotices::Notice> SessionNotices::LoginRefused(const std::string& serverText)
{
    std::vector<Notice> out;
    m_bTroubled = true;
    Offer(Make(Kind::Refused, serverText), out);
    return out;
}

std::vector<SessionNotices::Notice> SessionNotices::LoginSucceeded(const std::string& egress,
                                                                   const std::string& version)
{
    std::vector<Notice> out;
    if (m_bTroubled) {
        m_bTroubled = false;
        Offer(Make(Kind::Recovered), out);
    }
    if (!egress.empty()) {
        if (!m_strEgress.empty() && egress != m_strEgress)
            Offer(Make(Kind::EgressChanged, egress, m_strEgress), out);
        m_strEgress = egress;
    }
    // Every login repeats the offer; the desktop hears of a version once a run.
    if (!version.empty() && version != m_strAnnouncedVersion) {
        m_strAnnouncedVersion = version;
        Offer(Make(Kind::UpdateOffered, version), out);
    }
    return out;
}

std::vector<SessionNotices::Notice> SessionNotices::SessionLost()
{
    std::vector<Notice> out;
    m_bTroubled = true;
    Offer(Make(Kind::SessionLost), out);
    return out;
}

bool SessionNotices::Expired(const Slot& slot, std::uint32_t now) const
{
    return now - slot.openedAt >= kCoalesceMs;
}

void SessionNotices::Release(Slot& slot, std::uint32_t now, std::vector<Notice>& out)
{
    if (slot.held) {
        slot.held->replaces = true;
        out.push_back(*slot.held);
        slot.held.reset();
        slot.openedAt = now;
    } else {
        slot.windowOpen = false;
    }
    slot.folded = 0;
}

void SessionNotices::Offer(Notice notice, std::vector<Notice>& out)
{
    const std::uint32_t now = m_clock.NowMs();
    // The state a session notice reports is over once the opposite one comes.
    if (notice.kind == Kind::Recovered)
        SlotOf(Kind::SessionLost).held.reset();
    if (notice.kind == Kind::SessionLost)
        SlotOf(Kind::Recovered).held.reset();

    Slot& slot = SlotOf(notice.kind);
    if (slot.windowOpen && Expired(slot, now) && slot.held) {
        // The window closed before anyone collected it: this report takes the held one's
        // place and shows now.
        notice.count += slot.folded;
        notice.replaces = true;
        slot.held.reset();
        slot.folded = 0;
        slot.openedAt = now;
        out.push_back(std::move(notice));
        return;
    }
    if (slot.windowOpen && !Expired(slot, now)) {
        slot.folded += notice.count;
        notice.count = slot.folded;
        slot.held = std::move(notice);
        return;
    }
    slot.folded = 0;
    slot.windowOpen = true;
    slot.openedAt = now;
    out.push_back(std::move(notice));
}

std::vector<SessionNotices::Notice> SessionNotices::TakeDue()
{
    std::vector<Notice> out;
    const std::uint32_t now = m_clock.NowMs();
    for (Slot& slot : m_slots)
        if (slot.windowOpen && Expired(slot, now))
            Release(slot, now, out);
    return out;
}

std::optional<std::uint32_t> SessionNotices::NextDueInMs() const
{
    const std::uint32_t now = m_clock.NowMs();
    std::optional<std::uint32_t> next;
    for (const Slot& slot : m_slots) {
        if (!slot.windowOpen || !slot.held)
            continue;
        const std::uint32_t age = now - slot.openedAt;
        const std::uint32_t left = age >= kCoalesceMs ? 0 : kCoalesceMs - age;
        if (!next || left < *next)
            next = left;
    }
    return next;
}
