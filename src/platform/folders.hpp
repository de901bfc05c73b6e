#pragma once
// Known folders of the operating system.
#include <filesystem>
#include <optional>

namespace fluxa::platform {

// The user's roaming application-data folder; nothing when the system has none.
std::optional<std::filesystem::path> app_data_root();
// The user's temporary folder.
std::filesystem::path temp_dir();
// The full path of the running executable; nothing when it cannot be determined.
std::optional<std::filesystem::path> executable_path();
// Where new downloads go until the player sets another folder.
std::string default_save_path();

}  // namespace fluxa::platform
