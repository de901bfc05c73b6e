/*
 * Converts between UTF-8 and UTF-16 with the Win32 conversion calls and formats system error codes
 * as UTF-8 text.
 */
#include "platform/win_text.hpp"

namespace fluxa::platform::win {

// The first call only measures the output and the second fills it. A failed measurement gives an
// empty string.
std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// MB_ERR_INVALID_CHARS makes invalid input fail the measuring call, so it returns false with out
// already cleared.
bool to_wide(std::string_view utf8, std::wstring& out) {
  out.clear();
  if (utf8.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return true;
}

// FormatMessageW allocates the text, which is freed with LocalFree. Trailing CR, LF and periods
// are cut, so "Access is denied.\r\n" becomes "what: Access is denied". An unknown code becomes
// "error <code>".
std::string last_error(const char* what, DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? to_utf8({text, n}) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return std::string(what) + ": " + message;
}

}  // namespace fluxa::platform::win
