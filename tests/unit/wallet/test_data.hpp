#pragma once
// Fixture files of the wallet tests, read at run time.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ostrand::test {

// NIP-44's published test vectors (nip44.vectors.json of the NIP), kept here as they
// came, so that every checkout runs them.
inline std::string nip44_vectors_path() {
    return std::string(OSTRAND_SOURCE_DIR) + "/tests/unit/wallet/data/nip44.vectors.json";
}

// Made by data/gen_crosscheck.mjs with nostr-tools.
inline std::string crosscheck_path() {
    return std::string(OSTRAND_SOURCE_DIR) + "/tests/unit/wallet/data/crosscheck.json";
}

inline boost::json::value load_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return boost::json::parse(text.str());
}

}  // namespace ostrand::test
