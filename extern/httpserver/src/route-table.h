#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/http-resource.hpp"
#include "route.h"

namespace httpserver::detail {

// The registered patterns and their resources. Registration may meet the
// server thread, so both sides take the lock.
class route_table {
public:
    // False for an invalid or already registered pattern.
    bool add(const std::string& pattern, http_resource* resource);
    // The resource that serves `path` (as sent, still encoded), adding the arguments of its pattern
    // to `args`; null when no pattern fits. Among the fitting patterns the
    // most literal one wins, and on a tie the one registered first.
    http_resource* find(std::string_view path, std::map<std::string, std::string>& args) const;

private:
    mutable std::mutex mutex;
    std::vector<std::pair<route, http_resource*>> entries;
};

}  // namespace httpserver::detail
