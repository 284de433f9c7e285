// A time limit on the blocking reads of a connection's set-up. The channel
// reads of the tunnel request wait as long as the gateway keeps the
// connection open, and each read of a client's request waits for its next
// portion only: a gateway that stops in the middle of its reply, or a client
// that trickles its request, would hold a set-up thread for good. When the
// limit passes, the socket is shut down, so the blocked read returns and the
// set-up fails.
#ifndef APPPROXY_SETUPTIMELIMIT_H
#define APPPROXY_SETUPTIMELIMIT_H

class CSetupTimeLimit {
public:
    // Watches fd (nothing for a negative one) for ms milliseconds.
    CSetupTimeLimit(int fd, int ms);
    // Once this returns, the socket is no longer touched.
    ~CSetupTimeLimit();
    CSetupTimeLimit(const CSetupTimeLimit&) = delete;
    CSetupTimeLimit& operator=(const CSetupTimeLimit&) = delete;

    // True when the limit passed and the socket was shut down.
    bool Expired() const;

private:
    unsigned long m_id = 0;
};

// How long a gateway may take to answer the application tunnel request.
int TunnelReplyLimitMs();
void SetTunnelReplyLimitMs(int ms);

// How long a local client may take to send its whole request: the SOCKS
// greeting and request, or the HTTP request head.
int ClientRequestLimitMs();
void SetClientRequestLimitMs(int ms);

#endif
