// The real service on 127.0.0.1, spoken to over real sockets: the gate, the security
// headers, the connection's limits and deadlines, and the dispatcher's body rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/service_client.h"

namespace kelvane {
// It is declared outside the unnamed namespace on purpose of linkage: inside, it would name a
// different function, local to this file, and the link would fail.
PageSet fixtureHttpPages();

namespace {

using namespace std::chrono_literals;

// Whole values are compared, so adding or reordering a single source in the policy fails here.
// Refusals, redirects and partial replies go through this check as well as ordinary ones, and the
// label tells which reply failed.
void expectSecurityHeaders(const HttpReply& r, const std::string& label) {
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << label;
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << label;
  EXPECT_EQ(r.header("Cache-Control"), "no-store") << label;
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << label;
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' https: data:; "
            "media-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'self'")
      << label;
}

// Each test starts its own service with the default limits and the fixture pages. The port differs
// from service to service, so the helpers build the cookie, origin and port from the running one.
class ServiceHttp : public ::testing::Test {
 protected:
  TestService service{ServerLimits{}, fixtureHttpPages()};
  std::string cookie() const { return "kelvane_session=" + service.token(); }
  std::string origin() const { return "http://" + service.host(); }
  std::string port() const { return service.host().substr(service.host().rfind(':') + 1); }
};

TEST_F(ServiceHttp, GateOverRealRequests) {
  struct Case {
    const char* label;
    const char* method;
    std::string target;
    std::vector<Header> headers;
    int status;
    std::string body;
  };
  const std::string host = service.host();
  const std::string t = service.token();
  // The rows also fix the order of the checks. A wrong Host is refused with 403 even with a good
  // cookie, and a POST with a wrong Origin gets 403 and not 401 although it has no cookie. Only a
  // request past both can get the 401, and only one with a session learns whether a page exists.
  // HEAD does not exchange the token, and a wrong token does no harm to a request that already has
  // the cookie.
  const Case cases[] = {
      {"localhost Host with cookie", "GET", "/api/state", {{"Host", "localhost:" + port()}, {"Cookie", cookie()}}, 403, "Host inválido\n"},
      {"other port", "GET", "/api/alive", {{"Host", "127.0.0.1:1"}, {"Cookie", cookie()}}, 403, "Host inválido\n"},
      {"POST without Origin", "POST", "/api/exit", {{"Host", host}, {"Cookie", cookie()}}, 403, "Origem inválida\n"},
      {"POST with localhost Origin, no cookie", "POST", "/api/exit", {{"Host", host}, {"Origin", "http://localhost:" + port()}}, 403, "Origem inválida\n"},
      {"state without cookie", "GET", "/api/state", {{"Host", host}}, 401, "Abre a aplicação através do executável Kelvane Podcasts.\n"},
      {"wrong t, no cookie", "GET", "/?t=0000", {{"Host", host}}, 401, "Abre a aplicação através do executável Kelvane Podcasts.\n"},
      {"HEAD with the token", "HEAD", "/?t=" + t, {{"Host", host}}, 401, ""},
      {"wrong t with cookie", "GET", "/?t=0000", {{"Host", host}, {"Cookie", cookie()}}, 200, "<!doctype html>\n<title>fixture</title>\n<p>fixture page</p>\n"},
      {"/api without slash", "GET", "/api", {{"Host", host}, {"Cookie", cookie()}}, 404, "404 page not found\n"},
      {"POST on a page", "POST", "/", {{"Host", host}, {"Origin", origin()}, {"Cookie", cookie()}}, 405, "Método inválido\n"},
      {"unknown page", "GET", "/missing.js", {{"Host", host}, {"Cookie", cookie()}}, 404, "404 page not found\n"},
      {"alive", "GET", "/api/alive", {{"Host", host}, {"Cookie", cookie()}}, 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    // Each case opens its own connection, since a refusal by the gate closes the one it came on.
    HttpClient client(service.host());
    auto reply = client.send(c.method, c.target, c.headers);
    ASSERT_TRUE(reply) << c.label << ": " << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.label;
    EXPECT_EQ(reply->body, c.body) << c.label;
    // No row makes a valid token exchange, so none may hand out a cookie.
    EXPECT_FALSE(reply->has("Set-Cookie")) << c.label;
    expectSecurityHeaders(*reply, c.label);
    if (c.status == 401 || c.status == 403 || c.status == 404 || c.status == 405) {
      EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8") << c.label;
    }
  }
}

TEST_F(ServiceHttp, TokenExchangeThenPages) {
  HttpClient client(service.host());
  // The token is sent without a cookie, as on a first visit. The reply trades it for the session
  // cookie and redirects to an address without the token.
  auto exchange = client.send("GET", "/?t=" + service.token(), {{"Host", service.host()}});
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->status, 303);
  EXPECT_EQ(exchange->header("Location"), "/");
  // The exact match also proves that no Domain, Expires or Max-Age is set, so the cookie belongs
  // to this host and lasts for the browser session.
  EXPECT_EQ(exchange->header("Set-Cookie"), cookie() + "; Path=/; HttpOnly; SameSite=Strict");
  expectSecurityHeaders(*exchange, "303");

  const HttpReply page = service.request(client, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(page.has("Last-Modified"));
  const HttpReply head = service.request(client, "HEAD", "/style.css");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length that GET would send, 25 bytes, but carries no body.
  EXPECT_EQ(head.header("Content-Length"), "25");
  EXPECT_EQ(head.body, "");
  const HttpReply redirect = service.request(client, "GET", "/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "./");
  // A range of -3 asks for the last three bytes. Of 25 bytes, numbered 0 to 24, these are 22 to
  // 24.
  auto ranged = client.send("GET", "/style.css", {{"Host", service.host()}, {"Cookie", cookie()}, {"Range", "bytes=-3"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, " }\n");
  EXPECT_EQ(ranged->header("Content-Range"), "bytes 22-24/25");
  expectSecurityHeaders(*ranged, "206");
}

TEST_F(ServiceHttp, WrongMethodAnswersWithoutWaitingForTheBody) {
  // The body is announced but never sent: the reply must not wait for it.
  HttpClient client(service.host());
  // The route exists but does not take GET, so the method can be refused from the header alone.
  ASSERT_TRUE(client.sendRaw("GET /api/entry HTTP/1.1\r\nHost: " + service.host() + "\r\nCookie: " + cookie() +
                             "\r\nContent-Length: 100000\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  // If the service waited for the 100000 bytes, nothing would have arrived by the end of this time
  // and the status check below would fail.
  const std::string raw = client.readUntilClosed(1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms + 500ms);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 405")) << raw;
  EXPECT_NE(raw.find("{\"error\":\"método inválido\"}\n"), std::string::npos) << raw;
}

TEST_F(ServiceHttp, OversizedBodiesAreRefusedAndTheConnectionGoesOn) {
  HttpClient client(service.host());
  // The body is one byte over 32768.
  const HttpReply big = service.request(client, "POST", "/api/entry", std::string(32769, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "{\"error\":\"pedido inválido\"}\n");
  expectSecurityHeaders(big, "400");
  // The refusal must leave the connection in step: leftovers of the large body must not be read as
  // the start of this request.
  EXPECT_EQ(service.request(client, "GET", "/api/alive").status, 200) << "same connection";

  // A chunked body has no length up front; it is cut at the limit as it arrives.
  HttpClient chunked(service.host());
  const std::string chunk(5000, 'x');
  std::string raw = "POST /api/progress HTTP/1.1\r\nHost: " + service.host() + "\r\nOrigin: " + origin() +
                    "\r\nCookie: " + cookie() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 1388 is 4096 + 768 + 128 + 8, the 5000 bytes of the chunk. The
  // chunk of size 0 ends the body.
  raw += "1388\r\n" + chunk + "\r\n0\r\n\r\n";
  ASSERT_TRUE(chunked.sendRaw(raw));
  const std::string answer = chunked.readUntilClosed(1000ms);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("pedido inválido"), std::string::npos);
}

TEST_F(ServiceHttp, OversizedHeaderIsRefused) {
  HttpClient client(service.host());
  // The padding alone is over the 32768 bytes allowed for the header block, whatever the other
  // headers add.
  auto reply = client.send("GET", "/api/alive",
                           {{"Host", service.host()}, {"Cookie", cookie()}, {"X-Pad", std::string(33000, 'p')}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  // The rest of an oversized header is not read as another request, because the connection ends
  // with the reply.
  EXPECT_TRUE(reply->closed);
  expectSecurityHeaders(*reply, "431");
  // Just under the limit still passes.
  HttpClient fits(service.host());
  auto ok = fits.send("GET", "/api/alive", {{"Host", service.host()}, {"Cookie", cookie()}, {"X-Pad", std::string(30000, 'p')}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// A raw exchange: `request` is written on a thread of its own (the service may stop
// reading it), and whatever comes back is read until the service closes.
std::string exchange(const std::string& host, const std::string& request, std::chrono::milliseconds timeout = 3s) {
  const int port = std::stoi(host.substr(host.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "connect failed";
  // The thread uses the request and the socket by reference, so it must be joined before this
  // function returns.
  std::thread writer([&] {
    for (std::size_t at = 0; at < request.size();) {
      // send may take only part of what it is given, so the loop goes on from where it stopped.
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise the signal
      // would end the test process.
      const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  });
  std::string out;
  // The deadline covers the whole exchange. The time left is worked out again before each wait, so
  // a slow trickle of bytes cannot extend it.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (char buffer[16384];;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      // A reset is marked in the text, after whatever had already arrived, so a failure message
      // shows how the connection ended.
      out += "<reset>";
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown above wakes a writer still blocked in send. The socket is closed only after the
  // join, because its number could otherwise be reused while the thread still writes to it.
  writer.join();
  ::close(fd);
  return out;
}

TEST_F(ServiceHttp, MessageEdgeCases) {
  // Asking for the connection to be closed lets exchange() return at the end of the reply and not
  // at its timeout.
  const std::string head = "Host: " + service.host() + "\r\nCookie: " + cookie() + "\r\nConnection: close\r\n";
  const std::string post = head + "Origin: " + origin() + "\r\n";
  const auto padded = [&](std::size_t total) {  // a header block of exactly `total` bytes
    std::string start = "GET /api/alive HTTP/1.1\r\n" + head + "X-Pad: ";
    // The 4 is the two line ends that finish the block. If the start takes 150 bytes, a total of
    // 32768 needs 32614 letters. The total must be at least the start plus 4, or the unsigned
    // subtraction wraps round.
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  struct Case {
    const char* label;
    std::string request;
    const char* statusLine;
    const char* bodyHas;
  };
  // A range with an unknown unit or with its ends reversed is ignored and the whole file is sent,
  // while a valid range beyond the file gets 416. The 8 MB body is refused while the writer is
  // still sending it, and the reply must reach the client all the same. The last two rows sit on
  // both sides of the header limit.
  const Case cases[] = {
      {"two Host headers", "GET /api/alive HTTP/1.1\r\n" + head + "Host: " + service.host() + "\r\n\r\n",
       "HTTP/1.1 400", "400 Bad Request"},
      {"upper-case range unit", "GET /style.css HTTP/1.1\r\n" + head + "Range: BYTES=0-1\r\n\r\n",
       "HTTP/1.1 206", "Content-Range: bytes 0-1/"},
      {"unknown range unit", "GET /style.css HTTP/1.1\r\n" + head + "Range: items=0-1\r\n\r\n",
       "HTTP/1.1 200", "Accept-Ranges: bytes"},
      {"invalid range", "GET /style.css HTTP/1.1\r\n" + head + "Range: bytes=5-3\r\n\r\n", "HTTP/1.1 200",
       "Accept-Ranges: bytes"},
      {"range past the end", "GET /style.css HTTP/1.1\r\n" + head + "Range: bytes=999999-\r\n\r\n",
       "HTTP/1.1 416", "Content-Range: bytes */"},
      {"malformed chunk size",
       "POST /api/progress HTTP/1.1\r\n" + post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400", "pedido inválido"},
      {"body over its limit, still being sent",
       "POST /api/entry HTTP/1.1\r\n" + post + "Content-Length: 8000000\r\n\r\n" + std::string(8'000'000, ' '),
       "HTTP/1.1 400", "pedido inválido"},
      {"header block of exactly 32768 bytes", padded(32768), "HTTP/1.1 200", "{\"ok\":true}"},
      {"header block of 32769 bytes", padded(32769), "HTTP/1.1 431", "Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    const std::string reply = exchange(service.host(), c.request);
    EXPECT_TRUE(reply.starts_with(c.statusLine)) << c.label << ": " << reply.substr(0, 200);
    // The search covers the whole raw reply, so the expected text may be in the headers as well as
    // in the body.
    EXPECT_NE(reply.find(c.bodyHas), std::string::npos) << c.label << ": " << reply.substr(0, 400);
  }
}

TEST_F(ServiceHttp, ExitAnswersFirstThenStopsTheService) {
  const HttpReply reply = service.post("/api/exit", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  EXPECT_TRUE(service.serving()) << "the reply comes before the service closes";
  // The stop comes at some moment after the reply, so the test looks again every 10 ms and gives
  // up after three seconds.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (service.serving() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(service.serving());
}

TEST_F(ServiceHttp, SlowHeaderIsCutAtTenSeconds) {
  HttpClient slow(service.host());
  ASSERT_TRUE(slow.sendRaw("GET /api/alive HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  // One header byte a second: each arrives in time, the whole header never does.
  for (int i = 0; i < 14 && !cut; ++i) {
    // A failed send means that the connection is already gone. The loop then ends with cut still
    // false, and the check after it asks once more.
    if (!slow.sendRaw("X")) break;
    // This wait also sets the pace: it takes up to a second when the service has not closed, so 14
    // rounds reach well past the ten seconds.
    cut = slow.closedByServer(1000ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(cut || slow.closedByServer(100ms));
  // The limit runs from the start of the header. One that began again with each byte would not
  // have cut the connection within this window.
  EXPECT_GT(elapsed, 9s);
  EXPECT_LT(elapsed, 12s);
  EXPECT_EQ(service.get("/api/alive").status, 200);
}

TEST_F(ServiceHttp, FloodWithoutTheSessionCannotLockThePagesOut) {
  // This client proves its session before the flood begins and stays connected through it.
  HttpClient served(service.host());
  EXPECT_EQ(service.request(served, "GET", "/api/alive").status, 200);
  // 300 connections that say nothing, 300 that are refused by the gate and stay open: more
  // than the 256 slots between them.
  std::vector<std::unique_ptr<HttpClient>> flood;
  for (int i = 0; i < 300; ++i) {
    // The clients are kept in the vector to the end of the test, so the silent connections stay
    // open while the page is served.
    flood.push_back(std::make_unique<HttpClient>(service.host()));
    ASSERT_TRUE(flood.back()->sendRaw(""));
  }
  int refusedClosed = 0;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<HttpClient>(service.host()));
    // Odd numbers send a good cookie with the wrong Host and get 403, even ones the right Host
    // without a cookie and get 401: 150 of each.
    const std::vector<Header> wrong = i % 2 ? std::vector<Header>{{"Host", "localhost:" + port()}, {"Cookie", cookie()}}
                                            : std::vector<Header>{{"Host", service.host()}};
    auto reply = flood.back()->send("GET", "/api/alive", wrong);
    if (reply && (reply->status == 403 || reply->status == 401) && reply->closed) ++refusedClosed;
  }
  EXPECT_EQ(refusedClosed, 300) << "every refusal ends its connection";

  const auto start = std::chrono::steady_clock::now();
  // This is a new connection, made while the flood still holds its own, so it has to find a place
  // among them.
  HttpClient page(service.host());
  const HttpReply reply = service.request(page, "GET", "/api/alive");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(reply.status, 200) << "a page's request after the flood";
  // The time is printed for information only; no limit on it is checked.
  std::printf("a page's request after 300 silent and 300 refused connections: %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(service.request(served, "GET", "/api/alive").status, 200) << "the served client carries on";
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The server runs here without the application, with a handler that answers only when its request
// is cancelled or five seconds have passed.
TEST(ServerAlone, ClientThatHangsUpCancelsItsRequest) {
  auto server = Server::listenLoopback();
  ASSERT_TRUE(server);
  std::atomic<bool> sawCancel{false};
  std::thread serving([&] {
    (void)(*server)->serve([&](Request& req) {
      // The limit lets the handler end even if no cancellation comes. The flag then stays false
      // and the test fails, where an endless wait would hang the join.
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!req.context.cancelled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      sawCancel = req.context.cancelled();
      return plainText(200, "late");
    });
  });
  {
    HttpClient client((*server)->host());
    ASSERT_TRUE(client.sendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The pause gives the request time to reach the handler, so the client leaves during the work
    // and not before it.
    std::this_thread::sleep_for(200ms);
  }  // the client goes away before the answer
  // The flag is set on another thread some time after the client has gone, so it is watched for up
  // to three seconds.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!sawCancel && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sawCancel);
  (*server)->close();
  // Closing the server makes serve() return. The join must follow, since destroying a thread that
  // was not joined ends the process, and the handler uses the flag declared above.
  serving.join();
}

}  // namespace
}  // namespace kelvane
