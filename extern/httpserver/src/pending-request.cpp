#include "pending-request.h"

namespace httpserver::detail {

namespace {

// Field values arrive in pieces of at most this size.
constexpr size_t kProcessorBuffer = 4096;

form_kind kind_of(MHD_Connection* connection) {
    const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    return type == nullptr ? form_kind::none : form_type(type);
}

}  // namespace

pending_request::pending_request(MHD_Connection* connection) : kind(kind_of(connection)) {
    if (kind != form_kind::multipart) return;
    multipart.reset(MHD_create_post_processor(connection, kProcessorBuffer, &pending_request::on_field, this));
    // Without a boundary there is no reading the parts.
    if (!multipart) broken = true;
}

void pending_request::take(const char* data, size_t size) {
    if (size != 0) body_seen = true;
    if (kind == form_kind::none || overflow || broken) return;
    if (size > max_form_size - received) {
        overflow = true;
        drop_form();
        return;
    }
    received += size;
    if (kind == form_kind::url_encoded) {
        content.append(data, size);
    } else if (MHD_post_process(multipart.get(), data, size) != MHD_YES) {
        broken = true;
        drop_form();
    }
}

void pending_request::finish() {
    if (finished) return;
    finished = true;
    // Some clients send a form type with every request: without a body
    // there is no form to read, whatever its type lacks.
    if (!body_seen) {
        broken = false;
        multipart.reset();
        return;
    }
    if (kind == form_kind::url_encoded && !overflow) parse_form(content, form_fields);
    // A multipart body that ends within a part leaves that part unfinished.
    if (multipart && MHD_destroy_post_processor(multipart.release()) != MHD_YES) {
        broken = true;
        drop_form();
    }
}

void pending_request::drop_form() {
    multipart.reset();
    content.clear();
    form_fields.clear();
}

MHD_Result pending_request::on_field(void* self, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                                     const char* data, uint64_t offset, size_t size) {
    // The library gives no name for one that holds a NUL: such a field
    // could only be taken under a shortened name, so it is left out.
    if (key == nullptr || *key == '\0') return MHD_YES;
    auto& value = static_cast<pending_request*>(self)->form_fields[key];
    // A later field of the same name replaces an earlier one.
    if (offset == 0) value.clear();
    if (size != 0) value.append(data, size);
    return MHD_YES;
}

}  // namespace httpserver::detail
