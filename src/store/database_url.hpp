#pragma once
// Which database a store lives in, from the text an operator gives:
//
//   sqlite:/var/lib/ostrand/ostrand.db    an SQLite file (relative paths allowed)
//   postgresql://user:pw@host:5432/db     a PostgreSQL URI, handed to libpq as written,
//   postgres://...                        so its parameters and the PG* variables apply
//
// Pure: no file is touched and no connection made.

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace ostrand::store {

enum class Kind { sqlite, postgres };

struct DatabaseUrl {
    Kind kind = Kind::sqlite;
    std::string target;  // the SQLite file's path, or libpq's connection URI
    std::string shown;   // for logs: never the password or the query
};

// The error is a description without the value (it may hold a password).
boost::system::result<DatabaseUrl, std::string> parse_database_url(std::string_view text);

}  // namespace ostrand::store
