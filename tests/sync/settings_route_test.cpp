// The settings route over the real service and the real library store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/library/model.h"
#include "testing/service_client.h"
#include "testing/test_files.h"

namespace kelvane {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so every test starts with its own service and
// store. The client is declared after the service because its initializer asks the service for the
// host.
class SettingsRoute : public ::testing::Test {
 protected:
  TestService service;
  HttpClient client{service.host()};

  // Takes raw text instead of a JSON value so that tests can also send an empty or wrongly shaped
  // body.
  HttpReply post(const std::string& body) {
    return service.request(client, "POST", "/api/settings", body);
  }
  json settings() {
    const HttpReply r = service.request(client, "GET", "/api/state");
    // EXPECT is used because the fatal ASSERT macros work only in functions that return void.
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body)["state"]["settings"];
  }
  // Gives an empty string when the reply has no error key; a body that is not JSON throws and
  // fails the test.
  static std::string error(const HttpReply& r) { return json::parse(r.body).value("error", ""); }
};

TEST_F(SettingsRoute, AppliesAPatch) {
  const HttpReply r = post(
      R"({"speed": 1.25, "theme": "dark", "interests": ["Comédia", "Arte"], "country": "BR"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"ok", true}}));
  const json s = settings();
  EXPECT_EQ(s["speed"], 1.25);
  EXPECT_EQ(s["theme"], "dark");
  EXPECT_EQ(s["country"], "BR");
  EXPECT_EQ(s["interests"], json({"Cultura e artes", "Humor"}));
  const PrefJournal journal = service.store().snapshot().preferenceSync;
  // The service is not paired, so the journal stays at identity 0 while changes still queue. Four
  // settings were sent but country is not an account field, which leaves three.
  EXPECT_EQ(journal.identity, 0);
  EXPECT_EQ(journal.sequence, 3);
  EXPECT_EQ(journal.pending.size(), 3U);
  // The change is on disk too.
  State onDisk;
  // The file is read right after the reply, so the route must have saved before it answered.
  ASSERT_TRUE(decodeState(testing::readFile(service.dataDir() / "library.json"), onDisk));
  EXPECT_EQ(onDisk, service.store().snapshot());
}

TEST_F(SettingsRoute, RefusesBadRequests) {
  // onboarded is not an account field, so this first save creates the file without queueing
  // anything in the journal.
  ASSERT_EQ(post(R"({"onboarded": true})").status, 200);  // library.json now exists
  const State before = service.store().snapshot();
  const std::string fileBefore = testing::readFile(service.dataDir() / "library.json");
  struct Case {
    std::string body;
    std::string error;
  };
  // The first body holds eleven keys, each with a value that is acceptable by itself, so it is
  // their number that gets refused, with a message that names no setting.
  const Case cases[] = {
      {R"({"theme":"dark","order":"newest","downloadOrder":"newest","autoDownload":false,"interests":[],)"
       R"("speed":2,"language":"en","country":"BR","onboarded":true,"localScope":false,"resetOverrides":true})",
       "definições inválidas"},
      // One bad value undoes the good ones of the same request.
      {R"({"theme": "dark", "speed": 3.5, "country": "BR"})", "definição inválida: speed"},
      {R"({"localScope": true, "theme": "blue"})", "definição inválida: theme"},
      {R"({"autoDownload": "true"})", "definição inválida: autoDownload"},
      {R"({"resetOverrides": "true"})", "ação inválida"},
      {R"(["theme", "dark"])", "pedido inválido"},
      {"", "pedido inválido"},
  };
  for (const Case& c : cases) {
    const HttpReply r = post(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error(r), c.error) << c.body;
    // The snapshot includes the journal, so a refused request may not use up a sequence number or
    // leave a queued change either.
    EXPECT_EQ(service.store().snapshot(), before) << c.body;
    EXPECT_EQ(testing::readFile(service.dataDir() / "library.json"), fileBefore) << c.body;
  }
  // Ten keys are allowed.
  const HttpReply ten = post(
      R"({"theme":"dark","order":"newest","downloadOrder":"newest","autoDownload":false,)"
      R"("interests":[],"speed":2,"language":"en","country":"BR","onboarded":true,"localScope":false})");
  // This is the refused eleven-key body without resetOverrides, which puts the limit exactly
  // between ten and eleven.
  EXPECT_EQ(ten.status, 200) << ten.body;
  // The path exists but takes no GET; settings are read through /api/state.
  EXPECT_EQ(service.request(client, "GET", "/api/settings").status, 405);
}

}  // namespace
}  // namespace kelvane
