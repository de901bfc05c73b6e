#include "storage/task_files.hpp"

#include "util/log.hpp"
#include "util/utf8.hpp"

namespace fluxa::storage {
namespace {

auto logger() {
  static auto l = log::get("fluxa::task::p2p::piece");
  return l;
}

}  // namespace

Result<std::unique_ptr<platform::File>> create_file(const std::filesystem::path& path, std::uint64_t size) {
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec);
  auto f = platform::File::open(path, platform::File::Mode::ReadWriteCreate);
  if (!f) return f.error();
  auto current = (*f)->size();
  if (!current) return current.error();
  if (*current != size) {
    if (auto st = (*f)->set_size(size); !st) return st.error();
  }
  // Also for a file made before: a write into a mapped hole on a full disk would kill the process.
  if (auto st = (*f)->reserve(size); !st) {
    // Nothing half-made stays behind: a new file goes, an old one keeps its length.
    f->reset();
    if (!existed) delete_file(path);
    else if (auto again = platform::File::open(path, platform::File::Mode::ReadWrite)) (void)(*again)->set_size(*current);
    return st.error();
  }
  return std::move(*f);
}

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    logger()->debug("File not found: {}", path_to_utf8(path));
    return std::nullopt;
  }
  auto f = platform::File::open(path, platform::File::Mode::Read);
  if (!f) return std::nullopt;
  auto size = (*f)->size();
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> bytes(*size);
  if (!(*f)->read_exact_at(0, bytes)) return std::nullopt;
  logger()->debug("Read {} bytes from file.", bytes.size());
  return bytes;
}

Status write_file(const std::filesystem::path& path, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  auto f = platform::File::open(path, platform::File::Mode::ReadWriteCreate);
  if (!f) return f.error();
  // Handed to the system; a process kill loses nothing, and a per-piece fsync buys little.
  return (*f)->write_at(offset, bytes);
}

void delete_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace fluxa::storage
