// A desktop and a phone's account on the backend double, for the account and exchange tests:
// a manual clock, a FakeAccount, the phone simulator ("ana") and a store in the test's own
// folder (where the per-user protection key stays).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/account/pair.h"
#include "app/base/clock.h"
#include "app/library/model.h"
#include "testing/fake_account.h"
#include "testing/fake_services.h"
#include "testing/phone_simulator.h"
#include "testing/service_client.h"

namespace kelvane {

class PairedDesktop : public ::testing::Test {
 protected:
  explicit PairedDesktop(const char* stem = "account")
      : dir(makeTempFolder(stem)), ca(testing::makeTestCA({testing::backendHost()})),
        fake(ca, clock), phone(fake.backend(), "ana") {
    setenv("XDG_DATA_HOME", (dir / "user-data").c_str(), 1);
    store = std::move(*loadStore(dir / "data", clock));
  }
  ~PairedDesktop() override { std::filesystem::remove_all(dir); }

  PairOptions options() const {
    PairOptions opts;
    opts.backend = fake.options(ca);
    return opts;
  }
  // A manager of `onStore` paired with `phone`'s account (trusted unless `temporary`).
  std::unique_ptr<PairManager> pair(Store& onStore, bool temporary = false) {
    auto m = newPairManager(onStore, options());
    auto started = m->start(ctx, temporary);
    EXPECT_TRUE(started) << started.error().message;
    EXPECT_TRUE(phone.approvePairing("KELVANE1:" + (*started)["code"].get<std::string>()));
    auto paired = m->status(ctx, false);
    EXPECT_TRUE(paired && (*paired)["status"] == "paired");
    return m;
  }
  std::unique_ptr<PairManager> pair(bool temporary = false) { return pair(*store, temporary); }

  std::vector<std::string> callsNamed(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& call : fake.calls()) {
      if (call.name == name) out.push_back(call.body.dump());
    }
    return out;
  }

  std::filesystem::path dir;
  ManualClock clock;
  testing::TestCA ca;
  testing::FakeAccount fake;
  testing::PhoneSimulator phone;
  std::unique_ptr<Store> store;
  Context ctx;
};

}  // namespace kelvane
