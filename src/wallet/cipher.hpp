#pragma once
// Immutable once made: a cipher is shared read-only by the client's strand and the
// callers that decrypt their answers off it.

#include "wallet/error.hpp"
#include "wallet/event.hpp"
#include "wallet/keys.hpp"
#include "wallet/nip04.hpp"
#include "wallet/nip44.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::wallet {

enum class Encryption { nip04, nip44_v2 };
std::string_view name(Encryption e);

// What the wallet's info event (kind 13194) asks for; nullptr when none came.
// NIP-44 when its "encryption" tag lists nip44_v2, else NIP-04.
Encryption choose_encryption(const Event* info);

// The negotiated encryption and its key, derived once per client.
class Cipher {
public:
    static Result<std::shared_ptr<const Cipher>> create(Encryption encryption,
                                                        const SecretKey& secret,
                                                        const XOnlyPubkey& wallet);

    bool is_nip44() const { return nip44_.has_value(); }
    std::string_view name() const { return is_nip44() ? "nip44_v2" : "nip04"; }
    std::uint32_t notification_kind() const;
    Result<std::string> encrypt(std::string_view plaintext) const;
    Result<std::string> decrypt(std::string_view payload) const;

private:
    std::optional<nip44::ConversationKey> nip44_;
    std::optional<nip04::SharedKey> nip04_;
};

}  // namespace ostrand::wallet
