/*
 * Gives the resource base its defaulted destructor, defined in one place.
 */
#include "httpserver/http-resource.hpp"

namespace httpserver {

http_resource::~http_resource() = default;

}  // namespace httpserver
