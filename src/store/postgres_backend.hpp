#pragma once
// The store in PostgreSQL, through libpq, shared by every instance that names the same
// database. Migrations run under an advisory lock, so instances that start together
// do not race; notifications are numbered in commit order (their inserts take a
// transaction lock), so a reader that follows the numbers misses none; each stored
// notification is announced with NOTIFY on `notify_channel`, its number as payload.

#include "store/backend.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ostrand::store {

inline constexpr std::string_view notify_channel = "ostrand_notifications";

std::unique_ptr<Backend> make_postgres_backend(std::string conninfo);

}  // namespace ostrand::store
