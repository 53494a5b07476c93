#pragma once

#include <cstddef>
#include <string>

namespace httpserver::detail {

// What arrives of one request's body while it is uploaded. Only a
// url-encoded form body is kept, and only up to a limit; the rest of any
// body is read and dropped.
class pending_request {
public:
    static constexpr size_t max_form_size = 1024 * 1024;

    explicit pending_request(bool form) : form(form) {}

    void take(const char* data, size_t size);
    bool is_form() const { return form; }
    bool too_large() const { return overflow; }
    const std::string& body() const { return content; }

private:
    const bool form;
    bool overflow = false;
    std::string content;
};

}  // namespace httpserver::detail
