/*
 * Turns wallet enums into fixed text: lowercase names from the to_string overloads, and a
 * CamelCase form of the notification type from display_name. The results point at string literals,
 * so they stay valid for the life of the program.
 */
#include "wallet/client.hpp"

namespace ostrand::wallet {

std::string_view to_string(TransactionType t) {
    switch (t) {
    case TransactionType::incoming: return "incoming";
    case TransactionType::outgoing: return "outgoing";
    }
    // Reached only by a value outside the enumerators above, such as a cast integer; the other
    // functions end in the same kind of fallback.
    return "incoming";
}

std::string_view to_string(TransactionState s) {
    switch (s) {
    case TransactionState::pending: return "pending";
    case TransactionState::settled: return "settled";
    case TransactionState::expired: return "expired";
    case TransactionState::failed: return "failed";
    case TransactionState::accepted: return "accepted";
    }
    return "pending";
}

std::string_view to_string(NotificationType t) {
    switch (t) {
    case NotificationType::payment_received: return "payment_received";
    case NotificationType::payment_sent: return "payment_sent";
    case NotificationType::hold_invoice_accepted: return "hold_invoice_accepted";
    }
    return "payment_received";
}

std::string_view display_name(NotificationType t) {
    switch (t) {
    case NotificationType::payment_received: return "PaymentReceived";
    case NotificationType::payment_sent: return "PaymentSent";
    case NotificationType::hold_invoice_accepted: return "HoldInvoiceAccepted";
    }
    return "PaymentReceived";
}

}  // namespace ostrand::wallet
