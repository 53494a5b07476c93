#pragma once

#include <map>
#include <string>
#include <vector>

namespace httpserver::detail {

// One registered pattern such as "/trigger/{trigger_device}": literal
// pieces fit only themselves, pieces in braces fit any one path piece.
class route {
public:
    explicit route(const std::string& pattern);

    // False for a pattern with an empty name in braces.
    bool valid() const;
    // Fits the decoded pieces of a path piece for piece.
    bool matches(const std::vector<std::string>& path) const;
    // Sets the brace arguments of a fitting path in `args`.
    void fill(const std::vector<std::string>& path, std::map<std::string, std::string>& args) const;
    // Serves before `other` when both fit one path: at the first piece
    // where one pattern is literal and the other is not, the literal wins.
    bool outranks(const route& other) const;
    bool operator==(const route& other) const;

private:
    struct piece {
        std::string text;  // the literal, or the argument name
        bool argument;
        bool operator==(const piece& other) const { return text == other.text && argument == other.argument; }
    };
    std::vector<piece> pieces;
};

}  // namespace httpserver::detail
