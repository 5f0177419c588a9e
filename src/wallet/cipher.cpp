/*
 * Picks NIP-44 or NIP-04 from the wallet's info event, derives the matching key once, and then
 * sends each encrypt and decrypt call to the scheme whose key is held. create() fills exactly one
 * of the two key slots on success, and the other calls branch on whether that is the NIP-44 one,
 * so no separate mode field has to be kept in step.
 */
#include "wallet/cipher.hpp"

#include "wallet/nip47.hpp"

namespace ostrand::wallet {

std::string_view name(Encryption e) { return e == Encryption::nip44_v2 ? "nip44_v2" : "nip04"; }

Encryption choose_encryption(const Event* info) {
    if (!info) return Encryption::nip04;
    return nip47::decode_info(info->content, info->tags).supports_nip44() ? Encryption::nip44_v2
                                                                          : Encryption::nip04;
}

Result<std::shared_ptr<const Cipher>> Cipher::create(Encryption encryption, const SecretKey& secret,
                                                     const XOnlyPubkey& wallet) {
    // Filled while still non-const, then returned as a pointer to const: holders can use the key
    // but not replace it.
    auto cipher = std::make_shared<Cipher>();
    if (encryption == Encryption::nip44_v2) {
        auto key = nip44::conversation_key(secret, wallet);
        if (!key) return key.error();
        cipher->nip44_.emplace(*key);
    } else {
        auto key = nip04::shared_key(secret, wallet);
        if (!key) return key.error();
        cipher->nip04_.emplace(*key);
    }
    return std::shared_ptr<const Cipher>(std::move(cipher));
}

std::uint32_t Cipher::notification_kind() const {
    return is_nip44() ? nip47::kind_notification : nip47::kind_notification_nip04;
}

Result<std::string> Cipher::encrypt(std::string_view plaintext) const {
    // The caller's input made the request too long, not a fault of the encryption.
    if (is_nip44() && plaintext.size() > nip44::max_plaintext)
        return Error::request_too_large(plaintext.size(), nip44::max_plaintext, "NIP-44");
    return is_nip44() ? nip44::encrypt(plaintext, *nip44_) : nip04::encrypt(plaintext, *nip04_);
}

Result<std::string> Cipher::decrypt(std::string_view payload) const {
    return is_nip44() ? nip44::decrypt(payload, *nip44_) : nip04::decrypt(payload, *nip04_);
}

}  // namespace ostrand::wallet
