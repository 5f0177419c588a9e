#pragma once
// The schema, as numbered, append-only migrations built into the binary: one series
// per database kind. A migration, once released, is never edited; a change is a new
// one at the end. `schema_version` holds one row per migration applied.

#include "store/database_url.hpp"

#include <boost/system/result.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::store {

struct Migration {
    int version;
    std::string_view sql;  // one or more statements
};

std::span<const Migration> migrations(Kind kind);

// The migrations still to apply, in order, given the versions a database holds. A
// version the binary does not know means a newer ostrand migrated it: refused, as is
// a hole in the series (a version missing below one applied).
struct MigrationPlan {
    std::vector<const Migration*> apply;
};
boost::system::result<MigrationPlan, std::string> plan_migrations(std::span<const Migration> known,
                                                                  std::vector<int> applied);

}  // namespace ostrand::store
