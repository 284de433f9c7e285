// ICMP echo ("ping") used to test whether a gateway address answers.
#ifndef BASE_TVNPING_H
#define BASE_TVNPING_H

#include <netinet/in.h>

enum {
    TVNPING_OK = 0,
    TVNPING_E_PARAM = -1,        // bad arguments, or a reply too short
    TVNPING_E_SOCKET = -2,       // no raw socket, or not an echo reply
    TVNPING_E_IDENT = -3,        // a reply to somebody else's echo
    TVNPING_E_RESOLVE = -5,
    TVNPING_E_NOMEM = -6,
    TVNPING_E_SEND = -7,
    TVNPING_E_SEND_SHORT = -8,
    TVNPING_E_WAIT = -9,
    TVNPING_E_TIMEOUT = -10,
    TVNPING_E_RECV = -12,
};

// Up to count echo requests, one second each; 0 as soon as one is answered,
// otherwise the failure of the last attempt. The flag has no effect.
int TVNPingOpt(const char* host, int count, bool flag);
int TVNPingOk(const char* host, int count);  // logs the attempt first
int TVNPing(const char* host, int count);

unsigned short checksum(const unsigned short* data, int len);
void fill_icmp_data(char* buf, int len);
// Judges one received datagram: 0 for our echo reply, -1 too short, -2 not
// an echo reply, -3 another identifier.
int decode_resp(char* buf, int len, sockaddr_in* from);

#endif
