// Received datagrams and sealed texts come from anyone on the network: neither the
// parser nor the opener may read or write outside a buffer, whatever the bytes.
#include "ddns/DataSeal.h"
#include "ddns/DdnsCodec.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto message = DdnsCodec().ParseServerMessage(bytes.data(), bytes.size());
    if (auto* reply = dynamic_cast<LoginReply*>(message.get()))
        (void)reply->domains.size();
    (void)DecryptData(bytes);
    return 0;
}
