#pragma once
// The state every handler receives: read-only after creation, shared by reference
// counting, safe to use from any thread.

#include "notifications/payload.hpp"
#include "wallet/client.hpp"

#include <memory>

namespace ostrand {

struct AppState {
    std::shared_ptr<wallet::Wallet> wallet;
    notifications::Sender notifications;
};

}  // namespace ostrand
