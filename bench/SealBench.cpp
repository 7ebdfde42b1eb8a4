// Sealing and opening a typical login request's inner list, beside raw nettle DES-ECB over
// the same padded bytes: the ratio is what padding, key handling and the alphabet cost.
#include "config/KeyValueMap.h"
#include "ddns/DataSeal.h"
#include "ddns/DdnsCodec.h"

#include <benchmark/benchmark.h>
#include <nettle/des.h>

namespace {

// Builds a login request with two domains, a mapped port and address, and serialises its inner
// list through DdnsCodec, so all three benchmarks start from the same bytes.
std::string TypicalInner()
{
    LoginRequest request;
    request.userName = "alice.ddns";
    request.password = "s3cret!";
    request.clientKey = "a1B2c3D4e5F6g7H8";
    request.domains = {{"alpha.example.net", ""}, {"beta.example.net", ""}};
    request.mapPort = 8080;
    request.mapAddr = "198.51.100.23";
    return DdnsCodec::LoginRequestInner(request).Serialize("\x01", "=");
}

void BM_Seal(benchmark::State& state)
{
    const std::string inner = TypicalInner();
    for (auto _ : state)
        benchmark::DoNotOptimize(EncryptData(inner));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * inner.size()));
}
BENCHMARK(BM_Seal);

void BM_Open(benchmark::State& state)
{
    const std::string inner = TypicalInner();
    // Sealed once before the loop, so only DecryptData is timed; the bytes processed are counted
    // on the inner size so the rate lines up with BM_Seal.
    const std::string sealed = EncryptData(inner);
    for (auto _ : state)
        benchmark::DoNotOptimize(DecryptData(sealed));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * inner.size()));
}
BENCHMARK(BM_Open);

void BM_NettleDesEcb(benchmark::State& state)
{
    std::string blocks = TypicalInner();
    // DES works on 8-byte blocks, so the length is rounded up with zero bytes, for example 83
    // bytes become (83 + 7) / 8 * 8 = 88.
    blocks.resize((blocks.size() + 7) / 8 * 8, '\0');
    const DesKey key = ReverseKeyBits(kDataKey);
    des_ctx ctx{};
    // The key schedule is built once outside the loop, so only block encryption is measured.
    des_set_key(&ctx, key.data());
    auto* bytes = reinterpret_cast<uint8_t*>(blocks.data());
    for (auto _ : state) {
        // Encrypts in place, so each pass works on the previous pass's output; ClobberMemory keeps
        // the compiler from dropping the writes.
        des_encrypt(&ctx, blocks.size(), bytes, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks.size()));
}
BENCHMARK(BM_NettleDesEcb);

} // namespace

BENCHMARK_MAIN();
