/*
 * Serves two fixed texts over HTTP with libmicrohttpd. bare_server_start keeps the caller's two
 * texts in a struct and starts a daemon that polls on its own internal thread. The daemon passes
 * that struct as cls to answer, which picks a text by URL and queues it with status 200.
 * bare_server_stop stops the daemon before freeing the struct, so no call of answer can run
 * against freed memory.
 */
#include "bare-server.h"

#include <microhttpd.h>
#include <stdlib.h>
#include <string.h>

struct bare_server {
    struct MHD_Daemon* daemon;
    const char* info;
    const char* other;
};

static enum MHD_Result answer(void* cls, struct MHD_Connection* connection, const char* url, const char* method,
                              const char* version, const char* upload_data, size_t* upload_data_size, void** state) {
    (void)method;
    (void)version;
    (void)upload_data;
    (void)upload_data_size;
    const struct bare_server* server = cls;
    /* libmicrohttpd calls the handler once with *state unset before any body is read. Marking the
       state and returning at once defers the reply to the next call. */
    if (*state == NULL) {
        *state = connection;
        return MHD_YES;
    }
    const char* text = strcmp(url, "/info") == 0 ? server->info : server->other;
    /* MHD_RESPMEM_PERSISTENT makes the library use the text without copying or freeing it, which
       is why both texts must outlive the server. */
    struct MHD_Response* response = MHD_create_response_from_buffer(strlen(text), (void*)text, MHD_RESPMEM_PERSISTENT);
    if (response == NULL) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "text/plain");
    MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
    const enum MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    /* Releasing our reference after queueing is allowed, because the library keeps the response
       until it is sent. A failed queue is passed on as MHD_NO. */
    MHD_destroy_response(response);
    return queued;
}

struct bare_server* bare_server_start(unsigned short port, const char* info, const char* other) {
    struct bare_server* server = calloc(1, sizeof *server);
    if (server == NULL) return NULL;
    server->info = info;
    server->other = other;
    /* Connections time out after 180 s idle, with at most 128 in all and 16 from one IP address. */
    server->daemon = MHD_start_daemon(MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, port, NULL, NULL,
                                      &answer, server, MHD_OPTION_CONNECTION_TIMEOUT, 180u, MHD_OPTION_CONNECTION_LIMIT,
                                      128u, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 16u, MHD_OPTION_END);
    /* If the daemon fails to start, for example because the port is taken, the struct is freed and
       null returned, so the caller never holds a half-built server. */
    if (server->daemon == NULL) {
        free(server);
        return NULL;
    }
    return server;
}

void bare_server_stop(struct bare_server* server) {
    if (server == NULL) return;
    MHD_stop_daemon(server->daemon);
    free(server);
}
