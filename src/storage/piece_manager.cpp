/*
 * Holds one download's storage state: a BlockBook guarded by mu_, the mapped data file, the
 * BlockQueue fed by store_block, and per-piece atomic counts of blocks the writer has copied.
 * create validates the file information, builds the side and data files on the blocking pool, and
 * only then starts the loops. A piece is hashed only when piece_ready_to_check sees every block
 * copied and the book calling the piece complete. Its MD5 digest is compared with that piece's
 * 16-byte slice of part_hash.
 */
#include "storage/piece_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/file.hpp"
#include "storage/geometry.hpp"
#include "storage/piece_loops.hpp"
#include "storage/task_files.hpp"
#include "util/log.hpp"
#include "platform/md5.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace fluxa::storage {
namespace {

namespace asio = boost::asio;

auto logger() {
  static auto l = log::get("fluxa::task::p2p::piece");
  return l;
}

std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
  auto out = p;
  out += suffix;
  return out;
}

}  // namespace

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

PieceManager::PieceManager(std::filesystem::path file_path, std::shared_ptr<const query::QueryResponse> file_info,
                           asio::any_io_executor ex)
    : file_path_(std::move(file_path)),
      file_info_(std::move(file_info)),
      book_(file_info_->file_size),
      block_queue_(std::make_shared<BlockQueue>(std::move(ex))),
      written_per_piece_(std::make_unique<std::atomic<std::uint32_t>[]>(book_.piece_count())) {}

asio::awaitable<Result<std::shared_ptr<PieceManager>>> PieceManager::create(
    std::filesystem::path file_path, std::shared_ptr<const query::QueryResponse> file_info) {
  if (!file_info) co_return make_error("no file information");
  if (file_info->file_size == 0) co_return make_error("the file is empty: nothing to store or map");
  std::uint64_t pieces = calc_block_num_from_file_size(file_info->file_size);
  // Each piece needs a 16-byte digest, so 400 pieces need 6400 bytes; extra bytes are ignored.
  if (file_info->part_hash.size() < 16 * pieces)
    co_return make_error(fmt::format("part hash list too short: {} bytes for {} pieces",
                                     file_info->part_hash.size(), pieces));

  auto ex = co_await asio::this_coro::executor;
  auto pm = std::make_shared<PieceManager>(std::move(file_path), std::move(file_info), ex);
  auto build = [pm] { return pm->build_files(); };
  // build_files does blocking file I/O, so it runs on the blocking pool.
  Status built = co_await rt::run_blocking(std::move(build));
  if (!built) co_return built.error();

  // The loops start only after build_files has set map_, because the writer receives the mapping
  // when it is spawned.
  start_piece_loops(ex, pm);
  logger()->debug("块数量:{}", pm->block_count());
  co_return pm;
}

Status PieceManager::build_files() {
  std::error_code ec;
  if (file_path_.has_parent_path()) {
    // A save folder that does not exist yet is made, not a silent failure.
    std::filesystem::create_directories(file_path_.parent_path(), ec);
    if (ec) return make_error("cannot create folder " + path_to_utf8(file_path_.parent_path()) + ": " + ec.message());
  }
  {
    std::lock_guard lock(mu_);
    // Side files are loaded under the lock; a missing or unreadable one reaches the book as
    // nullopt.
    book_.load_block_states(read_file(with_suffix(file_path_, ".fbs")));
    book_.load_piece_flags(read_file(verify_path()));
  }
  // Counters start from the blocks the ".fbs" file already marks downloaded, so a resumed piece
  // can be ready without those blocks passing through the writer again.
  count_blocks_written_before();
  (void)create_file(verify_path(), book_.piece_count());

  bool exists = std::filesystem::exists(file_path_, ec);
  if (ec) {
    logger()->debug("检查文件存在时出错: {}", ec.message());
  } else if (!exists) {
    logger()->debug("文件不存在: {}", path_to_utf8(file_path_));
  } else {
    auto len = std::filesystem::file_size(file_path_, ec);
    if (ec) {
      logger()->debug("无法获取文件大小: {}", ec.message());
    } else {
      logger()->debug("文件大小: {} 字节", len);
      // A data file of another length is removed, so create_file below makes it afresh at the
      // right length.
      if (len != book_.file_size()) delete_file(file_path_);
    }
  }

  // create_file sets and reserves the full length, so the mapping covers every block offset.
  auto data = create_file(file_path_, book_.file_size());
  if (!data) {
    // A full disk is the user's to fix: say so where errors are shown.
    auto e = make_error("cannot create data file " + path_to_utf8(file_path_) + ": " + data.error().message);
    logger()->error("{}", e.message);
    return e;
  }
  auto map = platform::FileMapping::map(file_path_);
  if (!map) return make_error("cannot map data file " + path_to_utf8(file_path_) + ": " + map.error().message);
  map_ = std::move(*map);
  return {};
}

std::filesystem::path PieceManager::verify_path() const { return with_suffix(file_path_, ".verify"); }

std::uint64_t PieceManager::start_block_index() const {
  std::lock_guard lock(mu_);
  return book_.start_block_index();
}

BlockState PieceManager::get_block_state(std::uint64_t i) const {
  std::lock_guard lock(mu_);
  return book_.get_block_state(i);
}

void PieceManager::set_block_state(std::uint64_t i, BlockState s) {
  std::lock_guard lock(mu_);
  book_.set_block_state(i, s);
}

std::optional<std::vector<std::uint32_t>> PieceManager::alloc_block_indexs(std::size_t count) {
  return alloc_block_indexs_at(count, now_ms());
}

std::optional<std::vector<std::uint32_t>> PieceManager::alloc_block_indexs_at(std::size_t count, std::uint64_t now) {
  AllocEnd end = AllocEnd::None;
  std::optional<std::vector<std::uint32_t>> taken;
  {
    std::lock_guard lock(mu_);
    taken = book_.alloc_block_indexs(count, now, &end);
  }
  if (end != AllocEnd::None) logger()->debug("文件都在下载中");
  if (end == AllocEnd::Finished) logger()->debug("文件下载完成");
  return taken;
}

void PieceManager::set_start_block_index(std::uint64_t b) {
  std::lock_guard lock(mu_);
  book_.set_start_block_index(b);
}

void PieceManager::reset_block_start_pos() {
  std::lock_guard lock(mu_);
  book_.reset_block_start_pos();
}

void PieceManager::store_block(std::uint32_t i, std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    // Blocks the book does not accept are dropped here and never reach the writer.
    if (!book_.accept_block(i)) return;
    book_.reset_block_start_pos();
  }
  // The block counts as stored even when the writer is gone and its bytes are dropped.
  (void)block_queue_->push(i, data);
}

bool PieceManager::is_block_integrity_ok(std::uint64_t i) const {
  std::lock_guard lock(mu_);
  return book_.is_block_integrity_ok(i);
}

bool PieceManager::is_piece_verified(std::uint64_t k) const {
  std::lock_guard lock(mu_);
  return book_.is_piece_verified(k);
}

void PieceManager::count_blocks_written_before() {
  std::lock_guard lock(mu_);
  for (std::uint64_t k = 0; k < book_.piece_count(); ++k) {
    auto [first, end] = book_.piece_blocks(k);
    std::uint32_t n = 0;
    for (std::uint64_t i = first; i < end; ++i) n += book_.get_block_state(i) == BlockState::Downloaded ? 1 : 0;
    written_per_piece_[k].store(n, std::memory_order_relaxed);
  }
}

void PieceManager::note_block_written(std::uint64_t i) {
  std::uint64_t k = i / book_.blocks_per_piece();
  // Indexes past the last piece are ignored. The release pairs with the acquire in
  // piece_ready_to_check, so the writer's copy into the mapping is visible to the thread that then
  // hashes it.
  if (k < book_.piece_count()) written_per_piece_[k].fetch_add(1, std::memory_order_release);
}

// Callers hold mu_ and reset the book's piece together with this count.
void PieceManager::forget_blocks_written(std::uint64_t k) { written_per_piece_[k].store(0, std::memory_order_relaxed); }

bool PieceManager::piece_ready_to_check(std::uint64_t k) const {
  if (k >= book_.piece_count()) return false;
  auto [first, end] = book_.piece_blocks(k);
  // end - first is the piece's own block count, which is smaller for a short last piece; >= also
  // tolerates a block written twice.
  return written_per_piece_[k].load(std::memory_order_acquire) >= end - first && piece_blocks_all_downloaded(k);
}

bool PieceManager::piece_blocks_all_downloaded(std::uint64_t k) const {
  std::lock_guard lock(mu_);
  return book_.piece_complete(k);
}

TimeoutReport PieceManager::expire_requests(std::uint64_t now) {
  std::lock_guard lock(mu_);
  return book_.expire_requests(now);
}

std::vector<std::uint8_t> PieceManager::read_data(std::uint64_t offset, std::uint64_t len) const {
  std::uint64_t size = map_->size();
  // An offset at or past the end gives an empty vector; otherwise the length is clipped to the
  // file.
  if (offset >= size) return {};
  std::vector<std::uint8_t> out(std::min(len, size - offset));
  map_->copy_out(offset, out);
  return out;
}

bool PieceManager::piece_digest_matches(std::uint64_t k, std::span<const std::uint8_t> bytes) const {
  auto digest = md5(bytes);
  // create checked that part_hash holds 16 bytes per piece, so the slice at 16 * k stays inside
  // for any k below piece_count.
  return std::memcmp(digest.data(), file_info_->part_hash.data() + 16 * k, 16) == 0;
}

bool PieceManager::verify_file_piece_integrity_mmap(std::uint64_t k, platform::FileMapping& map) {
  if (is_integrity_ok()) {
    logger()->debug("文件已经完整");
    return true;
  }
  if (is_piece_verified(k)) {
    logger()->debug("{}片已经完整", k);
    return true;
  }
  if (file_size() == 0 || k >= piece_count()) {
    logger()->debug("片索引超出范围");
    return false;
  }
  std::uint64_t start = k * piece_size();
  if (start >= map.size()) {
    logger()->debug("片索引超出文件大小");
    return false;
  }
  // A piece still on its way is declined without being reset, so a later check can pass.
  if (!piece_ready_to_check(k)) return false;
  // Example: 1,000,000 bytes gives sixteen 64 KiB pieces, and piece 15 spans 983040 to 1000000,
  // only 16960 bytes.
  std::uint64_t end = std::min<std::uint64_t>(start + piece_size(), map.size());
  map.prefetch(start, end - start);
  if (piece_digest_matches(k, map.bytes().subspan(start, end - start))) {
    // On a match the range is flushed asynchronously and its pages released before the piece is
    // marked verified.
    map.flush_range_async(start, end - start);
    map.release(start, end - start);
    logger()->info("文件片{}的哈希值匹配", k);
    std::lock_guard lock(mu_);
    book_.mark_piece_verified(k);
    return true;
  }
  logger()->info("文件片{}的哈希值不匹配", k);
  std::lock_guard lock(mu_);
  // A mismatch resets the piece in the book and zeroes its count under the same lock, so
  // piece_ready_to_check stays false until its blocks are written again.
  book_.reset_piece(k);
  forget_blocks_written(k);
  return false;
}

asio::awaitable<bool> PieceManager::verify_file_piece_integrity(std::uint64_t k) {
  if (is_integrity_ok()) {
    logger()->debug("文件已经完整");
    co_return true;
  }
  if (is_piece_verified(k)) {
    logger()->debug("{}片已经完整", k);
    co_return true;
  }
  // A piece with a block still missing cannot match: spare the read and the hashing.
  if (k < piece_count() && !piece_ready_to_check(k)) co_return false;

  auto self = shared_from_this();
  auto read_and_check = [self, k]() -> bool {
    auto f = platform::File::open(self->file_path_, platform::File::Mode::Read);
    if (!f) {
      logger()->debug("打开文件时出错: {}", f.error().message);
      return false;
    }
    if (self->is_piece_verified(k)) {
      logger()->debug("{}片已经完整", k);
      return true;
    }
    if (k >= self->piece_count()) {
      logger()->debug("片索引超出范围");
      return false;
    }
    std::vector<std::uint8_t> buf(self->piece_size());
    // read_at may return fewer bytes for the last piece, and only those n bytes are hashed.
    auto n = (*f)->read_at(k * self->piece_size(), buf);
    if (!n) {
      logger()->debug("读取文件数据时出错: {}", n.error().message);
      return false;
    }
    // Unlike the mapping paths, a mismatch here leaves the book and the counts unchanged.
    if (!self->piece_digest_matches(k, std::span(buf).first(*n))) {
      logger()->error("文件片{}的哈希值不匹配", k);
      return false;
    }
    logger()->debug("文件片{}的哈希值匹配", k);
    std::lock_guard lock(self->mu_);
    self->book_.mark_piece_verified(k);
    return true;
  };
  co_return co_await rt::run_blocking(std::move(read_and_check));
}

bool PieceManager::verify_file_integrity_mmap() {
  auto map = map_;
  bool all_ok = true;
  for (std::uint64_t k = 0; k < piece_count(); ++k) {
    if (is_piece_verified(k)) continue;
    std::uint64_t start = k * piece_size();
    // No later piece starts inside the mapping, so the scan stops.
    if (start >= map->size()) break;
    if (!piece_ready_to_check(k)) {  // still on its way to the mapping: check again later
      all_ok = false;
      continue;
    }
    std::uint64_t end = std::min<std::uint64_t>(start + piece_size(), map->size());
    map->prefetch(start, end - start);
    if (piece_digest_matches(k, map->bytes().subspan(start, end - start))) {
      logger()->debug("块{}的哈希值匹配", k);
      map->release(start, end - start);
      std::lock_guard lock(mu_);
      book_.mark_piece_verified(k);
      book_.complete_piece(k);
    } else {
      all_ok = false;
      logger()->debug("块{}的哈希值不匹配", k);
      std::lock_guard lock(mu_);
      book_.reset_piece(k);
      forget_blocks_written(k);
    }
  }
  // Any unready or mismatched piece clears the finished flag, so writer_deadline does nothing
  // until the book reports finished again.
  if (!all_ok) {
    logger()->debug("文件完整性校验失败");
    book_.set_finished(false);
    return false;
  }
  logger()->debug("文件完整性校验通过");
  (void)map->flush();
  logger()->debug("文件写入完成");
  // Once every piece has matched, the integrity flag is set and the ".verify" file removed.
  book_.set_integrity_ok();
  delete_file(verify_path());
  return true;
}

}  // namespace fluxa::storage
