#pragma once
// Reading a whole file that is meant to be small (a secret, a credentials list): a
// bigger one is a mistake, refused before it is held in memory.

#include <boost/system/result.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrand::common {

// The file's bytes, or why not: "cannot read the file: <reason>", or "the file is
// larger than <limit_text>" once more than `max_size` bytes were read.
boost::system::result<std::string, std::string> read_small_file(const char* path, std::size_t max_size,
                                                                std::string_view limit_text);

}  // namespace ostrand::common
