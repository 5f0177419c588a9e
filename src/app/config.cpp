/*
 * Turns environment variables, and for secrets the files they name, into one Config or a single
 * line of error text. load() is the entry point: it settles the thread count, applies the .env
 * file, then has read_environment() call one reader per group of settings. The readers build on
 * read_var(), which keeps apart a variable that is not set, one that is not UTF-8 and one that is
 * usable, so that a bad value can be refused instead of passing for a missing one. Order matters
 * in places: the credentials file is combined with the access tokens read before it, and the
 * default stream limit comes from the connection limit.
 */
#include "app/config.hpp"

#include "common/small_file.hpp"

#include "app/dotenv.hpp"
#include "routes/router.hpp"

#include <boost/asio/ip/address.hpp>

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

namespace ostrand::config {

// Parses at 64 bits first and narrows only after the range check. Without that check 65536 would
// wrap to 0 and pass as a port.
boost::system::result<std::uint16_t, std::errc> parse_u16(std::string_view text) {
    const auto value = parse_u64(text);
    if (!value) return value.error();
    if (*value > std::numeric_limits<std::uint16_t>::max()) return std::errc::result_out_of_range;
    return static_cast<std::uint16_t>(*value);
}

// A variable set to the empty string is present with an empty value, not not_present, so each
// reader decides for itself whether empty is acceptable.
Var read_var(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return {};
    Var var{VarState::present, raw};
    // The raw bytes stay in value even when the state is not_unicode, so callers have to look at
    // the state before they use or print the value.
    if (!is_valid_utf8(var.value)) var.state = VarState::not_unicode;
    return var;
}

// Success does not mean that a value was found: with neither variable set, the result is a Secret
// whose state is not_present, and the caller decides whether that is an error.
boost::system::result<Secret, std::string> read_secret(const char* name) {
    const std::string file_name = std::string(name) + "_FILE";
    const char* path = std::getenv(file_name.c_str());
    if (!path) return Secret{read_var(name), name};
    // Being set is what counts here, not having content: an empty NAME beside NAME_FILE is still a
    // conflict.
    if (std::getenv(name)) return std::string(name) + " and " + file_name + " are both set: set only one";

    // A secret is small; a bigger file is a mistake, not a value.
    constexpr std::size_t max_size = 64 * 1024;
    auto read = common::read_small_file(path, max_size, "64 KiB");
    if (!read) return file_name + ": " + read.error();
    std::string content = std::move(*read);
    // Removes one line feed only: "abc\n\n" becomes "abc\n", and "abc\r\n" keeps its carriage
    // return.
    if (content.ends_with('\n')) content.pop_back();
    Var var{VarState::present, std::move(content)};
    if (!is_valid_utf8(var.value)) var.state = VarState::not_unicode;
    // The source is the _FILE name here, so that later messages point at the variable the operator
    // actually set.
    return Secret{std::move(var), file_name};
}

// Reads both tokens before building anything, then adds the cross-origin settings. Each step
// returns its own error text, so the first unusable variable is the one reported.
boost::system::result<access::Settings, std::string> access_settings() {
    auto full = read_secret("OSTRAND_TOKEN");
    if (!full) return full.error();
    auto receive = read_secret("OSTRAND_RECEIVE_TOKEN");
    if (!receive) return receive.error();
    // Gives views into full and receive, which must outlive the call to make(). A value that is
    // not UTF-8 is handed on as its raw bytes instead of being treated as not set, which would
    // look like a missing token.
    auto value = [](const Secret& s) -> std::optional<std::string_view> {
        if (s.var.state == VarState::not_present) return std::nullopt;
        return std::string_view(s.var.value);
    };
    auto tokens = access::Tokens::make(value(*full), full->source, value(*receive), receive->source);
    if (!tokens) return tokens.error();

    access::Settings settings{std::move(*tokens), {}};
    const auto origins = read_var("OSTRAND_CORS_ORIGINS");
    // When the variable is not set, cors stays as the empty initializer above left it. A variable
    // that is set but empty still goes through the parser.
    if (origins.state != VarState::not_present) {
        auto cors = access::Cors::parse(origins.value, "OSTRAND_CORS_ORIGINS");
        if (!cors) return cors.error();
        settings.cors = std::move(*cors);
    }
    return settings;
}

boost::system::result<std::shared_ptr<const credentials::Set>, std::string> load_credentials(
    const std::string& path, const access::Tokens& tokens) {
    // The patterns of the service's own route table are given to the file reader along with the
    // path. Only the pattern of each row is used here, and the table is built with a null
    // argument.
    std::vector<std::string> patterns;
    for (const auto& row : service_routes(nullptr)) patterns.push_back(row.pattern);
    auto entries = credentials::read_file(path, patterns);
    if (!entries) return std::string(credentials_variable) + ": " + entries.error().text();
    // The plain tokens go in with the file's entries, so the resulting set covers both. A caller
    // that replaces a set has to pass the same tokens again to keep them.
    auto set = credentials::combine(tokens.plain(), std::move(*entries));
    if (!set) return std::string(credentials_variable) + ": " + set.error();
    return std::move(*set);
}

namespace {

// The credentials file, when OSTRAND_CREDENTIALS_FILE names one: its credentials join
// the plain tokens in `access`.
boost::system::result<std::optional<std::string>, std::string> credentials_file(access::Settings& access) {
    // Needs access.tokens to be filled already, and changes access.credentials only after the file
    // has loaded. The returned path is what Config keeps for reading the file again.
    const auto var = read_var(credentials_variable.data());
    if (var.state == VarState::not_present) return std::optional<std::string>();
    if (var.state != VarState::present || var.value.empty())
        return {boost::system::in_place_error, std::string(credentials_variable) + " must name a readable file"};
    // Both the value and the error of this result can be made from a string, so the error returns
    // here say in_place_error to pick the right side.
    auto set = load_credentials(var.value, access.tokens);
    if (!set) return {boost::system::in_place_error, set.error()};
    access.credentials = std::make_shared<credentials::Registry>(std::move(*set), true);
    return std::optional<std::string>(var.value);
}

boost::system::result<Bind, std::string> parse_bind(const char* name, std::string_view fallback,
                                                    std::string_view examples) {
    const auto var = read_var(name);
    if (var.state == VarState::not_present) {
        // The fallback must be a valid IPv4 literal: this overload throws on bad text, and no
        // brackets are added on this path.
        const auto address = boost::asio::ip::make_address(std::string(fallback));
        return Bind{address.to_string(), address.is_loopback()};
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(var.value, ec);
    // An empty value fails in make_address(), so a variable that is set but blank is refused and
    // does not fall back to the default.
    if (ec || var.state != VarState::present)
        return {boost::system::in_place_error,
                std::string(name) + " must be an IPv4 or IPv6 address, such as " + std::string(examples)};
    if (address.is_v4()) return Bind{address.to_string(), address.is_loopback()};
    const auto v6 = address.to_v6();
    const bool loopback =
        v6.is_loopback() ||
        (v6.is_v4_mapped() &&
         boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback());
    // The brackets let the host go straight before ":port": ::1 becomes [::1], and port 8080 then
    // gives [::1]:8080.
    return Bind{"[" + v6.to_string() + "]", loopback};
}

}  // namespace

boost::system::result<Bind, std::string> bind_address() {
    return parse_bind("OSTRAND_BIND", "0.0.0.0", "127.0.0.1, 0.0.0.0, ::1 or ::");
}

boost::system::result<Ops, std::string> ops_settings() {
    Ops ops;
    // The address is checked before the port is looked at, so an unusable OSTRAND_OPS_BIND is an
    // error even when the listener stays off.
    auto bind = parse_bind("OSTRAND_OPS_BIND", "127.0.0.1", "127.0.0.1, 10.0.0.5, ::1 or ::");
    if (!bind) return bind.error();
    ops.bind = std::move(*bind);
    // Bind does not tell a default from a given value, so the variable is read a second time to
    // record that it was set.
    ops.bind_set = read_var("OSTRAND_OPS_BIND").state != VarState::not_present;
    const auto port = read_var("OSTRAND_OPS_PORT");
    if (port.state == VarState::not_present) return ops;
    const auto value = parse_u16(port.value);
    if (port.state != VarState::present || !value)
        return std::string("OSTRAND_OPS_PORT must be a port number from 0 to 65535");
    ops.enabled = true;
    ops.port = *value;
    return ops;
}

boost::system::result<log::Format, std::string> log_format() {
    const auto var = read_var(log::format_variable);
    if (var.state == VarState::not_present) return log::Format::text;
    const auto format = var.state == VarState::present ? log::parse_format(var.value) : std::nullopt;
    if (!format) return std::string(log::format_variable) + " must be \"text\" or \"json\"";
    return *format;
}

boost::system::result<bool, std::string> stop_on_sigterm() {
    const auto var = read_var("OSTRAND_STOP_ON_SIGTERM");
    if (var.state == VarState::not_present) return false;
    if (var.state == VarState::present && (var.value == "1" || var.value == "0")) return var.value == "1";
    return std::string("OSTRAND_STOP_ON_SIGTERM must be \"1\" or \"0\"");
}

boost::system::result<Idempotency, std::string> idempotency_settings() {
    Idempotency out;
    const auto mode = read_var("OSTRAND_IDEMPOTENCY");
    if (mode.state != VarState::not_present) {
        if (mode.state != VarState::present || (mode.value != "required" && mode.value != "optional"))
            return std::string("OSTRAND_IDEMPOTENCY must be \"required\" or \"optional\"");
        out.required = mode.value == "required";
    }
    const auto ttl = read_var("OSTRAND_IDEMPOTENCY_TTL");
    if (ttl.state != VarState::not_present) {
        // Text that is not UTF-8 becomes an error result, so that it shares the check and the
        // message below with text that is not a number.
        const auto value = ttl.state == VarState::present ? parse_u64(ttl.value)
                                                          : boost::system::result<std::uint64_t, std::errc>(
                                                                std::errc::invalid_argument);
        // The upper bound is 30 days: 30 * 86400 = 2592000 seconds, the number in the message.
        // Zero is refused.
        if (!value || *value < 1 || *value > 30 * 86400)
            return std::string("OSTRAND_IDEMPOTENCY_TTL must be a whole number of seconds from 1 to 2592000");
        out.ttl_seconds = *value;
    }
    return out;
}

namespace {
// A whole number within [low, high]: nullopt for any other text.
std::optional<std::uint64_t> read_in_range(const Var& var, std::uint64_t low, std::uint64_t high) {
    // The bounds are inclusive. The caller deals with not_present first, because nullopt here
    // means an unusable value and leads to an error.
    if (var.state != VarState::present) return std::nullopt;
    const auto value = parse_u64(var.value);
    if (!value || *value < low || *value > high) return std::nullopt;
    return *value;
}
}  // namespace

boost::system::result<CatchUp, std::string> catch_up_settings() {
    CatchUp out;
    const auto interval = read_var("OSTRAND_CATCHUP_INTERVAL");
    if (interval.state != VarState::not_present) {
        const auto v = read_in_range(interval, 0, 86400);
        if (!v) return std::string("OSTRAND_CATCHUP_INTERVAL must be a whole number of seconds from 0 to 86400");
        // Setting the interval is what turns catch-up on, even at 0. Setting only the window
        // changes how far back a pass looks and leaves enabled as it was.
        out.enabled = true;
        out.interval_seconds = *v;
    }
    const auto window = read_var("OSTRAND_CATCHUP_WINDOW");
    if (window.state != VarState::not_present) {
        const auto v = read_in_range(window, 60, 30 * 86400);
        if (!v) return std::string("OSTRAND_CATCHUP_WINDOW must be a whole number of seconds from 60 to 2592000");
        out.window_seconds = *v;
    }
    return out;
}

boost::system::result<StoreSettings, std::string> store_settings() {
    StoreSettings out;
    auto secret = read_secret("OSTRAND_DATABASE_URL");
    if (!secret) return secret.error();
    const auto& var = secret->var;
    // Refused before parsing, and the message carries only the source name, since the bytes may
    // hold a password.
    if (var.state == VarState::not_unicode) return secret->source + " is not valid UTF-8";
    if (var.state == VarState::present) {
        auto url = store::parse_database_url(var.value);
        if (!url) return secret->source + ": " + url.error();
        out.url = std::move(*url);
    }
    // Checked whether or not a database URL is given, so a bad retention value stops the start
    // even without a store.
    const auto days = read_var("OSTRAND_RETENTION_DAYS");
    if (days.state != VarState::not_present) {
        const auto v = read_in_range(days, 1, 36500);
        if (!v) return std::string("OSTRAND_RETENTION_DAYS must be a whole number of days from 1 to 36500");
        out.retention_days = *v;
    }
    return out;
}

boost::system::result<LnurlSettings, std::string> lnurl_settings() {
    // In place: the settings are an aggregate whose first member takes a string.
    const auto refuse = [](const char* text) {
        return boost::system::result<LnurlSettings, std::string>(boost::system::in_place_error, text);
    };
    LnurlSettings out;
    const auto ca = read_var("OSTRAND_LNURL_CA_FILE");
    if (ca.state != VarState::not_present) {
        // The tests run left to right, so access() sees only a present, non-empty path. The
        // leading :: is needed because access alone names the project's namespace here. Only
        // readability is tested; the content is not looked at.
        if (ca.state != VarState::present || ca.value.empty() || ::access(ca.value.c_str(), R_OK) != 0)
            return refuse("OSTRAND_LNURL_CA_FILE must name a readable file of PEM certificates");
        out.ca_file = ca.value;
    }
    const auto allow = read_var("OSTRAND_LNURL_ALLOW_PRIVATE");
    if (allow.state != VarState::not_present) {
        auto list = allow.state == VarState::present ? lnurl::AllowList::parse(allow.value) : std::nullopt;
        if (!list)
            return refuse("OSTRAND_LNURL_ALLOW_PRIVATE must be a comma-separated list of host or host:port");
        out.allow_private = std::move(*list);
    }
    const auto timeout = read_var("OSTRAND_LNURL_TIMEOUT");
    if (timeout.state != VarState::not_present) {
        const auto v = read_in_range(timeout, 1, 60);
        if (!v) return refuse("OSTRAND_LNURL_TIMEOUT must be a whole number of seconds from 1 to 60");
        out.timeout_seconds = *v;
    }
    return out;
}

std::uint64_t timeout_seconds() {
    const auto var = read_var("NWC_TIMEOUT");
    if (var.state != VarState::present) return default_timeout_seconds;
    const auto value = parse_u64(var.value);
    return value ? *value : default_timeout_seconds;
}

// Unusable text falls back silently instead of stopping the start: PORT=70000 is out of range for
// parse_u16(), so the result is 8080.
std::uint16_t port() {
    const auto var = read_var("PORT");
    if (var.state != VarState::present) return default_port;
    const auto value = parse_u16(var.value);
    return value ? *value : default_port;
}

unsigned available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask can be smaller than the machine, for example under taskset or a
    // container's CPU set. The call fails when the kernel's mask does not fit in cpu_set_t, and
    // then the machine's count is used.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::thread::hardware_concurrency();
}

boost::system::result<unsigned, std::string> worker_threads(unsigned cpus) {
    const auto var = read_var("OSTRAND_WORKER_THREADS");
    switch (var.state) {
        case VarState::not_present:
            // available_cpus() may give 0 when nothing is known, so at least one thread is used.
            // The max_worker_threads limit applies to a value from the variable, not to this
            // count.
            return std::max(1u, cpus);
        case VarState::not_unicode:
            return std::string("OSTRAND_WORKER_THREADS is not valid Unicode");
        case VarState::present:
            break;
    }
    const auto value = parse_u64(var.value);
    // The range is checked on the 64-bit value, so the cast to unsigned below cannot cut it short.
    if (!value || *value == 0 || *value > max_worker_threads) {
        // The message names the variable, never its value.
        return "OSTRAND_WORKER_THREADS must be a number from 1 to " + std::to_string(max_worker_threads);
    }
    return static_cast<unsigned>(*value);
}

namespace {

// The variable's number within [low, high], `fallback` when it is not set; the
// error names the variable.
boost::system::result<std::uint64_t, std::string> number(const char* name, std::uint64_t low, std::uint64_t high,
                                                         std::uint64_t fallback) {
    const auto var = read_var(name);
    // The fallback is returned without a check against low and high, so the caller must pass one
    // that suits it.
    if (var.state == VarState::not_present) return fallback;
    const auto value = parse_u64(var.value);
    if (var.state != VarState::present || !value || *value < low || *value > high)
        return std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
               std::to_string(high);
    return *value;
}

boost::system::result<std::chrono::milliseconds, std::string> seconds(const char* name,
                                                                      std::chrono::milliseconds fallback) {
    // The fallback is cut to whole seconds, and this also shapes the result when the variable is
    // not set: 1500 ms would come back as 1000 ms. Defaults given here should be whole seconds.
    const auto fallback_s =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(fallback).count());
    const auto value = number(name, 1, max_limit_seconds, fallback_s);
    if (!value) return value.error();
    return std::chrono::milliseconds(std::chrono::seconds(*value));
}

}  // namespace

boost::system::result<HttpLimits, std::string> read_http_limits(std::uint64_t open_files) {
    HttpLimits limits;
    // Each variable is read in turn; the first unusable one is the error.
    for (auto [name, time] : {std::pair{"OSTRAND_HEADER_TIMEOUT", &limits.header_time},
                              std::pair{"OSTRAND_IDLE_TIMEOUT", &limits.idle_time},
                              std::pair{"OSTRAND_BODY_TIMEOUT", &limits.body_time},
                              std::pair{"OSTRAND_WRITE_TIMEOUT", &limits.write_time}}) {
        // Until it is overwritten, *time holds the default from HttpLimits, which serves as the
        // fallback for its own variable.
        const auto value = seconds(name, *time);
        if (!value) return value.error();
        *time = *value;
    }
    const auto connections =
        number("OSTRAND_MAX_CONNECTIONS", 1, max_connection_cap, default_max_connections(open_files));
    if (!connections) return connections.error();
    limits.max_connections = static_cast<std::size_t>(*connections);
    // The default depends on the connection limit just stored, whether that was given or derived
    // from open_files, so the connections have to be read first.
    const auto streams =
        number("OSTRAND_MAX_STREAMS", 1, max_connection_cap, default_max_streams(limits.max_connections));
    if (!streams) return streams.error();
    limits.max_streams = static_cast<std::size_t>(*streams);
    const auto memory = number("OSTRAND_BODY_MEMORY", min_body_memory, max_body_memory, limits.body_memory);
    if (!memory) return memory.error();
    limits.body_memory = *memory;
    return limits;
}

bool color_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    // Only the first byte matters, so a value such as "0" also turns colour off.
    return no_color == nullptr || *no_color == '\0';
}

namespace {

// The connection URI; the messages never show the value, which holds the secret.
boost::system::result<wallet::Uri, std::string> read_uri() {
    auto secret = read_secret("NWC_URI");
    if (!secret) return secret.error();
    // The URI is required, so here, unlike in the optional settings, a missing value is an error
    // as well. Both states return before the value is parsed or quoted.
    switch (secret->var.state) {
        case VarState::not_present: return std::string("NWC_URI environment variable is required: NotPresent");
        case VarState::not_unicode: return std::string("NWC_URI environment variable is required: NotUnicode");
        case VarState::present: break;
    }
    auto uri = wallet::parse_uri(secret->var.value);
    if (!uri) return "failed to parse NWC_URI: " + uri.error().text();
    return std::move(*uri);
}

// Moves a setting into `field`, or its error into `error`.
template <class T>
bool take(T& field, boost::system::result<T, std::string> got, std::string& error) {
    // On failure the field is left untouched and false is returned, which lets the caller join
    // many settings with || and stop at the first error.
    if (!got) {
        error = std::move(got).error();
        return false;
    }
    field = std::move(*got);
    return true;
}

// Unlike read_var(), this makes no UTF-8 check: a value that is set comes back as its bytes, and
// an empty one is not nullopt.
std::optional<std::string> raw_var(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

boost::system::result<Config, std::string> read_environment(std::uint64_t open_files) {
    Config c;
    std::string error;
    const auto filter = read_var("OSTRAND_LOG");
    // A filter that is not UTF-8 is dropped without a message, and log_filter stays empty.
    if (filter.state == VarState::present) c.log_filter = filter.value;
    c.color = color_wanted();
    // The || chain fixes the order: a reader runs only after those before it have succeeded, so
    // one error is reported at a time. credentials_file() must stay after access_settings(),
    // because it reads the tokens in c.access and adds to it; moving it forward would combine the
    // file with tokens not yet read.
    if (!take(c.log_format, log_format(), error) || !take(c.uri, read_uri(), error) ||
        !take(c.access, access_settings(), error) || !take(c.credentials_file, credentials_file(c.access), error) ||
        !take(c.bind, bind_address(), error) ||
        !take(c.delivery, delivery_settings(), error) || !take(c.ops, ops_settings(), error) ||
        !take(c.stop_on_sigterm, stop_on_sigterm(), error) ||
        !take(c.idempotency, idempotency_settings(), error) || !take(c.catch_up, catch_up_settings(), error) ||
        !take(c.store, store_settings(), error) || !take(c.http_limits, read_http_limits(open_files), error) ||
        !take(c.lnurl, lnurl_settings(), error))
        return error;
    // With a store, catching up is what makes a restart lose no payment: on unless
    // OSTRAND_CATCHUP_INTERVAL says otherwise (its default interval otherwise).
    if (c.store.url) c.catch_up.enabled = true;
    c.timeout_seconds = timeout_seconds();
    c.port = port();
    // As with the log filter, a webhook URL that is not UTF-8 counts as not given. An empty one is
    // still stored.
    const auto webhook = read_var("WEBHOOK_URL");
    if (webhook.state == VarState::present) c.webhook_url = webhook.value;
    c.webhook_proxies = notifications::WebhookProxies::from(raw_var);
    return c;
}

boost::system::result<Config, std::string> load(unsigned cpus, std::uint64_t open_files) {
    // Has to come before dotenv::load(), so that a thread count written only in the .env file has
    // no effect.
    const auto workers = worker_threads(cpus);
    if (!workers) return "Failed building the Runtime: " + workers.error();
    // Has to come before read_environment(), whose readers look at the process environment and
    // would otherwise miss what the file supplies.
    dotenv::load();
    auto config = read_environment(open_files);
    // read_environment() leaves worker_threads at its default of 1, so the count is filled in
    // here. On failure there is no Config to write to, and the error is returned as it is.
    if (config) config->worker_threads = *workers;
    return config;
}

}  // namespace ostrand::config
