// What a player sends in a request: the base64 URL segment and the range header.
#include <string_view>

#include "fuzz_env.hpp"
#include "http/playback.hpp"
#include "http/task_lookup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [selector, rest] = fluxa::fuzz::select(data, size);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (selector % 2 == 0) {
    (void)fluxa::http::decode_task_url(text);
  } else {
    // File size and buffer size vary with the selector so the limits are crossed both ways.
    const std::uint64_t sizes[] = {0, 1, 1000, 10000000, ~0ull};
    for (std::uint64_t file_size : sizes) {
      auto r = fluxa::http::parse_range(text, file_size, (selector >> 1) + 1);
      if (r && (r->start > r->end || r->end >= file_size)) __builtin_trap();
    }
  }
  return 0;
}
