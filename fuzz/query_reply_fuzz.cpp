// A query server's reply: the frame check and unscrambling, then the result record with its
// maps. Selector 0 frames the input first, so the fuzzer reaches the record decoding.
#include "fuzz_env.hpp"
#include "query/codec.hpp"
#include "query/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [selector, rest] = fluxa::fuzz::select(data, size);
  fluxa::Bytes bytes(rest.begin(), rest.end());
  if (selector % 2 == 0) bytes = fluxa::query::frame_body(std::move(bytes));
  (void)fluxa::query::deserialize_reply(bytes);
  return 0;
}
