// Settings: the rules every settings value must meet (`putValue`, shared by the settings
// route and the account exchange), the seven account preferences and their account values,
// interest labels and IDs, the journal of account-preference changes waiting to be sent, and
// the exchange's two halves over it.
// Pure functions over values the caller owns; the caller runs the state ones inside one
// store change (and, for the journal, under the progress manager's `mu`). The exchange's
// halves make their own store changes and are called under `mu`.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/account/backend_channel.h"
#include "app/base/error.h"
#include "app/library/model.h"
#include "app/sync/rows.h"

namespace kelvane {

// The preferences that follow the account, in the order their changes are sent.
inline constexpr std::array<std::string_view, 7> accountFields = {
    "theme", "order", "downloadOrder", "autoDownload", "interests", "speed", "language"};
[[nodiscard]] bool accountField(std::string_view name);

// Interest ID -> Portuguese label (18 rows), and labels of older versions -> ID.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 18> interestLabels = {{
    {"history", "História"},
    {"science", "Ciência"},
    {"tech", "Tecnologia"},
    {"news", "Notícias e atualidade"},
    {"politics", "Política"},
    {"economics", "Economia e negócios"},
    {"sports", "Desporto"},
    {"comedy", "Humor"},
    {"culture", "Cultura e artes"},
    {"interviews", "Entrevistas"},
    {"cars", "Automóveis"},
    {"crime", "Crime e mistério"},
    {"health", "Saúde e bem-estar"},
    {"travel", "Viagens"},
    {"geopolitics", "Geopolítica"},
    {"education", "Educação"},
    {"music", "Música"},
    {"energy", "Energia e eletricidade"},
}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> legacyInterests = {{
    {"Notícias", "news"},
    {"Negócios", "economics"},
    {"Comédia", "comedy"},
    {"Cultura", "culture"},
    {"Arte", "culture"},
    {"Cinema", "culture"},
    {"Crimes reais", "crime"},
    {"Saúde", "health"},
    {"Sociedade", "interviews"},
}};

// Sorted distinct interest IDs of labels, older labels or IDs; unknown names are dropped.
[[nodiscard]] std::vector<std::string> namesToIDs(const std::vector<std::string>& names);
// Labels of the IDs, sorted by bytes. "interesses inválidos" for more than 18, an unknown
// or a repeated ID.
[[nodiscard]] Result<std::vector<std::string>> idsToNames(const std::vector<std::string>& ids);

// The value of an account preference as the account holds it (interests as sorted IDs);
// null for any other name.
[[nodiscard]] nlohmann::json accountValue(std::string_view name, const Preferences& prefs);

// Checks one settings value and stores it in `prefs`; "definição inválida: " + name when the
// name is unknown or the value is of the wrong type or outside its set. Values from the user
// may name interests by label, older label or ID; values from the account carry IDs.
[[nodiscard]] Status putValue(Preferences& prefs, std::string_view name, const nlohmann::json& raw,
                              bool fromAccount);

// Whether `name` is kept local on this desktop, and forgetting that.
[[nodiscard]] bool overridden(const Preferences& prefs, std::string_view name);
void removeOverride(Preferences& prefs, std::string_view name);

// Binds the journal to an account identity. A first pairing keeps what was queued while
// unpaired; a different account drops the queue, and every new identity drops `seen`.
// Identity 0 (unpaired) never rebinds.
void initPreferenceJournal(State& state, std::int64_t identity);

// Applies one settings request (an object of name -> value, and possibly "resetOverrides")
// and queues its account-preference changes, or keeps them local in local scope. On an
// error the state is partly changed: the caller's store change rolls it back.
[[nodiscard]] Status updatePreferencePatch(State& state, const nlohmann::json& patch,
                                           std::int64_t identity);

inline constexpr char kPreferencesRemoteInvalid[] = "definições remotas inválidas";

// The exchange's half before the call: one sealed row per pending, not overridden account
// preference (key: its name, base: its `seen` revision), in the order of `accountFields`,
// with the sequence sent for each. When `snapshot`'s journal belongs to another identity it
// is bound first, in one store change, and `snapshot` taken again. A failed store change,
// encoding or seal fails the whole preparation.
struct PreferencesOut {
  std::vector<ProgressChange> changes;
  std::map<std::string, std::int64_t> sent;  // name -> sequence sent
};
[[nodiscard]] Result<PreferencesOut> preparePreferences(Store& store, std::shared_ptr<const State>& snapshot,
                                                        std::int64_t identity, std::string_view libraryKey);

// The half after the call: every row is checked first ("definições remotas inválidas", a row
// that does not open, a value `putValue` refuses: nothing applied); then in one store change
// the accepted sequences leave `pending` and each row advances `seen` and, unless its name is
// pending or kept local, sets the preference. When the rows change nothing in the library
// as it is after the call, it is not written. No part, or one carrying
// an error: nothing changes. `pending`: changes still wait to be sent.
struct PreferencesIn {
  bool changed = false;
  bool pending = false;
};
[[nodiscard]] Result<PreferencesIn> receivePreferences(Store& store, std::int64_t identity,
                                                       std::string_view libraryKey,
                                                       const std::map<std::string, std::int64_t>& sent,
                                                       const std::optional<PreferenceResponse>& part);

}  // namespace kelvane
