#pragma once
// GBK text conversion (the source-query protocol writes URLs in GBK).
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace fluxa::platform {

// Fails when the text has a character GBK cannot represent (or is not UTF-8).
Result<std::string> utf8_to_gbk(std::string_view utf8);
Result<std::string> gbk_to_utf8(std::string_view gbk);

}  // namespace fluxa::platform
