#pragma once
// Windows-only helpers of the platform layer: UTF-8 <-> UTF-16 and the system's error texts.
#include <string>
#include <string_view>

#include <windows.h>

namespace fluxa::platform::win {

// Invalid UTF-16 becomes U+FFFD.
std::string to_utf8(std::wstring_view wide);
// False when the text is not valid UTF-8.
bool to_wide(std::string_view utf8, std::wstring& out);
// "what: <system text>" for GetLastError()'s code.
std::string last_error(const char* what, DWORD code = GetLastError());

}  // namespace fluxa::platform::win
