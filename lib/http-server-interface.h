#pragma once

#include <string>

#include "export.h"

class API;

// Abstract REST server: serves the registered route patterns through `api`.
class KELVORA_API HTTPServerInterface {
public:
    HTTPServerInterface(API& api, unsigned short port) : api(api), port(port) {}
    virtual ~HTTPServerInterface() = default;

    virtual void Start() = 0;
    virtual void RegisterURL(const std::string& url) = 0;

protected:
    API& api;
    unsigned short port;
};
