#include "store/database_url.hpp"

#include "common/redact.hpp"

namespace ostrand::store {

boost::system::result<DatabaseUrl, std::string> parse_database_url(std::string_view text) {
    constexpr std::string_view sqlite = "sqlite:";
    if (text.starts_with(sqlite)) {
        std::string path(text.substr(sqlite.size()));
        // "sqlite://x" would read as a path "//x"; a URI form is not what was meant.
        if (path.empty()) return std::string("sqlite: needs a file path (sqlite:/var/lib/ostrand/ostrand.db)");
        if (path.starts_with("//")) return std::string("sqlite: takes a path, not a URL (sqlite:/path/to/file.db)");
        if (path.find('\0') != std::string::npos) return std::string("the path holds a NUL byte");
        return DatabaseUrl{Kind::sqlite, path, "sqlite:" + path};
    }
    for (std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (!text.starts_with(scheme)) continue;
        if (text.find('\0') != std::string_view::npos) return std::string("the URI holds a NUL byte");
        // Only the scheme, host and port: a password may hold any character, '/' too.
        std::string shown = shown_url(text);
        return DatabaseUrl{Kind::postgres, std::string(text), shown};
    }
    return std::string("expected sqlite:PATH, postgresql://... or postgres://...");
}

}  // namespace ostrand::store
