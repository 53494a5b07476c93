#include "pending-request.h"

namespace httpserver::detail {

void pending_request::take(const char* data, size_t size) {
    if (!form || overflow) return;
    if (size > max_form_size - content.size()) {
        overflow = true;
        content.clear();
        return;
    }
    content.append(data, size);
}

}  // namespace httpserver::detail
