#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace morvik {

// The main queues' unit of time.
using Duration = std::chrono::microseconds;

// The delayed work of a main queue, by due time; work due at the same time
// keeps the order in which it was added. Entries can be taken out before
// they are due, so a cancelled time-out leaves nothing behind. The node of
// the last entry taken is kept for the next one added, so work that comes
// due and is scheduled again (a pause after every printed chunk) allocates
// nothing. Not thread-safe: only its queue's thread touches it.
class TimerTable {
 public:
  struct Key {
    Duration due;
    std::uint64_t sequence;
    bool operator<(const Key& other) const {
      return std::pair(due, sequence) < std::pair(other.due, other.sequence);
    }
  };

  Key add(Duration due, std::function<void()> task) {
    const Key key{due, nextSequence_++};
    if (spare_.empty()) {
      entries_.emplace(key, std::move(task));
    } else {
      spare_.key() = key;
      spare_.mapped() = std::move(task);
      entries_.insert(std::move(spare_));
    }
    return key;
  }

  // True when the entry was still waiting.
  bool remove(const Key& key) {
    auto node = entries_.extract(key);
    if (node.empty()) return false;
    keepSpare(std::move(node));
    return true;
  }

  // Gives a waiting entry a new due time, ordered as if it had been added
  // now; returns its new key, or nothing when it no longer waits.
  std::optional<Key> move(const Key& key, Duration due) {
    auto node = entries_.extract(key);
    if (node.empty()) return std::nullopt;
    node.key() = Key{due, nextSequence_++};
    const Key moved = node.key();
    entries_.insert(std::move(node));
    return moved;
  }

  std::optional<Duration> earliestDue() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.begin()->first.due;
  }

  // Takes out the earliest entry if it is due at or before `time`.
  std::optional<std::pair<Duration, std::function<void()>>> takeDue(Duration time) {
    if (entries_.empty() || entries_.begin()->first.due > time) return std::nullopt;
    auto node = entries_.extract(entries_.begin());
    std::pair taken(node.key().due, std::move(node.mapped()));
    keepSpare(std::move(node));
    return taken;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  using Entries = std::map<Key, std::function<void()>>;

  // Keeps an emptied node for the next entry. Its task is released now, so
  // nothing it holds outlives its entry.
  void keepSpare(Entries::node_type node) {
    node.mapped() = nullptr;
    spare_ = std::move(node);
  }

  std::uint64_t nextSequence_ = 0;
  Entries entries_;
  Entries::node_type spare_;
};

}  // namespace morvik
