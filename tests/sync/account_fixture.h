// The fixture of the exchange tests: the account tests' desktop and phone, with one pairing
// manager over the store that the tests pair when they need to.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/account/pair.h"
#include "tests/account/account_fixture.h"

namespace kelvane {

class AccountFixture : public PairedDesktop {
 protected:
  explicit AccountFixture(const char* stem) : PairedDesktop(stem), pair(newPairManager(*store, options())) {}

  // Pairs with `with` (the fixture's phone unless given).
  void paired(testing::PhoneSimulator* with = nullptr) {
    Context ctx;
    auto started = pair->start(ctx, false);
    ASSERT_TRUE(started);
    ASSERT_TRUE((with ? *with : phone).approvePairing((*started)["code"].get<std::string>()));
    ASSERT_EQ((*pair->status(ctx, false))["status"], "paired");
  }

  // The manager the exchange works with (it stands in for PairedDesktop::pair here).
  std::unique_ptr<PairManager> pair;
};

}  // namespace kelvane
