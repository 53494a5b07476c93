/*
 * Decodes percent escapes, splits paths at their slashes, parses url-encoded form bodies into a
 * map and sorts a Content-Type into a form kind. Route matching, query arguments and form bodies
 * all rely on these.
 */
#include "url-text.h"

#include <cctype>

namespace httpserver::detail {

namespace {

// Returns -1 for any character that is not a hex digit, so a bad escape is kept as plain text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Text made only of blanks gives an empty view.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string url_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escape needs two characters after the '%': "%4" at the end and "%zz" are both copied
        // unchanged.
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // The decoded byte may be a NUL or a '/', since paths are split before their
                // pieces are decoded.
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // The loop also runs once past the last slash, so the final piece is read, while empty pieces
    // are skipped: "/a//b/" gives "a" and "b".
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

void parse_form(std::string_view body, std::map<std::string, std::string>& args) {
    size_t start = 0;
    // For "a=1&&b" the result is a="1" and b="". The empty field is dropped for its empty name,
    // and a repeated name keeps its last value.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view field = body.substr(start, end - start);
        const size_t equals = field.find('=');
        std::string name = url_decode(field.substr(0, equals), true);
        if (!name.empty())
            args[std::move(name)] =
                equals == std::string_view::npos ? std::string() : url_decode(field.substr(equals + 1), true);
        start = end + 1;
    }
}

form_kind form_type(std::string_view content_type) {
    // Only the media type before ';' counts, trimmed and compared without case, so
    // "Multipart/Form-Data; boundary=x" is multipart.
    const std::string_view media = trim(content_type.substr(0, content_type.find(';')));
    const auto names = [media](std::string_view type) {
        if (media.size() != type.size()) return false;
        for (size_t i = 0; i < media.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(media[i])) != type[i]) return false;
        return true;
    };
    if (names("application/x-www-form-urlencoded")) return form_kind::url_encoded;
    if (names("multipart/form-data")) return form_kind::multipart;
    // Any other type is none, and pending_request then reads and drops the body.
    return form_kind::none;
}

}  // namespace httpserver::detail
