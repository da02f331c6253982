// The entries of a library (entry key -> Entry, in key order) as shared, immutable values:
// copying the map copies pointers, and the first write to an entry through a non-const
// accessor gives this map its own copy (copy on write), so a snapshot never sees a change.
// While a journal is attached (a store change), every key reached for writing is recorded
// with its value before, so the store knows what a change touched without comparing.
// Each slot also carries the entry's text in library.json (or where it lies in the saved
// file), set by the store and dropped by any write. Not safe for concurrent use; copies may
// be used on other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane {

struct Entry;

class EntryMap {
 public:
  struct Slot {
    std::shared_ptr<const Entry> entry;
    // The entry's text in library.json ("    \"key\": {...}"): in memory, after the ",\n"
    // that comes before it there, or else where it lies in the file the store last saved.
    std::shared_ptr<const std::string> text;
    std::uint64_t savedAt = 0;
    std::uint64_t savedLength = 0;  // 0: not in that file
    [[nodiscard]] bool hasText() const { return text || savedLength > 0; }
  };
  using Map = std::map<std::string, Slot, std::less<>>;

  // What a change did: the slots of the keys it wrote, as they were before its first write
  // (an empty slot for a key it added), and the whole map when it replaced or cleared it.
  struct Journal {
    Map before;
    std::optional<Map> replaced;
  };

  // A key and its entry, as the iterators give them (`it->first`, `it->second`, and
  // structured bindings: `for (const auto& [k, e] : entries)`).
  template <class E>
  struct Item {
    const std::string& first;
    E& second;
  };

  template <bool Mutable>
  class Iterator {
   public:
    using MapIt = std::conditional_t<Mutable, Map::iterator, Map::const_iterator>;
    using Owner = std::conditional_t<Mutable, EntryMap, const EntryMap>;
    using EntryType = std::conditional_t<Mutable, Entry, const Entry>;
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Item<EntryType>;
    using difference_type = std::ptrdiff_t;
    using reference = const Item<EntryType>;
    using pointer = void;
    struct Arrow {
      const Item<EntryType> item;
      const Item<EntryType>* operator->() const { return &item; }
    };

    Iterator() = default;
    Iterator(Owner* owner, MapIt it) : owner_(owner), it_(it) {}
    // A mutable iterator converts to a const one.
    template <bool M = Mutable, class = std::enable_if_t<!M>>
    Iterator(const Iterator<true>& other) : owner_(other.owner_), it_(other.it_) {}

    // Through a mutable iterator this counts as a write of the entry.
    reference operator*() const { return {it_->first, owner_->valueAt(it_)}; }
    Arrow operator->() const { return Arrow{**this}; }
    Iterator& operator++() { ++it_; return *this; }
    Iterator operator++(int) { Iterator old = *this; ++it_; return old; }
    Iterator& operator--() { --it_; return *this; }
    Iterator operator--(int) { Iterator old = *this; --it_; return old; }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.it_ == b.it_; }

    [[nodiscard]] MapIt base() const { return it_; }

   private:
    friend class EntryMap;
    template <bool>
    friend class Iterator;
    Owner* owner_ = nullptr;
    MapIt it_{};
  };
  using iterator = Iterator<true>;
  using const_iterator = Iterator<false>;
  using key_type = std::string;
  using mapped_type = Entry;
  using size_type = std::size_t;

  EntryMap() = default;
  ~EntryMap() = default;
  EntryMap(const EntryMap& other) : map_(other.map_) {}
  EntryMap(EntryMap&& other) noexcept;
  EntryMap& operator=(const EntryMap& other);
  EntryMap& operator=(EntryMap&& other) noexcept;
  EntryMap(std::initializer_list<std::pair<const std::string, Entry>> items);

  // Reading.
  [[nodiscard]] const_iterator begin() const { return {this, map_.begin()}; }
  [[nodiscard]] const_iterator end() const { return {this, map_.end()}; }
  [[nodiscard]] const_iterator cbegin() const { return begin(); }
  [[nodiscard]] const_iterator cend() const { return end(); }
  [[nodiscard]] const_iterator find(std::string_view key) const { return {this, map_.find(key)}; }
  [[nodiscard]] const Entry& at(std::string_view key) const;
  // The entry under `key`, or null; never a write.
  [[nodiscard]] const Entry* get(std::string_view key) const;
  [[nodiscard]] std::shared_ptr<const Entry> shared(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const { return map_.find(key) != map_.end(); }
  [[nodiscard]] size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  [[nodiscard]] size_type size() const { return map_.size(); }
  [[nodiscard]] bool empty() const { return map_.empty(); }
  [[nodiscard]] const Map& slots() const { return map_; }
  bool operator==(const EntryMap& other) const;

  // Writing. Iterators and `find` of a non-const map are writes only when dereferenced.
  [[nodiscard]] iterator begin() { return {this, map_.begin()}; }
  [[nodiscard]] iterator end() { return {this, map_.end()}; }
  [[nodiscard]] iterator find(std::string_view key) { return {this, map_.find(key)}; }
  Entry& at(std::string_view key);
  Entry& operator[](std::string_view key);
  std::pair<iterator, bool> insert_or_assign(std::string key, Entry entry);
  std::pair<iterator, bool> emplace(std::string key, Entry entry);
  size_type erase(std::string_view key);
  iterator erase(const_iterator at);
  iterator erase(iterator at) { return erase(const_iterator(at)); }
  void clear();
  void swap(EntryMap& other) noexcept { map_.swap(other.map_); }  // journals stay

  // The store's side: attach a journal for one change, and reach the slots themselves.
  void attach(Journal* journal) { journal_ = journal; }
  [[nodiscard]] Map& slotsForStore() { return map_; }

 private:
  template <bool>
  friend class Iterator;
  const Entry& valueAt(Map::const_iterator it) const { return *it->second.entry; }
  Entry& valueAt(Map::iterator it);
  void recordWhole();
  void record(Map::iterator it);

  Map map_;
  Journal* journal_ = nullptr;  // not copied or moved with the contents
};

}  // namespace kelvane
