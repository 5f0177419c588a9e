/*
 * Reads a whole file into a string up to a size limit, returning either the content or a message
 * that says why not.
 */
#include "common/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrand::common {
namespace {

using Read = boost::system::result<std::string, std::string>;

// Value and error are both std::string, so the in_place tag is what marks this one as the error.
Read failed(std::string why) { return Read(boost::system::in_place_error, std::move(why)); }

}  // namespace

boost::system::result<std::string, std::string> read_small_file(const char* path, std::size_t max_size,
                                                                std::string_view limit_text) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(std::string("cannot read the file: ") + std::strerror(errno));
    std::string content;
    char buffer[8192];
    for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            return failed(std::string("cannot read the file: ") + std::strerror(error));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        // A file of exactly max_size passes. Checking after each chunk stops an endless file
        // within one buffer of the limit.
        if (content.size() > max_size) {
            ::close(fd);
            return failed("the file is larger than " + std::string(limit_text));
        }
    }
    ::close(fd);
    return Read(boost::system::in_place_value, std::move(content));
}

}  // namespace ostrand::common
