#include "store/backend.hpp"

namespace ostrand::store {

std::string_view name(DeliveryState s) {
    switch (s) {
        case DeliveryState::waiting: return "waiting";
        case DeliveryState::delivered: return "delivered";
        case DeliveryState::failed: return "failed";
    }
    return "waiting";
}

std::optional<DeliveryState> delivery_state_from(std::string_view text) {
    if (text == "waiting") return DeliveryState::waiting;
    if (text == "delivered") return DeliveryState::delivered;
    if (text == "failed") return DeliveryState::failed;
    return std::nullopt;
}

}  // namespace ostrand::store
