#pragma once
// A test suite that shares one relay and one wallet service (tests/peers) among its
// tests, started once for the suite; a test is skipped without the peers and fails
// when they could not be started.
//
//   class MySuite : public test::PeerSuite<MySuite> {};
//   TEST_F(MySuite, Something) { ... relay().url ... wallet().uri ... }
//
// The template parameter gives each suite its own pair of processes; `Base` may be a
// ::testing::TestWithParam<T> for a parameterised suite.

#include "support/peers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace ostrand::test {

template <class Suite, class Base = ::testing::Test>
class PeerSuite : public Base {
protected:
    static void SetUpTestSuite() {
        if (!peers_available()) return;
        try {
            relay_ = std::make_unique<RelayProcess>(RelayProcess::start());
            wallet_ = std::make_unique<WalletProcess>(WalletProcess::start({relay_->url}));
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        wallet_.reset();
        relay_.reset();
    }
    void SetUp() override {
        OSTRAND_SKIP_WITHOUT_PEERS();
        ASSERT_TRUE(wallet_) << start_error_;
    }

    static RelayProcess& relay() { return *relay_; }
    static WalletProcess& wallet() { return *wallet_; }

private:
    static inline std::unique_ptr<RelayProcess> relay_;
    static inline std::unique_ptr<WalletProcess> wallet_;
    static inline std::string start_error_;
};

}  // namespace ostrand::test
