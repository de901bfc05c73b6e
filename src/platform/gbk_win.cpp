/*
 * Converts through UTF-16 with the Windows code-page functions, using code page kGbk for GBK.
 */
#include "platform/gbk.hpp"

#include "platform/win_text.hpp"

namespace fluxa::platform {
namespace {

constexpr UINT kGbk = 936;

}  // namespace

Result<std::string> utf8_to_gbk(std::string_view utf8) {
  std::wstring wide;
  if (!win::to_wide(utf8, wide)) return make_error("text not representable");
  // Empty text is returned at once, because a zero length makes the conversion calls fail.
  if (wide.empty()) return std::string();
  BOOL used_default = FALSE;
  const int len = static_cast<int>(wide.size());
  // The first call only measures. WC_NO_BEST_FIT_CHARS together with used_default turns any
  // character GBK lacks into a failure instead of a look-alike or a default character.
  int n = WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, wide.data(), len, nullptr, 0, nullptr, &used_default);
  if (n <= 0 || used_default) return make_error("text not representable");
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, wide.data(), len, out.data(), n, nullptr, &used_default);
  if (used_default) return make_error("text not representable");
  return out;
}

Result<std::string> gbk_to_utf8(std::string_view gbk) {
  if (gbk.empty()) return std::string();
  const int len = static_cast<int>(gbk.size());
  // MB_ERR_INVALID_CHARS makes a malformed GBK sequence fail instead of becoming a replacement
  // character; the first call measures and the second fills.
  int n = MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, gbk.data(), len, nullptr, 0);
  if (n <= 0) return make_error("text not representable");
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, gbk.data(), len, wide.data(), n);
  return win::to_utf8(wide);
}

}  // namespace fluxa::platform
