// What comes back when the engine asks about a file: the query server's reply (the frame check
// and unscrambling, then the result record with its maps; selector 0 frames the input first, so
// the fuzzer reaches the record decoding) and, on the way there, the DNS server's answer
// (selector 2 and 3; the input's first two bytes are taken as the query id so it can match).
#include "fuzz_env.hpp"
#include "platform/dns_message.hpp"
#include "query/codec.hpp"
#include "query/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [selector, rest] = fluxa::fuzz::select(data, size);
  if (selector % 4 >= 2) {
    const std::uint16_t id = rest.size() >= 2 ? static_cast<std::uint16_t>(rest[0] << 8 | rest[1]) : 0;
    const std::uint16_t type = selector % 2 == 0 ? fluxa::platform::dns::kTypeA : fluxa::platform::dns::kTypeAaaa;
    (void)fluxa::platform::dns::parse_reply(rest, id, "query.fluxa.test", type);
    return 0;
  }
  fluxa::Bytes bytes(rest.begin(), rest.end());
  if (selector % 2 == 0) bytes = fluxa::query::frame_body(std::move(bytes));
  (void)fluxa::query::deserialize_reply(bytes);
  return 0;
}
