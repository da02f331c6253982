// The fixture of the exchange tests: a desktop's store and pairing manager in a temporary
// folder (XDG_DATA_HOME pointed into it), the account backend double on a manual clock, and
// the phone simulator holding the account ("ana") as the user's other device.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "app/account/pair.h"
#include "app/library/model.h"
#include "testing/fake_account.h"
#include "testing/fake_services.h"
#include "testing/phone_simulator.h"
#include "testing/service_client.h"

namespace kelvane {

class AccountFixture : public ::testing::Test {
 protected:
  explicit AccountFixture(const char* stem)
      : dir(makeTempFolder(stem)), ca(testing::makeTestCA({testing::backendHost()})), fake(ca, clock),
        phone(fake.backend(), "ana") {
    setenv("XDG_DATA_HOME", (dir / "user-data").c_str(), 1);
    store = std::move(*loadStore(dir / "data", clock));
    PairOptions options;
    options.backend = fake.options(ca);
    pair = newPairManager(*store, options);
  }
  ~AccountFixture() override { std::filesystem::remove_all(dir); }

  // Pairs with `with` (the fixture's phone unless given).
  void paired(testing::PhoneSimulator* with = nullptr) {
    Context ctx;
    auto started = pair->start(ctx, false);
    ASSERT_TRUE(started);
    ASSERT_TRUE((with ? *with : phone).approvePairing((*started)["code"].get<std::string>()));
    ASSERT_EQ((*pair->status(ctx, false))["status"], "paired");
  }

  std::filesystem::path dir;
  ManualClock clock;
  testing::TestCA ca;
  testing::FakeAccount fake;
  testing::PhoneSimulator phone;
  std::unique_ptr<Store> store;
  std::unique_ptr<PairManager> pair;
};

}  // namespace kelvane
