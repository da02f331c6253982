// One desktop of the multi-device tests: a process of the real service (the test harness,
// over its own data folder) pointed at an account backend double the test runs, and a
// connection to it with the pages' headers. Needs KELVANE_HARNESS_EXE.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "app/library/model.h"
#include "tests/app/child_process.h"
#include "testing/phone_simulator.h"
#include "testing/service_client.h"

namespace kelvane {

namespace harness_desktop {
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Starts a harness process, takes its address and session token from the first line it prints, and
// then speaks to its HTTP routes with that token as the cookie. The data lives under root / name,
// so a later object with the same name takes up what an ended one left there. Each answered
// request stores its status for lastStatus, so read it before the next request; entry makes one
// too. The function pair runs the pairing in its needed order: start on the desktop, approval on
// the phone, status on the desktop.
class Desktop {
 public:
  Desktop(const fs::path& root, const std::string& name, int backendPort, const fs::path& caFile)
      : dir_(root / name) {
    fs::create_directories(dir_);
    // XDG_DATA_HOME points inside this desktop's folder too, so per-user files are not shared
    // between two desktops or with the person running the test.
    process_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{KELVANE_HARNESS_EXE, "--no-audio", "--data-dir", (dir_ / "data").string(),
                                 "--account-backend", std::to_string(backendPort), "--account-ca", caFile.string()},
        dir_, std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", (dir_ / "user").string()}});
    const auto line = process_->firstLine(60s);
    if (!line) throw std::runtime_error("no entry address: " + process_->err());
    std::smatch m;
    if (!std::regex_search(*line, m, std::regex("http://([0-9.:]+)/\\?t=([0-9a-f]{64})"))) {
      throw std::runtime_error("entry address: " + *line);
    }
    host_ = m[1];
    token_ = m[2];
    client_ = std::make_unique<HttpClient>(host_);
  }
  ~Desktop() {
    // The connection is closed before the process is told to end.
    client_.reset();
    process_->signal(SIGTERM);
    (void)process_->wait(10s);
  }

  json post(const std::string& route, const json& body) {
    auto reply = client_->send("POST", "/api/" + route,
                               {{"Host", host_}, {"Origin", "http://" + host_}, {"Cookie", "kelvane_session=" + token_}},
                               body.dump());
    // Only a failed transport throws; an HTTP error is returned like any reply, so tests can read
    // the body of a 502.
    if (!reply) throw std::runtime_error(route + ": " + reply.error().message);
    last_ = reply->status;
    return json::parse(reply->body);
  }
  json get(const std::string& route) {
    auto reply = client_->send("GET", "/api/" + route, {{"Host", host_}, {"Cookie", "kelvane_session=" + token_}});
    if (!reply) throw std::runtime_error(route + ": " + reply.error().message);
    last_ = reply->status;
    return json::parse(reply->body);
  }
  int lastStatus() const { return last_; }
  std::optional<json> entry(const std::string& url) {
    auto state = get("state");
    const auto it = state["state"]["entries"].find(key(url));
    // A library with no entries ends here as well, since find on a JSON null gives end().
    if (it == state["state"]["entries"].end()) return std::nullopt;
    return *it;
  }
  // SIGKILL cannot be caught, so the process saves nothing on its way out.
  void kill() { process_->signal(SIGKILL), (void)process_->wait(10s); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::unique_ptr<testing::ChildProcess> process_;
  std::string host_, token_;
  std::unique_ptr<HttpClient> client_;
  int last_ = 0;
};

void pair(Desktop& desktop, testing::PhoneSimulator& phone) {
  ASSERT_EQ(desktop.post("pair-start", {{"temporary", false}})["status"], "pending");
  ASSERT_TRUE(phone.approveNewestPairing());
  ASSERT_EQ(desktop.get("pair-status")["status"], "paired");
}

}  // namespace harness_desktop

}  // namespace kelvane
