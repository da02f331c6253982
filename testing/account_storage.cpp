/*
 * Keeps each kind of record in an in-memory container and hands out copies, so a change to a
 * returned record takes effect only once it is put back. Single-record lookups return nullopt for
 * an unknown key, and puts replace the whole stored record. Exchange rows are held twice per
 * account and channel, by key and by revision, and `putRow` keeps the two in step for `rowsAfter`
 * and `lastRevision`. Expiry and revision conflicts are not checked here; that is left to the
 * caller.
 */
#include "testing/account_storage.h"

#include <algorithm>

namespace kelvane::testing {
namespace {

// The string-keyed maps compare with std::less<>, so a string_view key is looked up without
// building a std::string.
template <class Map>
auto find(const Map& map, const auto& key) -> std::optional<typename Map::mapped_type> {
  if (const auto it = map.find(key); it != map.end()) return it->second;
  return std::nullopt;
}

// Values come out in key order, not in order of creation, so a caller after the newest record must
// compare the records' own times.
template <class Map>
auto values(const Map& map) {
  std::vector<typename Map::mapped_type> out;
  for (const auto& [key, value] : map) out.push_back(value);
  return out;
}

}  // namespace

std::int64_t MemoryAccountStorage::next(std::string_view counter) {
  auto it = counters_.find(counter);
  // A new counter starts at 0 and is incremented before it is returned, so the first call yields 1
  // and the second 2.
  if (it == counters_.end()) it = counters_.emplace(std::string(counter), 0).first;
  return ++it->second;
}

std::optional<AccountRecord> MemoryAccountStorage::account(std::int64_t identity) const {
  return find(accounts_, identity);
}
void MemoryAccountStorage::putAccount(const AccountRecord& account) {
  accounts_[account.identity] = account;
}

std::optional<DeviceRecord> MemoryAccountStorage::device(std::string_view token) const {
  return find(devices_, token);
}
std::vector<DeviceRecord> MemoryAccountStorage::devices(std::int64_t identity) const {
  std::vector<DeviceRecord> out;
  // Devices are keyed by token, so finding those of one account takes a scan of them all.
  for (const auto& [token, d] : devices_) {
    if (d.identity == identity) out.push_back(d);
  }
  return out;
}
void MemoryAccountStorage::putDevice(const DeviceRecord& device) {
  devices_[device.token] = device;
}
void MemoryAccountStorage::removeDevice(std::string_view token) {
  // An unknown token is ignored. Erasing goes through the iterator because the lookup key is a
  // string_view.
  if (const auto it = devices_.find(token); it != devices_.end()) devices_.erase(it);
}

std::optional<PairingRecord> MemoryAccountStorage::pairing(std::string_view code) const {
  return find(pairings_, code);
}
std::vector<PairingRecord> MemoryAccountStorage::pairings() const { return values(pairings_); }
void MemoryAccountStorage::putPairing(const PairingRecord& pairing) {
  pairings_[pairing.code] = pairing;
}
void MemoryAccountStorage::removePairing(std::string_view code) {
  if (const auto it = pairings_.find(code); it != pairings_.end()) pairings_.erase(it);
}

std::optional<RowRecord> MemoryAccountStorage::row(std::int64_t identity, Channel channel,
                                                   std::string_view key) const {
  const auto rows = rows_.find({identity, channel});
  if (rows == rows_.end()) return std::nullopt;
  return find(rows->second.byKey, key);
}

std::vector<RowRecord> MemoryAccountStorage::rowsAfter(std::int64_t identity, Channel channel,
                                                       std::int64_t after,
                                                       std::size_t limit) const {
  std::vector<RowRecord> out;
  const auto rows = rows_.find({identity, channel});
  if (rows == rows_.end()) return out;
  // upper_bound skips `after` itself: with revisions 2, 5 and 7, `after` 2 and `limit` 1 give only
  // 5. The unchecked lookup in `byKey` relies on every indexed key having a row.
  for (auto it = rows->second.keyByRevision.upper_bound(after);
       it != rows->second.keyByRevision.end() && out.size() < limit; ++it)
    out.push_back(rows->second.byKey.find(it->second)->second);
  return out;
}

std::int64_t MemoryAccountStorage::lastRevision(std::int64_t identity, Channel channel) const {
  const auto rows = rows_.find({identity, channel});
  if (rows == rows_.end() || rows->second.keyByRevision.empty()) return 0;
  return rows->second.keyByRevision.rbegin()->first;
}

void MemoryAccountStorage::putRow(std::int64_t identity, Channel channel, const RowRecord& row) {
  Rows& rows = rows_[{identity, channel}];
  // The old revision must leave the index before the row is overwritten, as it is read from that
  // row. With "a" at 1 and "b" at 2, putting "a" at 3 leaves 2 and 3; a leftover 1 would make
  // `rowsAfter` return "a" twice. Revisions must be unique within the channel, since the index
  // holds one key for each.
  if (const auto old = rows.byKey.find(row.key); old != rows.byKey.end())
    rows.keyByRevision.erase(old->second.revision);
  rows.byKey[row.key] = row;
  rows.keyByRevision[row.revision] = row.key;
}

std::optional<LibraryCopy> MemoryAccountStorage::library(std::int64_t identity) const {
  return find(libraries_, identity);
}
void MemoryAccountStorage::putLibrary(std::int64_t identity, const LibraryCopy& copy) {
  libraries_[identity] = copy;
}

std::optional<RecoveryRecord> MemoryAccountStorage::recovery(std::string_view id) const {
  return find(recoveries_, id);
}
std::vector<RecoveryRecord> MemoryAccountStorage::recoveries() const { return values(recoveries_); }
void MemoryAccountStorage::putRecovery(const RecoveryRecord& recovery) {
  recoveries_[recovery.id] = recovery;
}
void MemoryAccountStorage::removeRecovery(std::string_view id) {
  if (const auto it = recoveries_.find(id); it != recoveries_.end()) recoveries_.erase(it);
}

std::vector<RoomRecord> MemoryAccountStorage::rooms() const { return rooms_; }
void MemoryAccountStorage::putRoom(const RoomRecord& room) {
  // A known id is replaced in place, so rooms keep the order in which they were first added.
  const auto it = std::ranges::find(rooms_, room.id, &RoomRecord::id);
  if (it != rooms_.end())
    *it = room;
  else
    rooms_.push_back(room);
}
std::vector<MessageRecord> MemoryAccountStorage::messages(std::string_view room) const {
  return find(messages_, room).value_or(std::vector<MessageRecord>{});
}
void MemoryAccountStorage::putMessages(std::string_view room,
                                       const std::vector<MessageRecord>& messages) {
  // Replaces the room's whole list and keeps the order given, so the caller must pass every
  // message, oldest first.
  messages_.insert_or_assign(std::string(room), messages);
}

}  // namespace kelvane::testing
