#pragma once

#include <string>
#include <vector>

namespace kelvora::test {

// The URL patterns the daemon registers, in its order.
inline const std::vector<std::string> kDaemonRoutePatterns = {
    "/platform/{platform_command}",
    "/platform/{platform_command}/{platform_command_detail}",
    "/set_format/{device_type}/{type_format}",
    "/get_format/{device_type}",
    "/trigger/{trigger_command}",
    "/trigger/{trigger_device}/{trigger_device_command}",
    "/trigger/{trigger_device}/{trigger_device_command}/{trigger_value}",
    "/{type}/{type_command}",
    "/{type}/{device_name}/{device_command}",
    "/{type}/{device_name}/{device_command}/{value}",
    "/{command}",
};

}  // namespace kelvora::test
