/*
 * Puts the account backend behind a TLS test server and lets tests break its answers. Each routed
 * request reaches FakeAccount::handle, which parses it, names it, logs it, picks up the current
 * fault if the name is in scope, and then either answers from the fault or asks AccountBackend.
 * The fault and the log are shared between server and test threads under mu_; the backend call
 * itself runs outside that lock.
 */
#include "testing/fake_account.h"

#include "testing/fake_services.h"

namespace kelvane::testing {
namespace {

using nlohmann::json;

TestReply jsonReply(int status, const json& body) {
  return TestReply::text(body.dump(), "application/json", status);
}

// The body grown by a "padding" member to exactly `size` bytes (as it is when already larger).
std::string padded(json body, std::size_t size) {
  // The empty member is added before measuring, so its own quotes, colon and comma are counted.
  // Each 'x' then adds exactly one byte as it needs no escaping: {} becomes {"padding":""}, 14
  // bytes, so a size of 100 takes 86 more. When the body is already that large, the empty member
  // stays in.
  body["padding"] = "";
  const std::size_t bare = body.dump().size();
  if (bare < size) body["padding"] = std::string(size - bare, 'x');
  return body.dump();
}

// The colon keeps a scope to whole names: "desktop" covers "desktop" and "desktop:status" but
// would not cover "desktops".
bool inScope(const std::string& name, const std::string& scope) {
  return scope.empty() || name == scope || name.starts_with(scope + ":");
}

}  // namespace

BackendFault BackendFault::error(std::string code, int status) {
  BackendFault f;
  f.kind = Kind::error;
  f.status = status;
  f.body = json{{"error", std::move(code)}}.dump();
  f.contentType = "application/json";
  return f;
}

BackendFault BackendFault::reply(int status, std::string body, std::string contentType) {
  BackendFault f;
  f.kind = Kind::reply;
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  return f;
}

BackendFault BackendFault::redirect(int status) {
  BackendFault f;
  f.kind = Kind::redirect;
  f.status = status;
  return f;
}

BackendFault BackendFault::slow(std::chrono::milliseconds delay) {
  BackendFault f;
  f.kind = Kind::delay;
  f.delay = delay;
  return f;
}

BackendFault BackendFault::oversized(std::size_t bytes) {
  BackendFault f;
  f.kind = Kind::pad;
  f.size = bytes;
  return f;
}

BackendFault BackendFault::dropped() {
  BackendFault f;
  f.kind = Kind::drop;
  return f;
}

// Callable only on an rvalue, so it chains onto a factory, as in
// BackendFault::dropped().only("desktop:status"), and moves the fault instead of copying it.
BackendFault BackendFault::only(std::string callScope) && {
  scope = std::move(callScope);
  return std::move(*this);
}

FakeAccount::FakeAccount(const TestCA& ca) : FakeAccount(ca, systemClock_) {}

FakeAccount::FakeAccount(const TestCA& ca, const Clock& clock)
    : backend_(storage_, clock), server(ca) {
  // The lambdas keep `path` as a bare pointer, which stays valid because it points to string
  // literals.
  for (const char* path : {"start", "poll", "desktop"}) {
    server.route(std::string(kPairingPath) + path,
                 [this, path](const TestRequest& r) { return handle(r, path); });
  }
  server.route(kRecoveryPath, [this](const TestRequest& r) { return handle(r, "recovery"); });
}

BackendOptions FakeAccount::options(const TestCA& ca) const {
  BackendOptions o;
  o.caPEM = ca.caPEM;
  o.hostRoutes[backendHost()] = HostRoute{port(), {*IPAddress::parse("127.0.0.1")}};
  return o;
}

void FakeAccount::fault(BackendFault fault) {
  std::lock_guard lock(mu_);
  fault_ = std::move(fault);
}

// A default BackendFault has Kind::none and an empty scope, so it matches every call and changes
// nothing.
void FakeAccount::heal() { fault({}); }

std::vector<BackendCall> FakeAccount::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeAccount::callNames() const {
  std::vector<std::string> out;
  // Goes through calls() without taking mu_ here: std::mutex is not recursive, and locking it
  // twice would deadlock.
  for (const BackendCall& c : calls()) out.push_back(c.name);
  return out;
}

TestReply FakeAccount::handle(const TestRequest& request, std::string_view path) {
  BackendCall call{.name = std::string(path), .body = json(nullptr), .request = request};
  if (const std::string auth = request.header("Authorization"); auth.starts_with("Bearer "))
    call.bearer = auth.substr(7);
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line turns into null so that the log holds an ordinary JSON value.
  call.body = json::parse(request.body, nullptr, false);
  if (call.body.is_discarded()) call.body = nullptr;
  if ((path == "desktop" || path == "recovery") && call.body.is_object()) {
    const auto action = call.body.find("action");
    // An object without a text action is named "desktop:" or "recovery:" with nothing after the
    // colon; a body that isn't an object leaves the bare path name.
    call.name +=
        ":" + (action != call.body.end() && action->is_string() ? action->get<std::string>()
                                                                : std::string());
  }
  BackendFault fault;
  {
    // Logging and reading the fault share one lock, and the fault is copied out, so a later
    // fault() or heal() does not affect a reply already under way.
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (inScope(call.name, fault_.scope)) fault = fault_;
  }

  switch (fault.kind) {
    case BackendFault::Kind::error:
    case BackendFault::Kind::reply:
      return TestReply::text(fault.body, fault.contentType, fault.status);
    case BackendFault::Kind::redirect:
      return TestReply::redirect("https://" + backendHost() + "/moved" + request.path,
                                 fault.status);
    case BackendFault::Kind::drop: {
      TestReply r;
      r.hangUp = true;
      return r;
    }
    // Kinds none, delay and pad go on to the backend, so a slowed or padded call still has its
    // effects there.
    default:
      break;
  }
  ContractReply reply;
  if (request.method != "POST") {
    reply = {405, {{"error", "method_invalid"}}};
  } else if (!call.body.is_object()) {
    reply = {400, {{"error", "request_invalid"}}};
  } else if (path == "recovery") {
    reply = backend_.recovery(call.bearer, call.body);
  } else {
    reply = backend_.pairing(path, call.bearer, call.body);
  }
  TestReply out =
      fault.kind == BackendFault::Kind::pad
          ? TestReply::text(padded(reply.body, fault.size), "application/json", reply.status)
          : jsonReply(reply.status, reply.body);
  // Zero unless the fault came from BackendFault::slow, so other replies are not held back.
  out.headerDelay = fault.delay;
  return out;
}

}  // namespace kelvane::testing
