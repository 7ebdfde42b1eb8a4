/*
 * Chooses where the monitor captures: in this process through PcapSource when its effective set
 * holds CAP_NET_RAW, else through the helper found beside the executable or in libexec.
 */
#include "tools/LiveCapture.h"

#include "tools/HelperPacketSource.h"
#include "tools/PcapSource.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

bool ProcessMayCapture()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    // A failed capget counts as no capability, so the helper is used.
    if (syscall(SYS_capget, &header, sets) != 0)
        return false;
    return (sets[CAP_TO_INDEX(CAP_NET_RAW)].effective & CAP_TO_MASK(CAP_NET_RAW)) != 0;
}

std::unique_ptr<PacketSource> OpenLiveCapture(const LocalInterface& where, std::string& error)
{
    if (ProcessMayCapture())
        return PcapSource::Open(where, error);
    return HelperPacketSource::Open(where, HelperPacketSource::FindHelper(), error);
}
