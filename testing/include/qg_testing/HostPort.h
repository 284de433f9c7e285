/* "A.B.C.D:PORT" to an IPv4 socket address, for the C test fixtures' options. */
#ifndef QG_TESTING_HOSTPORT_H
#define QG_TESTING_HOSTPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

/* 0 when text is an IPv4 address and a port. */
static inline int qg_parse_host_port(const char* text, struct sockaddr_in* addr)
{
    char host[64];
    const char* colon = strrchr(text, ':');
    if (colon == NULL || (size_t)(colon - text) >= sizeof(host)) {
        return -1;
    }
    memcpy(host, text, (size_t)(colon - text));
    host[colon - text] = '\0';
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons((unsigned short)atoi(colon + 1));
    return inet_pton(AF_INET, host, &addr->sin_addr) == 1 ? 0 : -1;
}

#endif
