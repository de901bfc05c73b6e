#pragma once
// tasks.dat: a 4-byte record count followed by fixed 535-byte task records; a record's
// position is its task id.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace fluxa::config {

enum class TaskStatus : std::uint8_t { Finished = 0, Downloading = 1, Paused = 2, Removed = 3, Failed = 4 };

std::string_view to_string(TaskStatus s);

using FileMd5 = std::array<std::uint8_t, 16>;

struct TaskMetadata {
  static constexpr std::size_t kNameWidth = 255;
  static constexpr std::size_t kSize = 8 + 16 + 1 + kNameWidth + kNameWidth;  // 535

  std::uint64_t file_size = 0;
  FileMd5 file_md5{};
  TaskStatus task_status = TaskStatus::Downloading;
  std::array<std::uint8_t, kNameWidth> file_name{};  // UTF-8, cut at 255 bytes, zero-filled
  std::array<std::uint8_t, kNameWidth> file_url{};

  static Result<TaskMetadata> from_reader(ByteReader& r);
  void write_to_writer(ByteWriter& w) const;

  bool operator==(const TaskMetadata&) const = default;
};

std::string debug_form(const TaskMetadata& m);

// Application-data folder + "fluxa" + name; creates the folder when missing.
Result<std::filesystem::path> get_app_data_file_path(std::string_view name);

Result<std::vector<TaskMetadata>> read_file_metadata();
Result<std::uint32_t> add_task(std::string_view file_name, std::string_view file_url, const FileMd5& file_md5,
                               std::uint64_t file_size, TaskStatus task_status);
Status set_file_metadata_status(std::uint32_t id, TaskStatus status);
bool file_exists(const std::filesystem::path& path);

}  // namespace fluxa::config
