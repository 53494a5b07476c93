#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "url-text.h"

namespace httpserver::detail {

// What arrives of one request's body while it is uploaded. The fields of a
// form body, url-encoded or multipart, are kept up to a limit, whatever the
// method; the rest of any body is read and dropped.
class pending_request {
public:
    static constexpr size_t max_form_size = 1024 * 1024;

    // Reads the kind of body from the request's Content-Type.
    explicit pending_request(MHD_Connection* connection);
    pending_request(const pending_request&) = delete;
    pending_request& operator=(const pending_request&) = delete;

    void take(const char* data, size_t size);
    // Ends the body: the fields are complete from then on.
    void finish();
    // The body has ended: the request is being answered.
    bool answering() const { return finished; }
    bool too_large() const { return overflow; }
    // A form that could not be read whole: none of its fields may be used,
    // since the last one read may be cut short.
    bool malformed() const { return broken; }
    const std::map<std::string, std::string>& fields() const { return form_fields; }

private:
    struct processor_deleter {
        void operator()(MHD_PostProcessor* processor) const { MHD_destroy_post_processor(processor); }
    };

    static MHD_Result on_field(void* self, MHD_ValueKind, const char* key, const char* filename,
                               const char* content_type, const char* transfer_encoding, const char* data,
                               uint64_t offset, size_t size);
    void drop_form();

    const form_kind kind;
    bool overflow = false;
    bool broken = false;
    bool finished = false;
    bool body_seen = false;
    size_t received = 0;
    std::string content;  // a url-encoded body until it ends
    std::unique_ptr<MHD_PostProcessor, processor_deleter> multipart;
    std::map<std::string, std::string> form_fields;
};

}  // namespace httpserver::detail
