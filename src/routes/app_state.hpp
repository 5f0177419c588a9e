#pragma once
// The state every handler receives: read-only after creation, shared by reference
// counting, safe to use from any thread.

#include "credentials/metrics.hpp"
#include "credentials/spending.hpp"
#include "notifications/metrics.hpp"
#include "notifications/payload.hpp"
#include "notifications/replay.hpp"
#include "routes/invoice_waiters.hpp"
#include "routes/payments.hpp"
#include "wallet/client.hpp"
#include "lnurl/fetcher.hpp"

#include <memory>

namespace ostrand {

struct AppState {
    std::shared_ptr<wallet::Wallet> wallet;
    notifications::Sender notifications;
    // OSTRAND_SSE_REPLAY > 0: the last notifications, for clients that resume with
    // Last-Event-ID. Null: no replay and no event ids (the default).
    std::shared_ptr<notifications::ReplayLog> replay = nullptr;
    // Idempotency keys and the invoices being paid. Null: neither (tests of other
    // routes); the service always has one.
    std::shared_ptr<routes::Payments> payments = nullptr;
    // Where event streams count what they wrote and what they lost; it outlives
    // every stream. Null: not counted (tests of other routes).
    notifications::Metrics* notification_metrics = nullptr;
    // The spending books of credentials with a budget (memory, or the store). Null:
    // budgets are not enforced (tests of other routes).
    std::shared_ptr<credentials::Ledger> spending = nullptr;
    // A credentials file is in use: the wallet's RATE_LIMITED and QUOTA_EXCEEDED
    // answers become 429 and 403 (error_reply).
    bool limit_statuses = false;
    // Requests waiting on an invoice (GET /invoice/{payment_hash}?wait=S). Null: a
    // wait is answered by one lookup at once (tests of other routes).
    std::shared_ptr<routes::InvoiceWaiters> invoice_waiters = nullptr;
    // Where POST /pay/lnurl asks LNURL services. Null: that route answers 503
    // (tests of other routes).
    std::shared_ptr<lnurl::Fetcher> lnurl = nullptr;
    // A credentials file is in use: what each credential's payments spent, and its
    // payments refused at the cap or the budget, are counted here. Null: not counted.
    credentials::Metrics* credential_metrics = nullptr;
};

}  // namespace ostrand
