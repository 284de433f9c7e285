/* A client connection of the tunnel's far end, over libssl or over the peer
 * library's TLCP: the two cannot share a file (their headers clash). */
#ifndef TUNNEL_FAR_END_LINK_H
#define TUNNEL_FAR_END_LINK_H

#include <stddef.h>
#include <stdint.h>

enum { LINK_OK = 1, LINK_ERROR = -1, LINK_WANT_READ = -2, LINK_WANT_WRITE = -3 };
enum { LINK_NO_MORE = 0, LINK_MAY = 1, LINK_MUST = 2 };

struct link {
    int fd;
    void* conn;
    int established;  // handshake done: closing says goodbye first
    int (*handshake)(struct link* l);
    /* LINK_OK with what was there (got may be 0), a LINK_WANT_* or LINK_ERROR. */
    int (*read)(struct link* l, uint8_t* buf, size_t size, size_t* got);
    /* Whether another read may find bytes without waiting for the socket:
     * LINK_MAY, or LINK_MUST when the library holds bytes it has read. */
    int (*more)(struct link* l);
    int (*write)(struct link* l, const uint8_t* data, size_t len, size_t* sent);
    void (*close)(struct link* l);
};

/* Contexts from certificate and key files; 0 on success. */
int tls_side_init(const char* cert, const char* key);
int tlcp_side_init(const char* certs, const char* keys, const char* pass);
/* The link of an accepted, non-blocking socket. */
void tls_side_link(struct link* l, int fd);
void tlcp_side_link(struct link* l, int fd);

#endif
