// FakeAccount: the account backend double as computers reach it, on one TlsTestServer at the
// host of the build's backend origin: POST base + "/functions/v1/podcasts-pairing/" + "start",
// "poll" or "desktop", and POST base + "/functions/v1/podcasts-recovery", each with a JSON
// body and "Authorization: Bearer <token>" (the contract is in account_backend.h). It logs
// every request for tests to read and misbehaves on demand (`fault`). The contract logic is
// its AccountBackend over an in-memory storage; phone simulators call that backend directly.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/account/backend_channel.h"
#include "app/base/clock.h"
#include "testing/account_backend.h"
#include "testing/account_storage.h"
#include "testing/test_ca.h"
#include "testing/tls_server.h"

namespace kelvane::testing {

// One request as the double received it.
struct BackendCall {
  // "start", "poll", "desktop:" + action, "recovery:" + action; else the request's path.
  std::string name;
  std::string bearer{};  // the token after "Bearer ", or ""
  nlohmann::json body;   // null when the body is not JSON
  TestRequest request;
};

// A misbehaviour of the double, for every call or for the calls in `scope`.
struct BackendFault {
  enum class Kind { none, error, reply, redirect, delay, pad, drop };
  Kind kind = Kind::none;
  // "" (every call), a call's name ("desktop:status") or the front of names ("desktop").
  std::string scope;
  int status = 0;
  std::string body;
  std::string contentType;
  std::chrono::milliseconds delay{0};
  std::size_t size = 0;

  // {"error": code} with `status`; nothing reaches the contract.
  [[nodiscard]] static BackendFault error(std::string code, int status = 400);
  // Any status with any body (an HTML error page, a 204 with "{}" or nothing, ...).
  [[nodiscard]] static BackendFault reply(int status, std::string body,
                                          std::string contentType = "text/html");
  // A redirect to another path of the backend.
  [[nodiscard]] static BackendFault redirect(int status = 302);
  // The contract's reply, after this long (the double watches for the caller hanging up).
  [[nodiscard]] static BackendFault slow(std::chrono::milliseconds delay);
  // The contract's reply with a "padding" member making its body exactly `bytes` long.
  [[nodiscard]] static BackendFault oversized(std::size_t bytes);
  // The connection closed without an answer; nothing reaches the contract.
  [[nodiscard]] static BackendFault dropped();
  // The same fault for the calls in `scope` only.
  [[nodiscard]] BackendFault only(std::string callScope) &&;
};

class FakeAccount {
 public:
  static constexpr char kPairingPath[] = "/functions/v1/podcasts-pairing/";
  static constexpr char kRecoveryPath[] = "/functions/v1/podcasts-recovery";

  // `ca` must cover backendHost(). Without a clock the system's is used.
  explicit FakeAccount(const TestCA& ca);
  FakeAccount(const TestCA& ca, const Clock& clock);
  FakeAccount(const FakeAccount&) = delete;
  FakeAccount& operator=(const FakeAccount&) = delete;

  [[nodiscard]] AccountBackend& backend() { return backend_; }
  [[nodiscard]] int port() const { return server.port(); }
  // What routes the product's backend calls here: `ca` (this double's) as the only trust
  // anchor and the backend's host on 127.0.0.1 at this port.
  [[nodiscard]] BackendOptions options(const TestCA& ca) const;

  // Replaces the current fault; `heal` ends it.
  void fault(BackendFault fault);
  void heal();
  // Every request received so far, in order (faulted ones too).
  [[nodiscard]] std::vector<BackendCall> calls() const;
  // The names of those calls.
  [[nodiscard]] std::vector<std::string> callNames() const;

 private:
  TestReply handle(const TestRequest& request, std::string_view path);

  SystemClock systemClock_;
  MemoryAccountStorage storage_;
  AccountBackend backend_;
  mutable std::mutex mu_;
  // guarded by mu_
  BackendFault fault_;
  std::vector<BackendCall> calls_;

 public:
  TlsTestServer server;  // last: stops answering before the rest goes
};

}  // namespace kelvane::testing
