#pragma once

// Everything a server built on this library needs.

#include "httpserver/create-webserver.hpp"
#include "httpserver/http-request.hpp"
#include "httpserver/http-resource.hpp"
#include "httpserver/http-response.hpp"
#include "httpserver/http-utils.hpp"
#include "httpserver/string-response.hpp"
#include "httpserver/webserver.hpp"
