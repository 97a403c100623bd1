// A request arriving in small reads: re-parsing the whole buffer after every
// read (cost grows with the square of the request) against the assembler,
// which looks at each new byte once. Both sides run the same parser.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "control/LocalHttpParser.h"
#include "control/LocalHttpRequestAssembler.h"

namespace {

using namespace kestova;

// The bytes in a large body (second argument 0) or in a large header block
// (1), the harder case for a parser that looks for the blank line again and
// again.
std::string request(const benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    if (state.range(1) == 1) {
        return "GET /status HTTP/1.1\r\nOrigin: https://localhost:8080\r\nX-Padding: " + std::string(bytes, 'p') +
               "\r\n\r\n";
    }
    return "POST /pair/complete HTTP/1.1\r\nOrigin: https://localhost:8080\r\nContent-Length: " +
           std::to_string(bytes) + "\r\n\r\n" + std::string(bytes, 'a');
}

// What a peer that trickles its request delivers per read.
constexpr std::size_t kReadBytes = 16;

void ReparseEveryRead(benchmark::State& state) {
    const auto text = request(state);
    for (auto _ : state) {
        Bytes buffer;
        LocalHttpParseResult result = LocalHttpIncomplete{};
        for (std::size_t offset = 0; offset < text.size(); offset += kReadBytes) {
            const auto piece = text.substr(offset, kReadBytes);
            buffer.insert(buffer.end(), piece.begin(), piece.end());
            result = parseLocalHttpRequest(buffer);
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Assembler(benchmark::State& state) {
    const auto text = request(state);
    for (auto _ : state) {
        LocalHttpRequestAssembler assembler;
        LocalHttpParseResult result = LocalHttpIncomplete{};
        for (std::size_t offset = 0; offset < text.size(); offset += kReadBytes) {
            const auto piece = text.substr(offset, kReadBytes);
            result = assembler.append({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(ReparseEveryRead)
    ->ArgsProduct({{1024, 16 * 1024, 64 * 1024 - 200}, {0, 1}})
    ->ArgNames({"bytes", "inHeader"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Assembler)
    ->ArgsProduct({{1024, 16 * 1024, 64 * 1024 - 200}, {0, 1}})
    ->ArgNames({"bytes", "inHeader"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
