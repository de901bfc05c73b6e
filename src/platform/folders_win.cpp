/*
 * Windows forms of the known folders, asked of the shell and the system with fixed fallbacks.
 */
#include "platform/folders.hpp"

#include <string>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace fluxa::platform {

std::optional<std::filesystem::path> app_data_root() {
  PWSTR folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && folder != nullptr) out = std::filesystem::path(folder);
  // The caller must free the string the shell allocated, even when the call fails; CoTaskMemFree
  // accepts null.
  CoTaskMemFree(folder);
  return out;
}

std::filesystem::path temp_dir() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  // When the buffer is too small, GetTempPathW returns the size it needs, terminator included, so
  // one retry at that size is enough. On success n leaves out the terminator.
  if (n > buf.size()) {
    buf.resize(n);
    n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  // 0 means failure, and a fixed system folder is used instead.
  if (n == 0) return std::filesystem::path(L"C:\\Windows\\Temp");
  buf.resize(n);
  return std::filesystem::path(buf);
}

std::optional<std::filesystem::path> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A count equal to the buffer size means the path was cut off. The buffer then doubles (260,
    // 520, … 33280), and the lookup gives up once a buffer of 32768 or more is still too small.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::string default_save_path() { return "C:\\daduverozu\\"; }

}  // namespace fluxa::platform
