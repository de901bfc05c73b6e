/*
 * Keeps the task list in one flat file in the application data folder. The file holds a 4-byte
 * little-endian record count, then fixed 535-byte records, and each record's position is its task
 * id. Every public function that touches the file takes the process-wide mutex, opens the file
 * anew and reads the count before it touches any record. add_task appends a record, or returns the
 * id of an identical one; set_file_metadata_status rewrites one record in place;
 * read_file_metadata returns all records in id order.
 */
#include "config/task_store.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "util/debug_form.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace fluxa::config {
namespace {

constexpr std::string_view kTasksFile = "tasks.dat";
// Width of the little-endian record count at offset 0; record_offset places records right after
// it.
constexpr std::uint64_t kCountSize = 4;

// The logger is created on the first call and the same handle is returned to every later caller.
auto logger() {
  static auto l = log::get("fluxa::task::p2p::task_file_reader");
  return l;
}

// Serialises the store's read-modify-write sequences within the process.
std::mutex g_store_mutex;

// Records follow the count with no gaps, so id 2 starts at 4 + 2 * 535 = 1074.
std::uint64_t record_offset(std::uint64_t id) { return kCountSize + id * TaskMetadata::kSize; }

// Only the first 4 bytes are read; any error from read_exact_at is returned as it is, so a file
// too short for a count is not read as zero here.
Result<std::uint32_t> read_count(const platform::File& f) {
  std::array<std::uint8_t, 4> buf{};
  if (auto st = f.read_exact_at(0, buf); !st) return st.error();
  ByteReader r(buf);
  return *r.le<std::uint32_t>();
}

Result<TaskMetadata> read_record(const platform::File& f, std::uint64_t id) {
  std::array<std::uint8_t, TaskMetadata::kSize> buf{};
  // Records are read one at a time at their offsets, so the file is never loaded whole.
  if (auto st = f.read_exact_at(record_offset(id), buf); !st) return st.error();
  ByteReader r(buf);
  return TaskMetadata::from_reader(r);
}

// The writer is sized to one record, and write_to_writer fills exactly 8 + 16 + 1 + 255 + 255 =
// 535 bytes.
Bytes encode(const TaskMetadata& m) {
  ByteWriter w(TaskMetadata::kSize);
  m.write_to_writer(w);
  return w.take();
}

// Takes no lock of its own: its only caller, add_task, already holds g_store_mutex. Any failure,
// including a file that does not exist yet, reads as "no duplicate", so the caller appends.
std::optional<std::uint32_t> find_duplicate(const TaskMetadata& wanted) {
  auto path = get_app_data_file_path(kTasksFile);
  if (!path) return std::nullopt;
  auto f = platform::File::open(*path, platform::File::Mode::Read);
  if (!f) return std::nullopt;
  auto count = read_count(**f);
  if (!count) return std::nullopt;
  for (std::uint32_t id = 0; id < *count; ++id) {
    auto rec = read_record(**f, id);
    if (!rec) return std::nullopt;
    // Status is not compared, so a record with the same file content matches whatever state it is
    // in.
    if (rec->file_md5 == wanted.file_md5 && rec->file_size == wanted.file_size &&
        rec->file_name == wanted.file_name && rec->file_url == wanted.file_url)
      return id;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(TaskStatus s) {
  switch (s) {
    case TaskStatus::Finished: return "Finished";
    case TaskStatus::Downloading: return "Downloading";
    case TaskStatus::Paused: return "Paused";
    case TaskStatus::Removed: return "Removed";
    case TaskStatus::Failed: return "Failed";
  }
  // Reached only for a value outside the five enumerators, which from_reader never produces.
  return "Invalid";
}

// Fields are read in the order write_to_writer writes them: size, hash, status, name, url.
Result<TaskMetadata> TaskMetadata::from_reader(ByteReader& r) {
  TaskMetadata m;
  auto size = r.le<std::uint64_t>();
  if (!size || !r.bytes(m.file_md5)) return make_error("failed to fill whole buffer");
  auto status = r.u8();
  if (!status) return make_error("failed to fill whole buffer");
  // A status byte above Failed (4) is refused rather than cast into the enum.
  if (*status > static_cast<std::uint8_t>(TaskStatus::Failed)) return make_error("Invalid TaskStatus");
  if (!r.bytes(m.file_name) || !r.bytes(m.file_url)) return make_error("failed to fill whole buffer");
  m.file_size = *size;
  m.task_status = static_cast<TaskStatus>(*status);
  return m;
}

void TaskMetadata::write_to_writer(ByteWriter& w) const {
  w.le(file_size).bytes(file_md5).u8(static_cast<std::uint8_t>(task_status)).bytes(file_name).bytes(file_url);
}

std::string debug_form(const TaskMetadata& m) {
  return fmt::format("TaskMetadata {{ file_size: {}, file_md5: {}, task_status: {}, file_name: {}, file_url: {} }}",
                     m.file_size, byte_list(m.file_md5), to_string(m.task_status), byte_list(m.file_name),
                     byte_list(m.file_url));
}

// create_directories does nothing for a folder that already exists, so the path is checked on
// every call at little cost.
Result<std::filesystem::path> get_app_data_file_path(std::string_view name) {
  auto root = platform::app_data_root();
  if (!root) {
    logger()->error("Could not find app data directory");
    return make_error("Could not find app data directory");
  }
  auto dir = *root / "fluxa";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    logger()->error("create dir error: {} {}", debug_quoted(path_to_utf8(dir)), ec.message());
    return make_error(ec.message());
  }
  auto path = dir / name;
  logger()->debug("App data file path: {}", debug_quoted(path_to_utf8(path)));
  return path;
}

Result<std::vector<TaskMetadata>> read_file_metadata() {
  std::lock_guard lock(g_store_mutex);
  auto path = get_app_data_file_path(kTasksFile);
  if (!path) return path.error();
  auto f = platform::File::open(*path, platform::File::Mode::Read);
  if (!f) return f.error();
  auto count = read_count(**f);
  if (!count) return count.error();
  std::vector<TaskMetadata> out;
  // The reservation is capped at 65536 records, so a corrupt count cannot reserve a huge block
  // before the reads fail.
  out.reserve(std::min<std::uint32_t>(*count, 1u << 16));
  for (std::uint32_t id = 0; id < *count; ++id) {
    auto rec = read_record(**f, id);
    // A record that cannot be read fails the whole call; no partial list is returned.
    if (!rec) return rec.error();
    out.push_back(*rec);
  }
  return out;
}

Result<std::uint32_t> add_task(std::string_view file_name, std::string_view file_url, const FileMd5& file_md5,
                               std::uint64_t file_size, TaskStatus task_status) {
  std::lock_guard lock(g_store_mutex);
  TaskMetadata rec;
  rec.file_size = file_size;
  rec.file_md5 = file_md5;
  rec.task_status = task_status;
  // Name and url longer than 255 bytes are cut; shorter ones leave the zero-filled tail of the
  // array as it was.
  std::copy_n(file_name.begin(), std::min(file_name.size(), rec.file_name.size()), rec.file_name.begin());
  std::copy_n(file_url.begin(), std::min(file_url.size(), rec.file_url.size()), rec.file_url.begin());

  // A Removed task never matches an existing record, so it always gets a new id.
  if (task_status != TaskStatus::Removed) {
    if (auto id = find_duplicate(rec)) {
      logger()->debug("The metadata already exists.id:{}", *id);
      return *id;
    }
  }

  auto path = get_app_data_file_path(kTasksFile);
  if (!path) {
    logger()->error("Error: {}", path.error().message);
    return path.error();
  }
  auto f = platform::File::open(*path, platform::File::Mode::ReadWriteCreate);
  if (!f) return f.error();
  auto stored = read_count(**f);
  // A new, empty file has no readable count and starts at 0. Example: with a count of 3, the
  // record goes to offset 1609, the count becomes 4, and the returned id is 3.
  std::uint32_t count = stored ? *stored : 0;

  // Record first, count second: an interruption at any point leaves a file that reads back
  // whole (a record beyond the count is ignored and overwritten by the next append).
  if (auto st = (*f)->write_at(record_offset(count), encode(rec)); !st) return st.error();
  ByteWriter w(4);
  w.le(count + 1);
  if (auto st = (*f)->write_at(0, w.data()); !st) return st.error();
  (void)(*f)->sync();
  return count;
}

// The record is first read through a read-only handle that closes at the end of the block. The
// file is then reopened for writing and the count is checked again before the whole record is
// written back with only its status changed.
Status set_file_metadata_status(std::uint32_t id, TaskStatus status) {
  std::lock_guard lock(g_store_mutex);
  auto path = get_app_data_file_path(kTasksFile);
  if (!path) return path.error();
  const std::uint64_t offset = record_offset(id);
  TaskMetadata rec;
  {
    auto f = platform::File::open(*path, platform::File::Mode::Read);
    if (!f) return f.error();
    auto count = read_count(**f);
    if (!count) return count.error();
    // An id at or past the count is refused, even if bytes exist at its offset.
    if (id >= *count) return make_error("Index out of range");
    logger()->debug("read idx:{} offset:{}", id, offset);
    logger()->debug("1");
    logger()->debug("size of TaskMetadata:{}", TaskMetadata::kSize);
    auto read = read_record(**f, id);
    if (!read) {
      logger()->debug("4");
      logger()->debug("{}", read.error().message);
      return read.error();
    }
    logger()->debug("3");
    rec = *read;
  }
  rec.task_status = status;

  auto f = platform::File::open(*path, platform::File::Mode::ReadWrite);
  if (!f) return f.error();
  auto count = read_count(**f);
  if (!count) return count.error();
  if (id >= *count) return make_error("Index out of range");
  logger()->debug("idx:{} status:{} offset:{}", id, to_string(status), offset);
  if (auto st = (*f)->write_at(offset, encode(rec)); !st) return st.error();
  (void)(*f)->sync();
  return {};
}

// An error from the filesystem query, such as a permission failure, is reported as "does not
// exist".
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  return !ec && exists;
}

}  // namespace fluxa::config
