/*
 * Carries out the writes of a copy-on-write map and journals them. Each write saves the old state
 * first, through record for one key or recordWhole for the whole map, and then changes the map.
 * In-place writes to an existing entry go through valueAt, which journals, drops the stored text
 * and makes the entry this map's own. That order matters: the journal's reference to the old entry
 * is what forces a fresh copy.
 */
#include "app/library/entry_map.h"

#include <atomic>
#include <stdexcept>

#include "app/library/model.h"

namespace kelvane {

EntryMap::EntryMap(EntryMap&& other) noexcept {
  other.recordWhole();  // moving out of a journalled map is a change of it
  map_ = std::move(other.map_);
  // A moved-from std::map is valid but its content is unspecified; this makes it empty for
  // certain.
  other.map_.clear();
}

EntryMap& EntryMap::operator=(const EntryMap& other) {
  if (this == &other) return *this;
  recordWhole();
  map_ = other.map_;
  return *this;
}

EntryMap& EntryMap::operator=(EntryMap&& other) noexcept {
  if (this == &other) return *this;
  recordWhole();
  other.recordWhole();
  map_ = std::move(other.map_);
  other.map_.clear();
  return *this;
}

EntryMap::EntryMap(std::initializer_list<std::pair<const std::string, Entry>> items) {
  for (const auto& [k, e] : items) map_.insert_or_assign(k, Slot{std::make_shared<const Entry>(e), nullptr});
}

const Entry& EntryMap::at(std::string_view key) const {
  const auto it = map_.find(key);
  if (it == map_.end()) throw std::out_of_range("entry " + std::string(key));
  return *it->second.entry;
}

const Entry* EntryMap::get(std::string_view key) const {
  const auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second.entry.get();
}

std::shared_ptr<const Entry> EntryMap::shared(std::string_view key) const {
  const auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second.entry;
}

bool EntryMap::operator==(const EntryMap& other) const {
  if (map_.size() != other.map_.size()) return false;
  for (auto a = map_.begin(), b = other.map_.begin(); a != map_.end(); ++a, ++b) {
    if (a->first != b->first) return false;
    // Equal pointers settle the matter without comparing entries. Stored text and file position
    // play no part in equality.
    if (a->second.entry != b->second.entry && !(*a->second.entry == *b->second.entry)) return false;
  }
  return true;
}

void EntryMap::recordWhole() {
  // The first copy wins: a map assigned and then cleared within one change keeps the state before
  // the assignment. Keys written earlier stay in `before`, so going back takes both.
  if (journal_ != nullptr && !journal_->replaced) journal_->replaced = map_;
}

void EntryMap::record(Map::iterator it) {
  // After a whole replacement the copy kept then is enough to go back.
  if (journal_ != nullptr && !journal_->replaced) journal_->before.try_emplace(it->first, it->second);
}

Entry& EntryMap::valueAt(Map::iterator it) {
  record(it);
  Slot& slot = it->second;
  slot.text.reset();
  slot.savedAt = slot.savedLength = 0;
  // With a journal attached, the first write finds at least two owners, since the journal now
  // shares the entry, and copies it. A second write to the same key finds one owner and works in
  // place.
  if (slot.entry.use_count() == 1) {
    // The last other owner (a snapshot on another thread) is gone: see its reads finish.
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    slot.entry = std::make_shared<const Entry>(*slot.entry);
  }
  return const_cast<Entry&>(*slot.entry);  // made here, never shared: not const
}

Entry& EntryMap::at(std::string_view key) {
  const auto it = map_.find(key);
  if (it == map_.end()) throw std::out_of_range("entry " + std::string(key));
  return valueAt(it);
}

Entry& EntryMap::operator[](std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    if (journal_ != nullptr && !journal_->replaced) journal_->before.try_emplace(std::string(key), Slot{});
    it = map_.emplace_hint(it, std::string(key), Slot{std::make_shared<const Entry>(), nullptr});
    // Made just above and held by this slot alone, so it needs no copy.
    return const_cast<Entry&>(*it->second.entry);
  }
  return valueAt(it);
}

std::pair<EntryMap::iterator, bool> EntryMap::insert_or_assign(std::string key, Entry entry) {
  auto it = map_.lower_bound(key);
  const bool added = it == map_.end() || it->first != key;
  if (added) {
    // Must come before the next line, which moves the key away.
    if (journal_ != nullptr && !journal_->replaced) journal_->before.try_emplace(key, Slot{});
    it = map_.emplace_hint(it, std::move(key), Slot{});
  } else {
    record(it);
  }
  // Replaces the slot and leaves the old Entry untouched, so snapshots sharing it keep their
  // value.
  it->second = Slot{std::make_shared<const Entry>(std::move(entry)), nullptr};
  return {iterator(this, it), added};
}

std::pair<EntryMap::iterator, bool> EntryMap::emplace(std::string key, Entry entry) {
  if (auto it = map_.find(key); it != map_.end()) return {iterator(this, it), false};
  return insert_or_assign(std::move(key), std::move(entry));
}

EntryMap::size_type EntryMap::erase(std::string_view key) {
  const auto it = map_.find(key);
  if (it == map_.end()) return 0;
  record(it);
  map_.erase(it);
  return 1;
}

EntryMap::iterator EntryMap::erase(const_iterator at) {
  // A const iterator gives no write access to the slot, hence the second lookup by key. `at` must
  // not be end().
  const auto it = map_.find(at.it_->first);
  record(it);
  return {this, map_.erase(it)};
}

void EntryMap::clear() {
  recordWhole();
  map_.clear();
}

}  // namespace kelvane
