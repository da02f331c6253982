// Settings: the rules every settings value must meet (`putValue`, shared by the settings
// route and the account exchange), the seven account preferences and their account values,
// interest labels and IDs, and the journal of account-preference changes waiting to be sent.
// Pure functions over values the caller owns; the caller runs the state ones inside one
// store change (and, for the journal, under the progress manager's `mu`).
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/error.h"
#include "app/library/model.h"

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

// The exchange's two halves join here: preparePreferences (the sealed rows of the pending,
// not overridden account preferences, with the sequences sent) and receivePreferences
// (checking and applying the account's rows, clearing the accepted sequences). They need
// the sealed-record code of the exchange.

}  // namespace kelvane
