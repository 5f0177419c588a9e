#pragma once
// The store in an SQLite file, through SQLite's C library: WAL journal,
// synchronous=FULL (a committed notification survives a power cut, at the cost of one
// fsync of the journal per transaction), foreign keys on, 5 s busy wait.

#include "store/backend.hpp"

#include <memory>
#include <string>

namespace ostrand::store {

std::unique_ptr<Backend> make_sqlite_backend(std::string path);

}  // namespace ostrand::store
