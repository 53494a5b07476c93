#pragma once

// The reference for the REST path: a bare libmicrohttpd server in C with
// the daemon's flags (one internal polling thread, no pool) that answers
// every request with a fixed text.

#ifdef __cplusplus
extern "C" {
#endif

struct bare_server;

// Answers "/info" with `info` and every other path with `other`, as
// text/plain with the daemon's extra header. Both texts must outlive the
// server. Null when it cannot serve the port.
struct bare_server* bare_server_start(unsigned short port, const char* info, const char* other);
void bare_server_stop(struct bare_server* server);

#ifdef __cplusplus
}
#endif
