// The window's web view really plays the episode formats the pages meet (MP3, AAC in MP4,
// Opus in Ogg) and runs Web Audio analysis, with the GStreamer plugins the product
// installs. The fixtures are made at test time with GStreamer's own encoders; a plain
// server on 127.0.0.1 serves them to the real window and collects what the page reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/service/byte_range.h"
#include "app/service/server.h"
#include "platform/window.h"
#include "testing/service_client.h"
#include "tests/app/gui_leaks.h"

// LeakSanitizer looks this function up by its exact C name when it starts, so it needs extern "C"
// and must stay outside the namespaces.
extern "C" const char* __lsan_default_suppressions() { return kGuiLeakSuppressions; }

namespace kelvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kPage[] = "<!doctype html><title>audio</title><script src=\"/test.js\"></script>";
// Each of the four checks reports once under its own name: mp3, aac, opus and webaudio. A plain
// format passes when its clock gets beyond 0.5 seconds, which shows playback and not just a loaded
// header; done is needed because timeupdate keeps firing after that. The analyser sits between the
// media element and the output, and its check passes at a sample peak above 0.01, so a graph that
// runs but carries silence fails after 8 seconds.
constexpr char kScript[] = R"JS(
'use strict';
const report = (name, ok, detail) =>
  fetch('/report?name=' + name + '&ok=' + (ok ? 1 : 0) + '&detail=' + encodeURIComponent(detail || ''));
function tryAudio(name, src) {
  const a = new Audio(src);
  let done = false;
  const finish = (ok, detail) => { if (!done) { done = true; a.pause(); report(name, ok, detail); } };
  a.addEventListener('timeupdate', () => { if (a.currentTime > 0.5) finish(true, String(a.currentTime)); });
  a.addEventListener('error', () => finish(false, a.error ? 'media error ' + a.error.code : 'error'));
  a.play().catch((e) => finish(false, 'play: ' + e.name));
}
tryAudio('mp3', '/a.mp3');
tryAudio('aac', '/a.m4a');
tryAudio('opus', '/a.opus');
(async () => {
  try {
    const context = new AudioContext();
    const media = new Audio('/b.mp3');
    const analyser = context.createAnalyser();
    context.createMediaElementSource(media).connect(analyser);
    analyser.connect(context.destination);
    await context.resume();
    await media.play();
    const samples = new Float32Array(analyser.fftSize);
    const start = Date.now();
    let peak = 0;
    const look = () => {
      analyser.getFloatTimeDomainData(samples);
      for (const v of samples) peak = Math.max(peak, Math.abs(v));
      if (peak > 0.01) report('webaudio', true, String(peak));
      else if (Date.now() - start > 8000) report('webaudio', false, 'silent');
      else setTimeout(look, 100);
    };
    look();
  } catch (e) {
    report('webaudio', false, e.name + ': ' + e.message);
  }
})();
)JS";

// Binary mode keeps the encoded bytes as they are. A file that cannot be opened gives an empty
// string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WindowAudio, PlaysTheEpisodeFormatsAndWebAudio) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  if (std::system("command -v gst-launch-1.0 >/dev/null") != 0) GTEST_SKIP() << "no gst-launch-1.0";
  const fs::path root = makeTempFolder("kelvane-audio");
  // At the source's default of 1024 samples a buffer, 120 buffers are 122880 samples, about 2.8
  // seconds at 44.1 kHz, well past the 0.5 seconds the page waits for. The fixed count also ends
  // the stream, which lets mp4mux finish its index.
  const std::string tone = "gst-launch-1.0 -q audiotestsrc num-buffers=120 ! audioconvert ! audioresample ! ";
  ASSERT_EQ(std::system((tone + "lamemp3enc ! filesink location=" + (root / "a.mp3").string()).c_str()), 0);
  ASSERT_EQ(std::system((tone + "avenc_aac ! mp4mux ! filesink location=" + (root / "a.m4a").string()).c_str()), 0);
  ASSERT_EQ(std::system((tone + "opusenc ! oggmux ! filesink location=" + (root / "a.opus").string()).c_str()), 0);

  // The map is filled before the serving thread starts and never changes, so the handler reads it
  // without the lock.
  const std::map<std::string, std::pair<std::string, std::string>> files = {
      {"/", {kPage, "text/html; charset=utf-8"}},
      {"/test.js", {kScript, "text/javascript; charset=utf-8"}},
      {"/a.mp3", {readFile(root / "a.mp3"), "audio/mpeg"}},
      {"/b.mp3", {readFile(root / "a.mp3"), "audio/mpeg"}},
      {"/a.m4a", {readFile(root / "a.m4a"), "audio/mp4"}},
      {"/a.opus", {readFile(root / "a.opus"), "audio/ogg"}},
  };
  std::mutex mu;
  std::map<std::string, std::pair<bool, std::string>> reports;  // guarded by mu
  // Set by the fourth report or by the time limit, whichever comes first.
  platform::DoneSignal done;
  auto server = Server::listenLoopback();
  ASSERT_TRUE(server);
  std::thread serving([&] {
    (void)(*server)->serve([&](Request& req) {
      if (req.path == "/report") {
        std::lock_guard lock(mu);
        reports[req.queryValue("name")] = {req.queryValue("ok") == "1", req.queryValue("detail")};
        // The map counts distinct names, so a repeated report cannot end the run early. Failures
        // count too: four bad results close the window at once instead of using up the time limit.
        if (reports.size() == 4) done.set();
        return plainText(200, "ok");
      }
      const auto it = files.find(req.path);
      if (it == files.end()) return plainText(404, "404 page not found");
      return bytesResponse(req, it->second.first, it->second.second);
    });
  });
  // 300 waits of 100 ms give the page about 30 seconds, longer than the script's own 8 second
  // limit for silence. Polling lets this thread end soon after the reports are in.
  std::thread timeout([&] {
    for (int i = 0; i < 300 && !done.isSet(); ++i) std::this_thread::sleep_for(100ms);
    done.set();
  });
  const platform::WindowOptions options{.title = "Kelvane audio test",
                                        .width = 800,
                                        .height = 600,
                                        .webDataFolder = root / "web",
                                        .iconPNG = {},
                                        .url = "http://" + (*server)->host() + "/"};
  const Status shown = platform::openWindow(options, done);
  // Both threads are joined before the next ASSERT, because returning with a joinable std::thread
  // would terminate the process. The server is closed before serving is joined, since that thread
  // is still inside serve until then.
  timeout.join();
  (*server)->close();
  serving.join();
  ASSERT_TRUE(shown) << shown.error().message;
  std::lock_guard lock(mu);
  for (const char* name : {"mp3", "aac", "opus", "webaudio"}) {
    // The presence check comes first because operator[] would add an empty failed entry and hide
    // that the page never reported.
    ASSERT_TRUE(reports.contains(name)) << name << " never reported";
    EXPECT_TRUE(reports[name].first) << name << ": " << reports[name].second;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelvane
