#pragma once
// Errors of the store. The text is one line meant for the log; it never holds a
// password (libpq's messages name the host and the user, never the password).

#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace ostrand::store {

struct Error {
    enum class Kind {
        unavailable,   // the database cannot be reached or written now; worth retrying
        failed,        // a statement failed for another reason
        newer_schema,  // the database was migrated by a newer ostrand
    };
    Kind kind = Kind::failed;
    std::string text;

    Error() = default;
    Error(Kind k, std::string t) : kind(k), text(std::move(t)) {}
};

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace ostrand::store
