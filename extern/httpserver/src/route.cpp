/*
 * Turns a pattern into literal and argument pieces. It then fits decoded path pieces one for one,
 * ranks the patterns that fit and copies the argument values out.
 */
#include "route.h"

#include "url-text.h"

namespace httpserver::detail {

route::route(const std::string& pattern) {
    for (const auto text : split_path(pattern)) {
        // "{}" gives an argument with an empty name, which valid rejects, while "{" alone stays a
        // literal.
        const bool argument = text.size() >= 2 && text.front() == '{' && text.back() == '}';
        pieces.push_back({std::string(argument ? text.substr(1, text.size() - 2) : text), argument});
    }
}

bool route::valid() const {
    for (const auto& p : pieces)
        if (p.argument && p.text.empty()) return false;
    return true;
}

bool route::matches(const std::vector<std::string>& path) const {
    // The piece counts must be equal, and split_path drops empty pieces, so "/a//b/" fits "/a/b".
    if (path.size() != pieces.size()) return false;
    for (size_t i = 0; i < pieces.size(); ++i)
        if (!pieces[i].argument && pieces[i].text != path[i]) return false;
    return true;
}

void route::fill(const std::vector<std::string>& path, std::map<std::string, std::string>& args) const {
    for (size_t i = 0; i < pieces.size() && i < path.size(); ++i)
        if (pieces[i].argument) args[pieces[i].text] = path[i];
}

bool route::outranks(const route& other) const {
    // For "/a/{x}/c" against "/a/b/{y}", the pieces first differ at index 1, where this route has
    // the argument, so it does not outrank the other.
    for (size_t i = 0; i < pieces.size() && i < other.pieces.size(); ++i)
        if (pieces[i].argument != other.pieces[i].argument) return !pieces[i].argument;
    return false;
}

bool route::operator==(const route& other) const { return pieces == other.pieces; }

}  // namespace httpserver::detail
