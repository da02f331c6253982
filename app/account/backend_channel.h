// The channel to the account backend: `pairRPC`, one POST to the pairing function answered
// by one `PairResponse`, and `postBackend`, the bounded HTTPS exchange underneath it that
// the recovery function's call shares. Each call builds its own libcurl handle, follows no
// redirect and sends only Content-Type and Authorization of its own.
// Pure functions over their arguments, safe for concurrent use; results belong to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/context.h"
#include "app/base/error.h"
#include "app/catalog/fetcher.h"

namespace kelvane {

inline constexpr std::chrono::milliseconds kPairTimeLimit{20'000};
inline constexpr std::size_t kPairReplyLimit = 1'300'000;
inline constexpr char kPairPath[] = "/functions/v1/podcasts-pairing/";
inline constexpr char kRecoveryPath[] = "/functions/v1/podcasts-recovery";

inline constexpr char kRedirectRefused[] = "redirecionamento não permitido";
inline constexpr char kPairUnavailable[] = "serviço de emparelhamento indisponível";

// Seams for tests and the test harness only. The application always uses the defaults
// (the system's trust store, the backend's real address, each call's own time limit) and
// never fills these from the environment or the command line.
struct BackendOptions {
  std::string caPEM;  // trust anchors in PEM; empty: the system's store
  // Where a host of the backend origin is reached instead (keyed by lower-case host; the
  // first address and the route's port are used).
  std::map<std::string, HostRoute, std::less<>> hostRoutes;
  // Replaces every call's own time limit when above zero (a backend that never answers
  // can then be tested in well under a second).
  std::chrono::milliseconds timeLimit{0};
};

// One row of an exchange as the backend returns it (every channel).
struct ProgressRow {
  std::string key;
  std::int64_t revision = 0;
  std::string ciphertext;  // a sealed record; empty when the backend sent none

  bool operator==(const ProgressRow&) const = default;
};

struct CatalogResponse {
  std::string error;
  std::vector<ProgressRow> rows, accepted, conflicts;
  bool more = false;
};
struct DownloadResponse {
  std::string error;
  std::vector<ProgressRow> rows, accepted;
  bool more = false;
};
struct PreferenceResponse {
  std::string error;
  std::vector<ProgressRow> rows, accepted;
};

// Every reply of the pairing function. Members the backend leaves out stay empty or zero;
// members not listed here are ignored.
struct PairResponse {
  std::string error;      // "error"
  std::string community;  // "community": the JSON text as it came, "" when absent
  std::string status;     // "status"
  std::int64_t identity = 0;
  std::string username;
  std::string deviceID;    // "device_id"
  std::string mobileKey;   // "mobile_key"
  std::string wrappedKey;  // "wrapped_key"
  std::int64_t revision = 0;
  std::string ciphertext;
  std::string role;
  std::string updatedAt;      // "updated_at", passed on untouched
  std::int64_t expiresIn = 0;  // "expires_in"
  std::vector<ProgressRow> rows, accepted, conflicts;
  bool more = false;
  std::optional<PreferenceResponse> preferences;  // null or absent: nothing
  std::optional<CatalogResponse> catalog;
  std::optional<DownloadResponse> downloads;
};

// Reads a reply body. Fails (kPairUnavailable) unless it is one JSON object whose listed
// members have their types (null counts as absent).
[[nodiscard]] Result<PairResponse> decodePairResponse(std::string_view body);

// What came back from one exchange with the backend.
struct BackendReply {
  long status = 0;
  std::string body;
  bool cut = false;  // the body went past the limit and was not read further
};

// One POST of `jsonBody` to the backend origin + `path` with the bearer `token`, within
// `timeLimit` (or the caller's earlier deadline), reading at most `limit` bytes of reply.
// A redirect answer fails with kRedirectRefused; a time limit reached with "tempo limite
// esgotado"; other transport errors come back as the transport gives them (kind upstream).
// A cancelled caller gives "pedido cancelado" (kind cancelled); a token that is not one
// header value is refused before anything is sent.
[[nodiscard]] Result<BackendReply> postBackend(const Context& ctx, std::string_view path,
                                               std::string_view token,
                                               std::string_view jsonBody, std::size_t limit,
                                               std::chrono::milliseconds timeLimit,
                                               const BackendOptions& options);

// The pairing function's call: POST to `kPairPath` + `path` ("start", "poll", "desktop")
// within 20 seconds (or the caller's earlier deadline), reading at most kPairReplyLimit
// bytes. A reply that does not decode (or is longer) gives kPairUnavailable; a non-empty
// "error" is the error's text whatever the status, and the decoded record then goes to
// `failedReply` when given; otherwise any status but 200 gives "serviço HTTP <status>"
// (a 204's empty body reads as {}). Errors are those of postBackend or of kind upstream.
[[nodiscard]] Result<PairResponse> pairRPC(const Context& ctx, std::string_view path,
                                           std::string_view token, const nlohmann::json& body,
                                           const BackendOptions& options = {},
                                           PairResponse* failedReply = nullptr);

}  // namespace kelvane
