/*
 * Checks, queues and merges the preferences that an account shares between devices. A local edit
 * goes through `updatePreferencePatch`, which sets the value and either queues it in the
 * preference journal or marks it as a local override. `preparePreferences` seals the queued values
 * for the exchange, and `receivePreferences` checks the rows that come back and merges them. Both
 * directions set values through `putValue`, so one set of rules covers local and received input.
 * Journal and settings live together in the library's `State` and change in the same store
 * operation.
 */
#include "app/sync/preferences_sync.h"

#include <algorithm>
#include <set>
#include <span>

#include "app/account/sealed_record.h"
#include "app/base/json_text.h"

namespace kelvane {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 31> kLanguages = {
    "ar", "bg",    "bn", "cs", "da", "de", "el", "en",      "es",    "et", "fi",
    "fr", "ga",    "hi", "hr", "hu", "id", "it", "lt",      "lv",    "mt", "nl",
    "pl", "pt-PT", "ro", "sk", "sl", "sv", "ur", "zh-Hans", "system"};

constexpr std::array<std::string_view, 3> kThemes = {"system", "dark", "light"};
constexpr std::array<std::string_view, 2> kOrders = {"oldest", "newest"};

// Settings that take one string of a fixed set, and those that take a bool.
struct Choice {
  std::string_view name;
  std::string Preferences::*field;
  // The span does not own its values; it points to the constant arrays above, which live as long
  // as the program.
  std::span<const std::string_view> allowed;
};
const Choice kChoices[] = {
    {"language", &Preferences::language, kLanguages},
    {"theme", &Preferences::theme, kThemes},
    {"order", &Preferences::order, kOrders},
    {"downloadOrder", &Preferences::downloadOrder, kOrders},
};
struct Flag {
  std::string_view name;
  bool Preferences::*field;
};
constexpr Flag kFlags[] = {
    {"autoDownload", &Preferences::autoDownload},
    {"onboarded", &Preferences::onboarded},
    {"localScope", &Preferences::localScope},
};

// Two ASCII capitals and nothing more: "PT" passes, "pt" and "PRT" do not. The code is not looked
// up in a list of countries.
bool countryCode(const json& raw) {
  if (!raw.is_string()) return false;
  const auto& s = raw.get_ref<const std::string&>();
  return s.size() == 2 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A received row, checked: the preference's name, its revision and the account value.
struct Received {
  std::string name;
  std::int64_t revision = 0;
  json value;
};

// Opens one row and proves its value usable before any preference is touched. The label includes
// the identity and the key, matching the one `preparePreferences` seals with.
Result<Received> checkRow(std::int64_t identity, std::string_view libraryKey, const ProgressRow& row) {
  if (!accountField(row.key) || row.revision <= 0) return invalid(kPreferencesRemoteInvalid);
  auto plain = unseal(libraryKey, row.ciphertext, preferencesLabel(identity, row.key));
  if (!plain) return std::unexpected(plain.error());
  Received out{.name = row.key, .revision = row.revision, .value = nullptr};
  try {
    const json j = json::parse(*plain);
    if (jsonNestingDepth(*plain) > kMaxJSONDepth || !j.is_object()) return invalid(kPreferencesRemoteInvalid);
    const auto it = j.find("value");
    if (it == j.end() || it->is_null()) return invalid(kPreferencesRemoteInvalid);
    out.value = *it;
  } catch (const std::exception&) {
    return invalid(kPreferencesRemoteInvalid);
  }
  // The value is tried on a throwaway object, so a bad one is refused here and not halfway through
  // a merge.
  Preferences scratch;
  if (auto st = putValue(scratch, out.name, out.value, true); !st) return std::unexpected(st.error());
  return out;
}

// The reception's change of the journal and the preferences; `changed` when a preference's
// account value is now different.
Status applyReceived(PrefJournal& journal, Preferences& prefs, const std::vector<Received>& rows,
                     const std::vector<ProgressRow>& accepted, const std::map<std::string, std::int64_t>& sent,
                     bool& changed) {
  changed = false;
  for (const ProgressRow& row : accepted) {
    const auto was = sent.find(row.key);
    if (was == sent.end()) continue;
    // A newer local change made during the call stays pending.
    if (const auto it = journal.pending.find(row.key); it != journal.pending.end() && it->second == was->second) {
      journal.pending.erase(it);
    }
  }
  for (const Received& row : rows) {
    // The revision is noted even when the value is not taken, so that a pending change is next
    // sent with the current revision as its base.
    journal.seen[row.name] = row.revision;
    if (journal.pending.contains(row.name) || overridden(prefs, row.name)) continue;
    const json before = accountValue(row.name, prefs);
    if (auto st = putValue(prefs, row.name, row.value, true); !st) return st;
    changed = changed || accountValue(row.name, prefs) != before;
  }
  return {};
}

}  // namespace

bool accountField(std::string_view name) {
  return std::find(accountFields.begin(), accountFields.end(), name) != accountFields.end();
}

// Accepts older names, current labels and ids alike. Unknown names are left out without an error,
// and the set makes the result sorted and free of duplicates.
std::vector<std::string> namesToIDs(const std::vector<std::string>& names) {
  std::set<std::string> ids;
  for (const std::string& name : names) {
    const auto legacy = std::find_if(legacyInterests.begin(), legacyInterests.end(),
                                     [&](const auto& row) { return row.first == name; });
    if (legacy != legacyInterests.end()) {
      ids.emplace(legacy->second);
      continue;
    }
    for (const auto& [id, label] : interestLabels) {
      if (label == name || id == name) ids.emplace(id);
    }
  }
  return {ids.begin(), ids.end()};
}

// Strict where `namesToIDs` is lenient: one unknown or repeated id refuses the whole list. The
// labels come back sorted, so the order of the ids does not matter.
Result<std::vector<std::string>> idsToNames(const std::vector<std::string>& ids) {
  if (ids.size() > interestLabels.size()) return invalid("interesses inválidos");
  std::set<std::string_view> taken;
  std::vector<std::string> labels;
  for (const std::string& id : ids) {
    const auto row = std::find_if(interestLabels.begin(), interestLabels.end(),
                                  [&](const auto& r) { return r.first == id; });
    if (row == interestLabels.end() || !taken.insert(row->first).second)
      return invalid("interesses inválidos");
    labels.emplace_back(row->second);
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

// Gives the value in the form the account stores, so interests become ids. A name it does not know
// gives null, which `checkRow` refuses in a received row.
json accountValue(std::string_view name, const Preferences& prefs) {
  if (name == "language") return prefs.language;
  if (name == "theme") return prefs.theme;
  if (name == "order") return prefs.order;
  if (name == "downloadOrder") return prefs.downloadOrder;
  if (name == "autoDownload") return prefs.autoDownload;
  if (name == "speed") return prefs.speed;
  if (name == "interests") return namesToIDs(prefs.interests);
  return nullptr;
}

// Sets one preference, or returns an error and leaves `prefs` as it was. `fromAccount` matters
// just for interests, which arrive as ids from the account and as names from this desktop.
Status putValue(Preferences& prefs, std::string_view name, const json& raw, bool fromAccount) {
  const auto refused = [&] { return invalid("definição inválida: " + std::string(name)); };
  for (const Choice& choice : kChoices) {
    if (choice.name != name) continue;
    if (!raw.is_string()) return refused();
    const auto& value = raw.get_ref<const std::string&>();
    if (std::find(choice.allowed.begin(), choice.allowed.end(), value) == choice.allowed.end())
      return refused();
    prefs.*choice.field = value;
    return {};
  }
  for (const Flag& flag : kFlags) {
    if (flag.name != name) continue;
    // Only the literals: the strings "true" and "false" are refused.
    if (!raw.is_boolean()) return refused();
    prefs.*flag.field = raw.get<bool>();
    return {};
  }
  if (name == "speed") {
    if (!raw.is_number()) return refused();
    const double speed = raw.get<double>();
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The limits 0.5 and 3.0 themselves are accepted.
    if (!(speed >= 0.5 && speed <= 3.0)) return refused();
    prefs.speed = speed;
    return {};
  }
  if (name == "country") {
    if (!countryCode(raw)) return refused();
    prefs.country = raw.get<std::string>();
    return {};
  }
  if (name == "interests") {
    if (!raw.is_array() || raw.size() > interestLabels.size()) return refused();
    std::vector<std::string> names;
    for (const json& item : raw) {
      if (!item.is_string()) return refused();
      names.push_back(item.get<std::string>());
    }
    // Local names pass through `namesToIDs` first, so a label given twice becomes one id and is
    // accepted. Ids from the account go in as they are, and there a repeat is an error.
    auto labels = idsToNames(fromAccount ? names : namesToIDs(names));
    if (!labels) return std::unexpected(labels.error());
    prefs.interests = std::move(*labels);
    return {};
  }
  return refused();
}

bool overridden(const Preferences& prefs, std::string_view name) {
  return std::find(prefs.localOverrides.begin(), prefs.localOverrides.end(), name) !=
         prefs.localOverrides.end();
}

void removeOverride(Preferences& prefs, std::string_view name) {
  std::erase(prefs.localOverrides, name);
}

// Binds the journal to an identity; an identity of 0 or less, or the one already bound, changes
// nothing. Changes queued while no identity was bound are kept for the first account. `seen` is
// cleared in either case, because its revisions belong to one account.
void initPreferenceJournal(State& state, std::int64_t identity) {
  PrefJournal& journal = state.preferenceSync;
  if (identity <= 0 || identity == journal.identity) return;
  if (journal.identity != 0) {
    // Changes queued for another account are not sent to this one.
    journal.pending.clear();
    journal.sequence = 0;
  }
  journal.identity = identity;
  journal.seen.clear();
}

// An error can come after earlier values were already set, so the caller must keep `state` just on
// success.
Status updatePreferencePatch(State& state, const json& patch, std::int64_t identity) {
  if (!patch.is_object()) return invalid("definições inválidas");
  initPreferenceJournal(state, identity);
  Preferences& prefs = state.settings;
  PrefJournal& journal = state.preferenceSync;
  json rest = patch;
  // Local scope first, so that the other changes of the same request follow it.
  if (auto it = rest.find("localScope"); it != rest.end()) {
    if (auto st = putValue(prefs, "localScope", *it, false); !st) return st;
    rest.erase(it);
  }
  if (auto it = rest.find("resetOverrides"); it != rest.end()) {
    // Just the literal true is an action. As it runs after `localScope`, a request with both set
    // to true ends with local scope off and no overrides.
    if (!(it->is_boolean() && it->get<bool>())) return invalid("ação inválida");
    prefs.localOverrides.clear();
    prefs.localScope = false;
    rest.erase(it);
  }
  for (const auto& [name, value] : rest.items()) {
    if (auto st = putValue(prefs, name, value, false); !st) return st;
    if (!accountField(name)) continue;
    ++journal.sequence;
    // Under local scope the value stays on this desktop: the name becomes an override and any
    // queued change of it is withdrawn. Otherwise the override is lifted and the new sequence
    // number replaces an older pending one.
    if (prefs.localScope) {
      if (!overridden(prefs, name)) prefs.localOverrides.push_back(name);
      journal.pending.erase(name);
    } else {
      removeOverride(prefs, name);
      journal.pending[name] = journal.sequence;
    }
  }
  // A fixed order makes equal sets of overrides compare equal, whatever order they were added in.
  std::sort(prefs.localOverrides.begin(), prefs.localOverrides.end());
  return {};
}

// Builds the outgoing changes from one view of the library. If the journal belongs to another
// identity it is bound first, and the caller's `view` is replaced so that later steps see the
// binding.
Result<PreferencesOut> preparePreferences(Store& store, std::shared_ptr<const State>& view, std::int64_t identity,
                                          std::string_view libraryKey) {
  if (view->preferenceSync.identity != identity) {
    const Status bound = store.mutate([&](State& state) -> Status {
      initPreferenceJournal(state, identity);
      return {};
    });
    if (!bound) return std::unexpected(bound.error());
    view = store.view();
  }
  const State& snapshot = *view;
  const PrefJournal& journal = snapshot.preferenceSync;
  PreferencesOut out;
  for (std::string_view field : accountFields) {
    const std::string name(field);
    const auto pending = journal.pending.find(name);
    if (pending == journal.pending.end() || overridden(snapshot.settings, name)) continue;
    const json row = {{"value", accountValue(name, snapshot.settings)}};
    auto sealed = seal(libraryKey, encodeJSON(row), preferencesLabel(identity, name));
    // One value that cannot be sealed fails the whole channel; `exchange` then sends an empty list
    // and the pending changes wait.
    if (!sealed) return std::unexpected(sealed.error());
    const auto seen = journal.seen.find(name);
    // Base 0 stands for a preference whose revision has not been seen since the journal was bound.
    out.changes.push_back(ProgressChange{
        .key = name, .base = seen == journal.seen.end() ? 0 : seen->second, .ciphertext = std::move(*sealed)});
    out.sent[name] = pending->second;
  }
  return out;
}

Result<PreferencesIn> receivePreferences(Store& store, std::int64_t identity,
                                         std::string_view libraryKey, const std::map<std::string, std::int64_t>& sent,
                                         const std::optional<PreferenceResponse>& part) {
  if (!part || !part->error.empty()) return PreferencesIn{};
  std::vector<Received> rows;
  for (const ProgressRow& row : part->rows) {
    auto checked = checkRow(identity, libraryKey, row);
    // One bad row refuses the whole part. No store change has been made at this point, so the
    // pending changes also stay as they were.
    if (!checked) return std::unexpected(checked.error());
    rows.push_back(std::move(*checked));
  }
  // The backend sends every row in every reply: most receptions change nothing, and then
  // the library is not written.
  const auto [was, settings] =
      store.read([](const State& state) { return std::pair{state.preferenceSync, state.settings}; });
  if (was.identity != identity) return PreferencesIn{};
  PrefJournal journal = was;
  Preferences prefs = settings;
  PreferencesIn in;
  // A trial on copies shows whether the reply changes anything. If neither journal nor preferences
  // differ, the function returns without writing.
  if (auto st = applyReceived(journal, prefs, rows, part->accepted, sent, in.changed); !st) {
    return std::unexpected(st.error());
  }
  in.pending = !journal.pending.empty();
  if (journal == was && prefs == settings) return in;
  // The merge is done again on the current state, not copied over from the trial, because a local
  // edit or a new pairing may have come in between. The identity is tested again for the same
  // reason.
  const Status applied = store.mutate([&](State& state) -> Status {
    if (state.preferenceSync.identity != identity) return {};
    if (auto st = applyReceived(state.preferenceSync, state.settings, rows, part->accepted, sent, in.changed); !st) {
      return st;
    }
    in.pending = !state.preferenceSync.pending.empty();
    return {};
  });
  if (!applied) return std::unexpected(applied.error());
  return in;
}

}  // namespace kelvane
