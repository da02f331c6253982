// Settings values, interests and the journal of account-preference changes.
#include "app/sync/preferences_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelvane {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Turns a Status into its message, or an empty string on success, so a single EXPECT_EQ can check
// both acceptance and the exact refusal.
std::string errorOf(const Status& st) { return st ? "" : st.error().message; }

// Runs putValue on one name and one raw JSON value per row, with the account flag off. Refusals
// are checked for their message and for leaving the settings untouched.
TEST(PutValue, AcceptsAndRefusesByName) {
  struct Case {
    const char* name;
    json raw;
    bool ok;
  };
  // Types are strict: 1 is not a boolean, and "true" or "1.5" in quotes is neither a boolean nor a
  // number. Speed accepts integers and decimals from 0.5 to 3 with both ends included, so 0.49 and
  // 3.5 fail. A country is two capital ASCII letters. resetOverrides is refused because putValue
  // does not know it as a setting; updatePreferencePatch handles it as an action.
  const Case cases[] = {
      {"theme", "dark", true},
      {"theme", "light", true},
      {"theme", "system", true},
      {"theme", "blue", false},
      {"theme", 1, false},
      {"order", "newest", true},
      {"order", "latest", false},
      {"downloadOrder", "oldest", true},
      {"downloadOrder", "", false},
      {"autoDownload", false, true},
      {"autoDownload", "true", false},
      {"autoDownload", 1, false},
      {"onboarded", true, true},
      {"onboarded", "false", false},
      {"localScope", true, true},
      {"localScope", nullptr, false},
      {"speed", 0.5, true},
      {"speed", 3.0, true},
      {"speed", 3, true},
      {"speed", 1.25, true},
      {"speed", 0.49, false},
      {"speed", 3.5, false},
      {"speed", "1.5", false},
      {"country", "BR", true},
      {"country", "br", false},
      {"country", "Br", false},
      {"country", "BRA", false},
      {"country", "B", false},
      {"country", "É1", false},
      {"language", "pt-PT", true},
      {"language", "zh-Hans", true},
      {"language", "system", true},
      {"language", "pt", false},
      {"language", "PT-pt", false},
      {"language", "zh-hans", false},
      {"language", "ja", false},
      {"interests", json::array(), true},
      {"interests", nullptr, false},
      {"interests", "tech", false},
      {"interests", {1}, false},
      {"volume", 1, false},
      {"resetOverrides", true, false},
  };
  for (const Case& c : cases) {
    // A fresh object for each row keeps an accepted value from leaking into the comparison with
    // the defaults further down.
    Preferences prefs;
    const Status st = putValue(prefs, c.name, c.raw, false);
    if (c.ok) {
      EXPECT_TRUE(st) << c.name << " = " << c.raw.dump() << ": " << errorOf(st);
    } else {
      // The message names the setting and not the value, so each refused row of one name expects
      // the same text.
      EXPECT_EQ(errorOf(st), std::string("definição inválida: ") + c.name) << c.raw.dump();
      EXPECT_EQ(prefs, Preferences{}) << c.name << " = " << c.raw.dump() << " changed the settings";
    }
  }
}

// Four calls on one object must add up, each changing its own field and leaving the earlier ones
// alone.
TEST(PutValue, SetsTheField) {
  Preferences prefs;
  ASSERT_TRUE(putValue(prefs, "speed", 1.25, false));
  ASSERT_TRUE(putValue(prefs, "autoDownload", false, false));
  ASSERT_TRUE(putValue(prefs, "country", "BR", false));
  ASSERT_TRUE(putValue(prefs, "downloadOrder", "newest", false));
  EXPECT_EQ(prefs.speed, 1.25);
  EXPECT_FALSE(prefs.autoDownload);
  EXPECT_EQ(prefs.country, "BR");
  EXPECT_EQ(prefs.downloadOrder, "newest");
  // order was never set here, so it must still hold its default although the similarly named
  // downloadOrder became "newest".
  EXPECT_EQ(prefs.order, "oldest");
}

TEST(PutValue, AllThirtyOneLanguages) {
  // Thirty language codes plus "system", which is stored as it stands and not resolved to a
  // language.
  const char* codes[] = {"ar", "bg", "bn", "cs", "da", "de",      "el",    "en",
                         "es", "et", "fi", "fr", "ga", "hi",      "hr",    "hu",
                         "id", "it", "lt", "lv", "mt", "nl",      "pl",    "pt-PT",
                         "ro", "sk", "sl", "sv", "ur", "zh-Hans", "system"};
  for (const char* code : codes) {
    Preferences prefs;
    EXPECT_TRUE(putValue(prefs, "language", code, false)) << code;
    EXPECT_EQ(prefs.language, code);
  }
  // Codes are matched whole and exactly: pt-BR is refused though pt-PT exists, and " en" is not
  // trimmed to "en".
  for (const char* other : {"pt-BR", "en-GB", "ru", "uk", "", " en"}) {
    Preferences prefs;
    EXPECT_FALSE(putValue(prefs, "language", other, false)) << other;
  }
}

// Interests are stored as labels, whatever mix of labels, older labels and IDs comes in. The
// account flag picks between a lenient reading and a strict one.
TEST(PutValue, InterestsBecomeSortedLabels) {
  struct Case {
    json raw;
    bool fromAccount;
    Strings labels;  // empty with `error` set: refused
    std::string error;
  };
  // In the first row "Comédia" becomes "Humor" and "Arte" becomes "Cultura e artes"; sorting by
  // label then reverses the input order. Without the account flag an unknown name such as "Marte"
  // is dropped without an error, while with it one unknown ID refuses the whole list.
  const Case cases[] = {
      {{"Comédia", "Arte"}, false, {"Cultura e artes", "Humor"}, ""},
      {{"tech", "História", "Notícias"},
       false,
       {"História", "Notícias e atualidade", "Tecnologia"},
       ""},
      // A label, an older label and an ID of one interest count once.
      {{"Cultura e artes", "Cinema", "culture"}, false, {"Cultura e artes"}, ""},
      {{"Marte", "music"}, false, {"Música"}, ""},
      {{"science", "comedy"}, true, {"Ciência", "Humor"}, ""},
      // From the account only IDs count, each once.
      {{"Humor"}, true, {}, "interesses inválidos"},
      {{"tech", "tech"}, true, {}, "interesses inválidos"},
      {{"tech", "unknown"}, true, {}, "interesses inválidos"},
  };
  for (const Case& c : cases) {
    Preferences prefs;
    const Status st = putValue(prefs, "interests", c.raw, c.fromAccount);
    // An accepted row has an empty error, so this line also proves that putValue succeeded.
    EXPECT_EQ(errorOf(st), c.error) << c.raw.dump();
    if (c.error.empty()) {
      EXPECT_EQ(prefs.interests, c.labels) << c.raw.dump();
    } else {
      // A refused list must not leave a partial result, even when some of its IDs were good, as in
      // "tech" with "unknown".
      EXPECT_EQ(prefs.interests, Preferences{}.interests) << c.raw.dump();
    }
  }
  // Every interest at once is the limit; one more is refused.
  json all = json::array();
  for (const auto& [id, label] : interestLabels) all.push_back(id);
  Preferences prefs;
  ASSERT_TRUE(putValue(prefs, "interests", all, true));
  // Eighteen IDs give eighteen labels, so no two IDs share a label.
  EXPECT_EQ(prefs.interests.size(), 18U);
  EXPECT_TRUE(std::is_sorted(prefs.interests.begin(), prefs.interests.end()));
  // The nineteenth entry repeats "tech", which the lenient reading would otherwise merge. The
  // refusal shows that the limit counts raw entries before duplicates are removed, and that it
  // reports the setting's general message, not "interesses inválidos".
  all.push_back("tech");
  EXPECT_EQ(errorOf(putValue(prefs, "interests", all, false)), "definição inválida: interests");
}

TEST(Interests, IDsAndLabels) {
  // Four names give two IDs: "Comédia" and "Humor" both mean comedy, "Arte" means culture, and the
  // unknown "nada" is skipped.
  EXPECT_EQ(namesToIDs({"Comédia", "Arte", "Humor", "nada"}), (Strings{"comedy", "culture"}));
  EXPECT_EQ(namesToIDs({}), Strings{});
  Strings nineteen;
  for (const auto& [id, label] : interestLabels) nineteen.emplace_back(id);
  nineteen.emplace_back("tech");
  // idsToNames is strict where namesToIDs is lenient: a repeated ID, a label in place of an ID, an
  // empty string or a list over the limit fails as a whole.
  for (const Strings& bad : {nineteen, Strings{"tech", "tech"}, Strings{"Humor"}, Strings{""}}) {
    auto labels = idsToNames(bad);
    // This must stop the test on an unexpected success, because the next line reads the error,
    // which exists only on failure.
    ASSERT_FALSE(labels) << bad.size();
    EXPECT_EQ(labels.error().message, "interesses inválidos");
  }
  auto labels = idsToNames({"tech", "cars", "economics"});
  ASSERT_TRUE(labels);
  // The result follows the order of the labels and not of the IDs passed in: "tech" came first,
  // but "Tecnologia" sorts last.
  EXPECT_EQ(*labels, (Strings{"Automóveis", "Economia e negócios", "Tecnologia"}));
}

// accountValue gives a setting in the form the account uses, which for interests means turning the
// stored labels back into IDs.
TEST(AccountValue, ByName) {
  Preferences prefs;
  prefs.interests = {"Humor", "Cultura e artes"};
  prefs.speed = 1.5;
  EXPECT_EQ(accountValue("interests", prefs), json({"comedy", "culture"}));
  EXPECT_EQ(accountValue("speed", prefs), json(1.5));
  EXPECT_EQ(accountValue("autoDownload", prefs), json(true));
  EXPECT_EQ(accountValue("theme", prefs), json("system"));
  // country and onboarded do not belong to the account, so they yield null even though Preferences
  // has fields for them.
  EXPECT_TRUE(accountValue("country", prefs).is_null());
  EXPECT_TRUE(accountValue("onboarded", prefs).is_null());
  // Checks the list of account fields against the accountField predicate, so that the two cannot
  // drift apart; the next loop covers names that must stay out.
  for (std::string_view name : accountFields) EXPECT_TRUE(accountField(name)) << name;
  for (std::string_view name : {"country", "onboarded", "localScope", "resetOverrides"}) {
    EXPECT_FALSE(accountField(name)) << name;
  }
}

// Follows one journal through unpaired use, a first pairing, repeated calls and a change of
// account. Identity 0 stands for no account.
TEST(PreferenceJournal, BindingKeepsUnpairedChangesAndDropsAnotherAccounts) {
  State state;
  ASSERT_TRUE(updatePreferencePatch(state, {{"speed", 1.25}}, 0));
  EXPECT_EQ(state.preferenceSync.identity, 0);
  // pending maps each changed name to the sequence number of its latest change, here the first
  // one.
  EXPECT_EQ(state.preferenceSync.pending, (std::map<std::string, std::int64_t>{{"speed", 1}}));

  // First pairing: what was queued while unpaired is kept for this account.
  state.preferenceSync.seen["theme"] = 3;
  // Going from identity 0 to 5 keeps the queue and the sequence but clears seen.
  initPreferenceJournal(state, 5);
  EXPECT_EQ(state.preferenceSync.identity, 5);
  EXPECT_EQ(state.preferenceSync.sequence, 1);
  EXPECT_EQ(state.preferenceSync.pending, (std::map<std::string, std::int64_t>{{"speed", 1}}));
  EXPECT_TRUE(state.preferenceSync.seen.empty());

  // The same identity, or none, changes nothing.
  state.preferenceSync.seen["theme"] = 4;
  const PrefJournal bound = state.preferenceSync;
  initPreferenceJournal(state, 5);
  EXPECT_EQ(state.preferenceSync, bound);
  // Passing 0 does not unbind the journal: it stays tied to account 5 with its queue intact.
  initPreferenceJournal(state, 0);
  EXPECT_EQ(state.preferenceSync, bound);

  // Another account: its predecessor's queue is not sent to it.
  initPreferenceJournal(state, 7);
  // The designated initializer leaves all other members at their defaults, so sequence, pending
  // and seen must all have been reset along with the identity.
  EXPECT_EQ(state.preferenceSync, (PrefJournal{.identity = 7}));
}

TEST(PreferencePatch, QueuesAccountPreferences) {
  State state;
  // The patch itself binds the journal to identity 5; no separate call to initPreferenceJournal is
  // needed first.
  ASSERT_TRUE(
      updatePreferencePatch(state, {{"speed", 1.25}, {"country", "BR"}, {"onboarded", true}}, 5));
  EXPECT_EQ(state.settings.speed, 1.25);
  EXPECT_EQ(state.settings.country, "BR");
  EXPECT_TRUE(state.settings.onboarded);
  EXPECT_EQ(state.preferenceSync.identity, 5);
  EXPECT_EQ(state.preferenceSync.sequence, 1);  // country and onboarded stay on this desktop
  ASSERT_TRUE(updatePreferencePatch(state, {{"speed", 1.5}, {"theme", "dark"}}, 5));
  // Each of the two account settings takes its own number, so the sequence goes from 1 to 3.
  EXPECT_EQ(state.preferenceSync.sequence, 3);
  // The second speed supersedes the first, which an acceptance of sequence 1 cannot clear.
  EXPECT_EQ(state.preferenceSync.pending.size(), 2U);
  // speed and theme hold 2 and 3, in whichever order the patch was walked. The checks ask only for
  // newer and distinct numbers, so they do not depend on that order.
  EXPECT_GT(state.preferenceSync.pending.at("speed"), 1);
  EXPECT_GT(state.preferenceSync.pending.at("theme"), 1);
  EXPECT_NE(state.preferenceSync.pending.at("speed"), state.preferenceSync.pending.at("theme"));
}

// Walks one state through local scope, a reset, and leaving local scope without a reset. Each step
// builds on the one before, so their order matters.
TEST(PreferencePatch, LocalScopeKeepsChangesHereUntilReset) {
  State state;
  ASSERT_TRUE(updatePreferencePatch(state, {{"theme", "light"}, {"speed", 2}}, 5));
  ASSERT_EQ(state.preferenceSync.pending.size(), 2U);

  // Local scope applies before the other keys of its own request, even those named before it.
  ASSERT_TRUE(updatePreferencePatch(
      state, {{"theme", "dark"}, {"downloadOrder", "newest"}, {"localScope", true}}, 5));
  EXPECT_TRUE(state.settings.localScope);
  EXPECT_EQ(state.settings.localOverrides, (Strings{"downloadOrder", "theme"}));
  // Changing theme in local scope also withdraws the change queued for it earlier. speed was not
  // part of this request, so its entry with number 1 stays.
  EXPECT_EQ(state.preferenceSync.pending, (std::map<std::string, std::int64_t>{{"speed", 1}}));
  // The sequence moves from 2 to 4 although this request left nothing new in pending.
  EXPECT_EQ(state.preferenceSync.sequence, 4);
  // overridden depends on the list of names and not on local scope alone: speed is not overridden
  // while the scope is on, because it was not changed there.
  EXPECT_TRUE(overridden(state.settings, "theme"));
  EXPECT_FALSE(overridden(state.settings, "speed"));

  // A second change of a local name is listed once; the list stays sorted.
  ASSERT_TRUE(updatePreferencePatch(state, {{"theme", "system"}, {"autoDownload", false}}, 5));
  EXPECT_EQ(state.settings.localOverrides, (Strings{"autoDownload", "downloadOrder", "theme"}));

  // A reset both leaves local scope and empties the list of local names.
  ASSERT_TRUE(updatePreferencePatch(state, {{"resetOverrides", true}}, 5));
  EXPECT_FALSE(state.settings.localScope);
  EXPECT_TRUE(state.settings.localOverrides.empty());

  // Out of local scope a change is queued again.
  ASSERT_TRUE(updatePreferencePatch(state, {{"theme", "dark"}}, 5));
  // theme was the only change in this request, so its entry must carry the latest number.
  EXPECT_EQ(state.preferenceSync.pending.at("theme"), state.preferenceSync.sequence);

  // Leaving local scope without a reset: the changed name stops being local, the others stay.
  ASSERT_TRUE(
      updatePreferencePatch(state, {{"localScope", true}, {"order", "oldest"}, {"speed", 1}}, 5));
  // Turning the scope off also applies before the other keys, so order is queued and leaves the
  // local list in the same request.
  ASSERT_TRUE(updatePreferencePatch(state, {{"localScope", false}, {"order", "newest"}}, 5));
  EXPECT_EQ(state.settings.localOverrides, (Strings{"speed"}));
  EXPECT_TRUE(state.preferenceSync.pending.contains("order"));
  // speed is still a local name, so no change of it may wait to be sent to the account.
  EXPECT_FALSE(state.preferenceSync.pending.contains("speed"));
  removeOverride(state.settings, "speed");
  EXPECT_TRUE(state.settings.localOverrides.empty());
}

TEST(PreferencePatch, Refusals) {
  struct Case {
    json patch;
    std::string error;
  };
  // resetOverrides accepts nothing but true; false or a string is reported as a bad action and not
  // as a bad setting. An unknown name such as "colour" gets the same message as a known name with
  // a bad value.
  const Case cases[] = {
      {{{"resetOverrides", "true"}}, "ação inválida"},
      {{{"resetOverrides", false}}, "ação inválida"},
      {{{"localScope", "true"}, {"theme", "dark"}}, "definição inválida: localScope"},
      {{{"theme", "dark"}, {"speed", 3.5}}, "definição inválida: speed"},
      {{{"country", "pt"}}, "definição inválida: country"},
      {{{"colour", "red"}}, "definição inválida: colour"},
      {{{"interests", {"tech", 3}}}, "definição inválida: interests"},
  };
  for (const Case& c : cases) {
    // Each row gets its own State, so a value applied before a refusal cannot affect the next row.
    State state;
    EXPECT_EQ(errorOf(updatePreferencePatch(state, c.patch, 0)), c.error) << c.patch.dump();
  }
}

}  // namespace
}  // namespace kelvane
