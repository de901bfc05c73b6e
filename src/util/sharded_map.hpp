#pragma once
// A concurrent hash map in shards, each with its own reader-writer lock. One shard lock at a
// time, and only for the length of a map operation: callers never wait while holding one.
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace fluxa {

template <class K, class V, class Hash = std::hash<K>, std::size_t kShards = 16>
class ShardedMap {
 public:
  std::optional<V> get(const K& k) const {
    const Shard& s = shard(k);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& k) const { return get(k).has_value(); }

  // Inserts unless the key is present; true when inserted.
  bool insert_if_absent(const K& k, V v) {
    Shard& s = shard(k);
    std::unique_lock lock(s.mu);
    return s.map.emplace(k, std::move(v)).second;
  }

  void insert_or_assign(const K& k, V v) {
    Shard& s = shard(k);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(k, std::move(v));
  }

  void remove(const K& k) {
    Shard& s = shard(k);
    std::unique_lock lock(s.mu);
    s.map.erase(k);
  }

  // Copies of every entry, gathered one shard at a time.
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      out.insert(out.end(), s.map.begin(), s.map.end());
    }
    return out;
  }

  // Removes the entries `take` says yes to, one shard at a time under its write lock; `take`
  // runs under that lock, so it must not wait.
  std::vector<std::pair<K, V>> extract_if(const std::function<bool(const K&, const V&)>& take) {
    std::vector<std::pair<K, V>> out;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (take(it->first, it->second)) {
          out.emplace_back(it->first, std::move(it->second));
          it = s.map.erase(it);
        } else {
          ++it;
        }
      }
    }
    return out;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& k) { return shards_[Hash{}(k) % kShards]; }
  const Shard& shard(const K& k) const { return shards_[Hash{}(k) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace fluxa
