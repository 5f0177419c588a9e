#pragma once
// The wallet as the routes see it when metrics are on: every NIP-47 request is passed
// on to the real client and counted by method and outcome (ok, timeout, other, or the
// wallet's error code) with its duration. The wallet itself knows nothing of it.

#include "common/metrics.hpp"
#include "wallet/client.hpp"

#include <memory>

namespace ostrand {

// How a failed wallet call ended, as the metrics name it: timeout, the wallet's error
// code, or other.
metrics::WalletOutcome wallet_outcome(const wallet::Error& error);

std::shared_ptr<wallet::Wallet> metered_wallet(std::shared_ptr<wallet::Wallet> inner,
                                               metrics::Registry& registry);

}  // namespace ostrand
