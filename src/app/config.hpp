#pragma once
// Configuration from the environment, read once at startup.

#include "store/database_url.hpp"
#include "common/text.hpp"
#include "app/delivery_config.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "http/http_limits.hpp"
#include "notifications/webhook_client.hpp"
#include "routes/access.hpp"
#include "credentials/registry.hpp"
#include "wallet/uri.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrand::config {

inline constexpr std::uint64_t default_timeout_seconds = 30;
inline constexpr std::uint16_t default_port = 8080;

using common::parse_u64;
boost::system::result<std::uint16_t, std::errc> parse_u16(std::string_view text);

enum class VarState { not_present, not_unicode, present };
struct Var {
    VarState state = VarState::not_present;
    // The value when present. When not_unicode, the raw bytes: they may hold a
    // secret (NWC_URI), so never print them.
    std::string value;
};
// Reads an environment variable; a value that is not valid UTF-8 is not_unicode.
Var read_var(const char* name);

// A variable that may also be given as NAME_FILE, naming a file whose content
// (without one trailing line feed) is the value: the convention of container
// secrets and systemd credentials. Both set, or a file that cannot be read, is an
// error whose message names the variable, never the value or the path.
struct Secret {
    Var var;
    std::string source;  // the variable the value came from: NAME or NAME_FILE
};
boost::system::result<Secret, std::string> read_secret(const char* name);

// OSTRAND_TOKEN, OSTRAND_RECEIVE_TOKEN (each also as _FILE) and
// OSTRAND_CORS_ORIGINS; an unusable value is an error whose message names the
// variable.
boost::system::result<access::Settings, std::string> access_settings();

// OSTRAND_CREDENTIALS_FILE: the named credentials (credentials/file.hpp) beside the
// plain tokens of `access`. Reads the file at `path`; the error names the variable
// and the line, never a value. Used at the start and on every reload.
inline constexpr std::string_view credentials_variable = "OSTRAND_CREDENTIALS_FILE";
boost::system::result<std::shared_ptr<const credentials::Set>, std::string> load_credentials(
    const std::string& path, const access::Tokens& tokens);

// OSTRAND_BIND: the address to listen on, as it goes before ":port" ("0.0.0.0",
// "[::1]"), and whether it is a loopback address. Default 0.0.0.0.
struct Bind {
    std::string host;
    bool loopback = false;
};
boost::system::result<Bind, std::string> bind_address();

// OSTRAND_OPS_PORT and OSTRAND_OPS_BIND: the operations listener (health, readiness,
// metrics). Off without a port; the port is a number from 0 (a free one) to 65535, the
// address an IPv4 or IPv6 literal as for OSTRAND_BIND, default 127.0.0.1. An unusable
// value is an error whose message names the variable.
struct Ops {
    bool enabled = false;
    std::uint16_t port = 0;
    Bind bind;
    bool bind_set = false;  // OSTRAND_OPS_BIND was given
};
boost::system::result<Ops, std::string> ops_settings();

// OSTRAND_LOG_FORMAT: "text" (default) or "json"; anything else is an error naming it.
boost::system::result<log::Format, std::string> log_format();

// OSTRAND_STOP_ON_SIGTERM: "1" makes SIGTERM begin the orderly stop as SIGINT does
// (containers stop with SIGTERM); "0" or not set keeps SIGTERM's default action.
// Anything else is an error naming the variable.
boost::system::result<bool, std::string> stop_on_sigterm();

// OSTRAND_IDEMPOTENCY ("required" or "optional", the default) and
// OSTRAND_IDEMPOTENCY_TTL (seconds a completed key is kept, 1 to 2592000, default
// 86400); an unusable value is an error naming the variable.
struct Idempotency {
    bool required = false;
    std::uint64_t ttl_seconds = 86400;
};
boost::system::result<Idempotency, std::string> idempotency_settings();

// OSTRAND_CATCHUP_INTERVAL (seconds between catch-up passes, 0 to 86400; 0 leaves
// passes at start and after reconnections only) and OSTRAND_CATCHUP_WINDOW (seconds
// back a pass looks, 60 to 2592000, default 86400). Without a store, catch-up is on
// only when the interval is set. An unusable value is an error naming the variable.
struct CatchUp {
    bool enabled = false;
    std::uint64_t interval_seconds = 300;
    std::uint64_t window_seconds = 86400;
};
boost::system::result<CatchUp, std::string> catch_up_settings();

// OSTRAND_DATABASE_URL (or OSTRAND_DATABASE_URL_FILE): where notifications and
// deliveries are kept; none by default (nothing is kept). OSTRAND_RETENTION_DAYS
// (1 to 36500, default 30): how long delivered notifications are kept.
struct StoreSettings {
    std::optional<store::DatabaseUrl> url;
    std::uint64_t retention_days = 30;
};
boost::system::result<StoreSettings, std::string> store_settings();

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using ostrand::is_valid_utf8;

// NWC_TIMEOUT and PORT; the default when not set, not UTF-8 or not a number in
// range. No message either way.
std::uint64_t timeout_seconds();
std::uint16_t port();

// The threads that run the service: one per available CPU (at least one) unless
// OSTRAND_WORKER_THREADS names another number. Read from the process environment
// only (the runtime is built before the .env file is applied). A value that is not
// a number from 1 to max_worker_threads is the reason the runtime cannot be built:
// the error is its message.
inline constexpr unsigned max_worker_threads = 1024;
boost::system::result<unsigned, std::string> worker_threads(unsigned cpus);

// The CPUs this process may run on (its affinity mask); the machine's count when the
// mask cannot be read; 0 when neither is known.
unsigned available_cpus();

// The HTTP server's limits from OSTRAND_HEADER_TIMEOUT, OSTRAND_IDLE_TIMEOUT,
// OSTRAND_BODY_TIMEOUT, OSTRAND_WRITE_TIMEOUT (whole seconds), OSTRAND_MAX_CONNECTIONS,
// OSTRAND_MAX_STREAMS and OSTRAND_BODY_MEMORY (bytes), the defaults for those not set
// (the connection cap's from `open_files`, the soft limit of open files). An unusable
// value gives the message that stops the start; it names the variable, never the value.
boost::system::result<HttpLimits, std::string> read_http_limits(std::uint64_t open_files);

// NO_COLOR: set and not empty turns colour off in the text log.
bool color_wanted();

// Everything the service is started with, read once. The composition root hands
// each part to the module that needs it; nothing else reads the environment.
struct Config {
    unsigned worker_threads = 1;  // OSTRAND_WORKER_THREADS

    std::optional<std::string> log_filter;  // OSTRAND_LOG
    log::Format log_format = log::Format::text;
    bool color = true;

    wallet::Uri uri;  // NWC_URI or NWC_URI_FILE: holds the connection secret
    std::uint64_t timeout_seconds = default_timeout_seconds;

    access::Settings access;  // with OSTRAND_CREDENTIALS_FILE, its credentials too
    std::optional<std::string> credentials_file;  // OSTRAND_CREDENTIALS_FILE: read again on SIGHUP
    Bind bind;
    std::uint16_t port = default_port;
    HttpLimits http_limits;
    Ops ops;
    bool stop_on_sigterm = false;
    Idempotency idempotency;
    CatchUp catch_up;
    StoreSettings store;

    DeliverySettings delivery;
    std::optional<std::string> webhook_url;  // WEBHOOK_URL, when set and valid UTF-8
    notifications::WebhookProxies webhook_proxies;
};

// Everything but the worker threads, from the environment as it is: the first
// unusable value (in the order the start-up has always checked them: the log
// format, NWC_URI, access, bind, delivery, ops, SIGTERM, idempotency, catch-up, the
// HTTP limits) is the error, whose text is the line for standard error.
boost::system::result<Config, std::string> read_environment(std::uint64_t open_files);

// The start-up's one read: OSTRAND_WORKER_THREADS from the process environment (the
// runtime does not follow the .env file), then the .env file is applied, then
// read_environment(). The error is the line for standard error; the start stops
// with status 101.
boost::system::result<Config, std::string> load(unsigned cpus, std::uint64_t open_files);

}  // namespace ostrand::config
