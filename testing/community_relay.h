// The account's community as the backend runs it for a paired computer: a small relay that
// keeps per-room messages (the newest 200 of each room), enough for the pages to be tried.
// Rooms: two themed rooms per language ("geral", "recomendacoes") seeded on first use for
// "pt-PT" and "en", rooms made with "create_room" (kind "custom") and one room per podcast
// feed and language ("podcast_room", kind "podcast"). Room ids are texts ("r1", ...),
// message ids count up from 1 across rooms.
//   "rules_status" -> {"version": 2, "accepted"}   "rules_accept" {"version": 2, "accepted": true}
//   "directory" {"search"} -> {"me", "rooms", "contacts", "online_users", "preferences",
//                              "can_admin": false}
//   "room" {"room"} -> {"title", "kind", "role", "messages", "participants", "moderators"}
//   "send_room" {"room", "body"}; "create_room" {"slug"} -> {"id"};
//   "podcast_room" {"feed", "title"} -> {"id"}; "delete_message" {"room", "message"} (own
//   messages only); "room_updates" {"rooms": [{"id", "after"}]} -> {"rooms": [{"id",
//   "latest", "count", "mentions", "unavailable"}]}
// Every other action is accepted with an empty object and keeps nothing.
// Called by AccountBackend under its lock; not safe for concurrent use on its own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/base/error.h"
#include "testing/account_storage.h"

namespace kelvane::testing {

// The reply of one community action for the account `identity`; errors carry the code
// ("room_not_found", "room_invalid", "room_taken", "request_invalid", ...).
[[nodiscard]] Result<nlohmann::json> communityAction(AccountStorage& storage, std::int64_t identity,
                                                     std::string_view action,
                                                     const nlohmann::json& data,
                                                     const std::string& now);

}  // namespace kelvane::testing
