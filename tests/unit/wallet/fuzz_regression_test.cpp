// Replays the inputs kept in fuzz/regressions/relay/ (relay messages and
// decrypted NIP-47 contents that once broke a property of the relay fuzz target)
// through the same readers, in the normal build.

#include "common/utf8.hpp"
#include "wallet/event.hpp"
#include "wallet/nip47.hpp"
#include "wallet/relay_message.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace wallet = ostrand::wallet;
namespace nip47 = ostrand::wallet::nip47;

namespace {

std::vector<std::pair<std::string, std::string>> regression_inputs() {
    const std::filesystem::path dir =
        std::filesystem::path(OSTRAND_SOURCE_DIR) / "fuzz" / "regressions" / "relay";
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        out.emplace_back(entry.path().filename().string(), text.str());
    }
    return out;
}

// Every failure text of every decoder for `content`.
std::vector<std::string> failure_texts(const std::string& content) {
    std::vector<std::string> texts;
    auto add = [&](const auto& result) {
        if (!result) texts.push_back(result.error().text());
    };
    add(nip47::decode_get_info(content));
    add(nip47::decode_get_balance(content));
    add(nip47::decode_pay_invoice(content));
    add(nip47::decode_make_invoice(content));
    add(nip47::decode_lookup_invoice(content));
    add(nip47::decode_list_transactions(content));
    add(nip47::decode_notification(content));
    return texts;
}

}  // namespace

TEST(FuzzRegression, RelayInputsAreReadWithoutThrowing) {
    const auto inputs = regression_inputs();
    ASSERT_FALSE(inputs.empty());
    for (const auto& [name, text] : inputs) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW({
            (void)wallet::relay::parse(text);
            (void)failure_texts(text);
        });
    }
}

// A failure text reaches HTTP clients inside a JSON error reply, so it must be
// UTF-8 even when the wallet's decrypted content is not (non_utf8_content).
TEST(FuzzRegression, FailureTextsAreUtf8WhateverTheContent) {
    for (const auto& [name, text] : regression_inputs()) {
        SCOPED_TRACE(name);
        for (const auto& failure : failure_texts(text))
            EXPECT_EQ(ostrand::utf8_lossy(failure), failure) << failure;
    }
}
