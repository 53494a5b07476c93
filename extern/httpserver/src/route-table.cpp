/*
 * Keeps the routes in the order they were registered and matches paths against them under one
 * lock. add refuses a duplicate pattern, and find picks the best fitting route and lets it set its
 * arguments.
 */
#include "route-table.h"

#include "url-text.h"

namespace httpserver::detail {

bool route_table::add(const std::string& pattern, http_resource* resource) {
    // The pattern is parsed before the lock is taken, which keeps the lock short.
    route candidate(pattern);
    if (!candidate.valid()) return false;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : entries)
        if (entry.first == candidate) return false;
    entries.emplace_back(std::move(candidate), resource);
    return true;
}

http_resource* route_table::find(std::string_view path, std::map<std::string, std::string>& args) const {
    // Split as sent, then decoded: an encoded "/" stays inside its piece.
    std::vector<std::string> pieces;
    for (const auto piece : split_path(path)) pieces.push_back(url_decode(piece, false));
    std::lock_guard<std::mutex> lock(mutex);
    const std::pair<route, http_resource*>* best = nullptr;
    for (const auto& entry : entries)
        if (entry.first.matches(pieces) && (best == nullptr || entry.first.outranks(best->first))) best = &entry;
    if (best == nullptr) return nullptr;
    best->first.fill(pieces, args);
    return best->second;
}

}  // namespace httpserver::detail
