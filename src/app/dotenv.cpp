/*
 * Finds a .env file, parses its text and puts the assignments into the process environment. The
 * whole text is parsed before the first variable is set, so the parser itself remembers the file's
 * earlier values for later substitutions. One Parser object serves one pass: a single cursor moves
 * through the text, each reading method leaves it just after what it consumed, and the first
 * malformed line ends the pass with the earlier assignments kept.
 */
#include "app/dotenv.hpp"

#include <boost/system/result.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

namespace ostrand::dotenv {

namespace {

// The carriage return counts as a blank, so files with CRLF line ends parse like those with plain
// line feeds.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// A line that does not parse: reading stops there, and what came before stays.
struct Malformed {};
template <class T = void>
using Parsed = boost::system::result<T, Malformed>;

class Parser {
public:
    Parser(std::string_view text, Lookup lookup, void* ctx)
        : text_(text), lookup_(lookup), ctx_(ctx) {}

    // Every line that succeeds moves the cursor forward, so the loop ends. The result is moved out
    // of the member, so this is called once per Parser.
    std::vector<std::pair<std::string, std::string>> run() {
        while (pos_ < text_.size()) {
            if (!line()) break;
        }
        return std::move(out_);
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // Past the end this gives a NUL, which matches none of the characters the callers test for. A
    // NUL in the text looks the same, so the loops also ask at_end().
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }
    void skip_line() {
        while (!at_end() && peek() != '\n') ++pos_;
        if (!at_end()) ++pos_;
    }
    // After a value: blanks, an optional comment, then the end of the line.
    Parsed<> end_of_line() {
        skip_blanks();
        if (!at_end() && peek() == '#') skip_line();
        else if (!at_end() && peek() == '\n') ++pos_;
        else if (!at_end()) return Malformed{};
        return {};
    }

    Parsed<> line() {
        skip_blanks();
        if (at_end()) return {};
        if (peek() == '\n' || peek() == '#') {
            skip_line();
            return {};
        }

        // "export" is dropped only when a blank and then the start of a name follow. "export A=1"
        // assigns A, but "export = 1" assigns a variable called export.
        if (text_.substr(pos_).starts_with("export") && is_blank(peek(6)) && peek(6) != '\r') {
            std::size_t after = pos_ + 6;
            while (after < text_.size() && is_blank(text_[after])) ++after;
            if (after < text_.size() && is_name_start(text_[after])) pos_ = after;
        }

        auto name = read_name(/*allow_dot=*/true);
        if (!name) return name.error();
        skip_blanks();
        if (peek() != '=') return Malformed{};
        ++pos_;
        const std::size_t value_start = pos_;
        skip_blanks();
        // Must be taken before the value is read: it tells "A= #x", an empty value with a comment,
        // from "A=#x", whose value is "#x".
        const bool blank_before = pos_ > value_start;

        auto value = read_value(blank_before);
        if (!value) return value.error();
        // Checked after substitution, so looked-up text is covered too. load() passes values on as
        // C strings, which would end at the NUL.
        if (value->find('\0') != std::string::npos) return Malformed{};
        record(std::move(*name), std::move(*value));
        return {};
    }

    // The value after '=' and its blanks, through the end of its line.
    Parsed<std::string> read_value(bool blank_before) {
        // A quote has meaning only as the first character of the value; further on, as in a"b", it
        // is kept as text.
        if (peek() != '\'' && peek() != '"') return unquoted(blank_before);
        auto value = peek() == '\'' ? single_quoted() : double_quoted();
        if (!value) return value;
        if (auto end = end_of_line(); !end) return end.error();
        return value;
    }

    Parsed<std::string> read_name(bool allow_dot) {
        if (!is_name_start(peek())) return Malformed{};
        const std::size_t start = pos_;
        while (!at_end() && (is_name_char(peek()) || (allow_dot && peek() == '.'))) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    Parsed<std::string> single_quoted() {
        const std::size_t start = ++pos_;
        // No escapes apply here, so a backslash cannot protect a quote: 'it\'s' closes after the
        // backslash, and the leftover s makes the line malformed.
        const std::size_t close = text_.find('\'', start);
        if (close == std::string_view::npos) return Malformed{};
        pos_ = close + 1;
        return std::string(text_.substr(start, close - start));
    }

    Parsed<std::string> double_quoted() {
        ++pos_;
        std::string value;
        for (;;) {
            if (at_end()) return Malformed{};
            const char c = text_[pos_++];
            if (c == '"') return value;
            if (c == '$') {
                if (auto done = substitute(value); !done) return done.error();
            } else if (c == '\\') {
                if (at_end()) return Malformed{};
                const char e = text_[pos_++];
                switch (e) {
                    case 'n': value += '\n'; break;
                    case 't': value += '\t'; break;
                    case 'r': value += '\r'; break;
                    case '\\': case '"': case '$': case '\'': value += e; break;
                    case '\n': break;  // line continuation
                    // An unknown escape keeps its backslash, so "\d" stays as the two characters.
                    default: value += '\\'; value += e; break;
                }
            } else {
                value += c;
            }
        }
    }

    // `blank_before`: blanks stood between '=' and the value, so a '#' right at
    // its start begins a comment rather than the value.
    Parsed<std::string> unquoted(bool blank_before) {
        std::string value;
        while (!at_end() && peek() != '\n') {
            const char c = text_[pos_++];
            // With "A=x#y" the value is "x#y"; with "A=x #y" the comment starts at '#', and the
            // blank before it is trimmed below, leaving "x".
            if (c == '#' && (value.empty() ? blank_before : is_blank(value.back()))) {
                skip_line();
                break;
            }
            if (c == '$') {
                if (auto done = substitute(value); !done) return done.error();
            } else if (c == '\\' && (peek() == '$' || peek() == '\\')) {
                // Takes the escaped character as it is, so "\$HOME" yields the text $HOME without
                // a lookup.
                value += text_[pos_++];
            } else {
                value += c;
            }
        }
        if (!at_end() && peek() == '\n') ++pos_;
        while (!value.empty() && is_blank(value.back())) value.pop_back();
        return value;
    }

    // Just after a '$': appends the value of $NAME or ${NAME}, or the '$' itself
    // when no name follows.
    Parsed<> substitute(std::string& value) {
        if (peek() == '{') {
            ++pos_;
            const auto name = read_name(/*allow_dot=*/true);
            // An empty "${}" fails in read_name, and a missing brace fails the second test, also
            // at the end of the text.
            if (!name || peek() != '}') return Malformed{};
            ++pos_;
            value += resolve(*name);
        } else if (is_name_start(peek())) {
            // Dots are left out of the bare form, so "$HOST.local" is the value of HOST followed
            // by ".local"; "${a.b}" looks up the dotted name.
            value += resolve(*read_name(/*allow_dot=*/false));  // cannot fail: a name starts here
        } else {
            // Only the '$' is added; the caller's loop reads on from the next character, so "$5"
            // stays "$5".
            value += '$';
        }
        return {};
    }

    std::string resolve(const std::string& name) const {
        // The lookup wins over the file, matching load(), which does not replace variables that
        // are already set.
        if (lookup_) {
            if (auto v = lookup_(name, ctx_)) return *v;
        }
        const auto it = file_values_.find(name);
        return it != file_values_.end() ? it->second : std::string();
    }

    // An assignment only takes effect when the variable is not set yet, so later
    // substitutions see the first file value of a name the environment lacks.
    void record(std::string name, std::string value) {
        // For A=1, A=2, B=$A with A unset outside, the map keeps 1 and B becomes 1. The list still
        // receives both assignments of A, in file order. The map copies the strings, since the
        // list takes them by move afterwards.
        if (!(lookup_ && lookup_(name, ctx_)) && !file_values_.contains(name))
            file_values_.emplace(name, value);
        out_.emplace_back(std::move(name), std::move(value));
    }

    // A view only: the caller's text must outlive the parser.
    std::string_view text_;
    std::size_t pos_ = 0;
    Lookup lookup_;
    void* ctx_;
    std::map<std::string, std::string, std::less<>> file_values_;
    std::vector<std::pair<std::string, std::string>> out_;
};

std::optional<std::string> getenv_lookup(std::string_view name, void*) {
    // The name is copied because getenv needs a terminated string, which a view does not promise.
    // A variable set to the empty text counts as set and hides the file's value.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse(std::string_view text, Lookup lookup,
                                                       void* ctx) {
    return Parser(text, lookup, ctx).run();
}

std::optional<std::filesystem::path> find(const std::filesystem::path& start) {
    std::error_code ec;
    // Made absolute so that the climb through the parents can reach the root even from a relative
    // start.
    std::filesystem::path dir = std::filesystem::absolute(start, ec);
    if (ec) return std::nullopt;
    for (;;) {
        auto candidate = dir / ".env";
        // A directory called .env (a Python virtualenv, say) is not ours: go on up.
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        auto parent = dir.parent_path();
        // The root is its own parent, which ends the climb.
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

void load() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return;
    const auto path = find(cwd);
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return;
    // Without overwriting, the real environment keeps its values, and of repeated names in the
    // file the first one stays, in agreement with what substitutions saw.
    for (const auto& [name, value] : parse(text, getenv_lookup, nullptr))
        ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
}

}  // namespace ostrand::dotenv
