/*
 * Answers one community action at a time from the AccountStorage passed in, keeping no state of
 * its own between calls. communityAction first checks the request object and the account, seeds
 * the starting rooms, then tests the action name against one branch after another until a branch
 * returns. Branches that change messages copy a room's list, edit the copy and write it back
 * whole, so two overlapping calls could lose an edit. Request fields go through small lenient
 * readers, which leaves each branch to reject the empty or zero value that a bad field turns into.
 */
#include "testing/community_relay.h"

#include <algorithm>

#include "app/base/digest.h"
#include "app/base/text.h"

namespace kelvane::testing {
namespace {

using nlohmann::json;

constexpr int kRulesVersion = 2;
constexpr std::size_t kKeptMessages = 200;
constexpr std::size_t kBodyLimit = 1500;  // code points

// A missing member and one of another type both read as "", so callers test for emptiness instead
// of handling type errors.
std::string text(const json& data, const char* name) {
  const auto it = data.find(name);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives 0 when the member is missing or not an integer; 2.0 is a float in JSON and reads as 0 too.
std::int64_t integer(const json& data, const char* name) {
  const auto it = data.find(name);
  return it != data.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string languageOf(const json& data) {
  const std::string language = text(data, "language");
  return language.empty() ? "pt-PT" : language;
}

// Runs on each accepted call but acts only while storage has no rooms at all, so one existing room
// of whatever kind stops the seeding. The language loop is the outer one, so both "pt-PT" rooms
// take their ids before the "en" pair.
void seedRooms(AccountStorage& storage) {
  if (!storage.rooms().empty()) return;
  for (const char* language : {"pt-PT", "en"}) {
    for (const auto& [slug, title] :
         {std::pair{"geral", "Geral"}, std::pair{"recomendacoes", "Recomendações"}}) {
      storage.putRoom({.id = "r" + std::to_string(storage.next("room")),
                       .slug = slug,
                       .title = title,
                       .kind = "standard",
                       .language = language});
    }
  }
}

// Returns a copy of the record, so later writes to storage can't leave the caller with a dangling
// reference. An empty or unknown id gives nullopt.
std::optional<RoomRecord> findRoom(const AccountStorage& storage, std::string_view id) {
  for (const RoomRecord& r : storage.rooms()) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

json roomItem(const RoomRecord& r) {
  return {{"id", r.id},     {"title", r.title},       {"slug", r.slug},
          {"kind", r.kind}, {"language", r.language}, {"banned", false}};
}

json messageItem(const MessageRecord& m) {
  return {{"id", m.id},
          {"author_id", m.author},
          {"username", m.username},
          {"created_at", m.createdAt},
          {"role", "user"},
          {"body", m.body}};
}

json userItem(std::int64_t id, const std::string& username) {
  return {{"id", id}, {"username", username}, {"online", true}, {"role", "user"}};
}

// The length is in bytes, which equals characters here because the allowed set is plain ASCII.
// Upper case fails, so create_room lowers the slug first: "Jazz_PT" arrives as "jazz_pt" and
// passes, while "ab" is too short.
bool validSlug(std::string_view slug) {
  return slug.size() >= 3 && slug.size() <= 24 && std::ranges::all_of(slug, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
         });
}

// Overwrites any id in `room` with a fresh one and checks nothing else; callers look for
// duplicates before coming here.
std::string makeRoom(AccountStorage& storage, RoomRecord room) {
  room.id = "r" + std::to_string(storage.next("room"));
  storage.putRoom(room);
  return room.id;
}

}  // namespace

Result<json> communityAction(AccountStorage& storage, std::int64_t identity,
                             std::string_view action, const json& data, const std::string& now) {
  if (!data.is_object()) return invalid("request_invalid");
  std::optional<AccountRecord> account = storage.account(identity);
  if (!account) return invalid("session_expired");
  // Placed ahead of the branches so that whichever action comes first, even "create_room", finds
  // the themed rooms already there. After a custom room was stored, seedRooms would no longer add
  // them.
  seedRooms(storage);

  if (action == "rules_status")
    return json{{"version", kRulesVersion}, {"accepted", account->rulesAccepted}};
  if (action == "rules_accept") {
    // A missing version reads as 0 and is refused like an outdated one, so acceptance can't be
    // recorded against rules other than kRulesVersion.
    if (integer(data, "version") != kRulesVersion) return invalid("rules_update_required");
    // Only a JSON true accepts. False, a missing member, 1 or "true" all store false, so this
    // action also withdraws an earlier acceptance.
    account->rulesAccepted = data.value("accepted", json()) == json(true);
    storage.putAccount(*account);
    return json::object();
  }
  if (action == "directory") {
    const std::string search = lowerASCII(text(data, "search"));
    json rooms = json::array();
    for (const RoomRecord& r : storage.rooms()) {
      // An empty search lists every room. Slugs are matched beside titles, so "recomendacoes"
      // typed without accents still finds "Recomendações".
      if (search.empty() || lowerASCII(r.title).contains(search) || r.slug.contains(search))
        rooms.push_back(roomItem(r));
    }
    return json{{"me", userItem(identity, account->username)},
                {"rooms", rooms},
                {"contacts", json::array()},
                {"online_users", json::array()},
                {"preferences", json::array()},
                {"can_admin", false}};
  }
  if (action == "room") {
    const auto room = findRoom(storage, text(data, "room"));
    if (!room) return notFound("room_not_found");
    json messages = json::array();
    // Keyed by account id, so each author appears once, in id order. The caller goes in first and
    // emplace never replaces an entry: the caller is listed even in a silent room, under the
    // account's current name, and other authors under the name on their oldest kept message.
    std::map<std::int64_t, std::string> people{{identity, account->username}};
    for (const MessageRecord& m : storage.messages(room->id)) {
      messages.push_back(messageItem(m));
      people.emplace(m.author, m.username);
    }
    json participants = json::array();
    for (const auto& [id, name] : people) participants.push_back(userItem(id, name));
    return json{{"title", room->title},
                {"kind", room->kind},
                {"role", room->owner == identity ? "owner" : "user"},
                {"messages", messages},
                {"participants", participants},
                {"moderators", json::array()}};
  }
  if (action == "send_room") {
    const auto room = findRoom(storage, text(data, "room"));
    if (!room) return notFound("room_not_found");
    const std::string body = text(data, "body");
    // UTF-8 validity is tested before code points are counted. The limit applies to the body as
    // sent, surrounding spaces included, and the body is stored untrimmed.
    if (!validUTF8(body) || trimSpace(body).empty() || codePointCount(body) > kBodyLimit)
      return invalid("request_invalid");
    std::vector<MessageRecord> messages = storage.messages(room->id);
    messages.push_back({.id = storage.next("message"),
                        .room = room->id,
                        .author = identity,
                        .username = account->username,
                        .createdAt = now,
                        .body = body});
    // One removal is enough because each send adds one message: with 200 kept, the push makes 201
    // and the oldest, at the front, goes.
    if (messages.size() > kKeptMessages) messages.erase(messages.begin());
    storage.putMessages(room->id, messages);
    return json::object();
  }
  if (action == "create_room") {
    const std::string slug = lowerASCII(text(data, "slug"));
    if (!validSlug(slug)) return invalid("room_invalid");
    const std::string language = languageOf(data);
    for (const RoomRecord& r : storage.rooms()) {
      // A slug is unique within its language, whatever the room's kind; the same slug may exist
      // once in "pt-PT" and once in "en".
      if (r.slug == slug && r.language == language) return invalid("room_taken");
    }
    return json{{"id", makeRoom(storage, {.slug = slug,
                                          .title = slug,
                                          .kind = "custom",
                                          .language = language,
                                          .owner = identity})}};
  }
  if (action == "podcast_room") {
    const std::string feed = text(data, "feed");
    const std::string title = text(data, "title");
    if (!isHex(feed, 64) || trimSpace(title).empty() || codePointCount(title) > 200)
      return invalid("room_invalid");
    const std::string language = languageOf(data);
    for (const RoomRecord& r : storage.rooms()) {
      // Asking again for the same feed and language returns the existing room's id, so the call
      // can be repeated freely. The title sent with a later call is then ignored.
      if (r.kind == "podcast" && r.feed == feed && r.language == language)
        return json{{"id", r.id}};
    }
    // The slug is just the first 12 of the feed's 64 hex digits; the full `feed` value is what
    // identifies the room in the search above.
    return json{{"id", makeRoom(storage, {.slug = feed.substr(0, 12),
                                          .title = title,
                                          .kind = "podcast",
                                          .language = language,
                                          .feed = feed})}};
  }
  if (action == "delete_message") {
    const auto room = findRoom(storage, text(data, "room"));
    if (!room) return notFound("room_not_found");
    const std::int64_t id = integer(data, "message");
    std::vector<MessageRecord> messages = storage.messages(room->id);
    // A missing or non-integer "message" becomes id 0, which matches nothing as message ids start
    // at 1, so it ends in the not-found reply.
    const auto it = std::ranges::find(messages, id, &MessageRecord::id);
    if (it == messages.end()) return notFound("request_invalid");
    if (it->author != identity) return invalid("permission_denied");
    messages.erase(it);
    storage.putMessages(room->id, messages);
    return json::object();
  }
  if (action == "room_updates") {
    const json asked = data.value("rooms", json::array());
    if (!asked.is_array()) return invalid("request_invalid");
    json out = json::array();
    for (const json& item : asked) {
      if (!item.is_object()) return invalid("request_invalid");
      const std::string id = text(item, "id");
      const auto room = findRoom(storage, id);
      // An unknown room is reported in its own entry and the rest of the batch goes on, whereas an
      // item that isn't an object fails the whole request.
      if (!room) {
        out.push_back({{"id", id}, {"unavailable", true}});
        continue;
      }
      const std::int64_t after = integer(item, "after");
      std::int64_t latest = 0;
      int count = 0;
      int mentions = 0;
      const std::string mention = "@" + account->username;
      for (const MessageRecord& m : storage.messages(id)) {
        // `latest` covers all kept messages, the caller's own and old ones included, while the
        // counts below skip both. With after = 4, an own message 5 and another account's message
        // 6, the result is latest 6, count 1. A room without messages gives latest 0.
        latest = std::max(latest, m.id);
        if (m.id <= after || m.author == identity) continue;
        ++count;
        if (m.body.contains(mention)) ++mentions;
      }
      out.push_back({{"id", id}, {"latest", latest}, {"count", count}, {"mentions", mentions}});
    }
    return json{{"rooms", out}};
  }
  // Unlisted actions still had to pass the object and account checks above.
  return json::object();
}

}  // namespace kelvane::testing
