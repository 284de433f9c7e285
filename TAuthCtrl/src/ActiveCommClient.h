// One exchange with the root service over its loopback command socket:
// connect, send the whole request frame, read the whole reply frame, all
// within one deadline.
#ifndef TAUTHCTRL_ACTIVECOMMCLIENT_H
#define TAUTHCTRL_ACTIVECOMMCLIENT_H

// Request buffer: 12-byte header and at most this many body bytes.
const int kTacFrameSize = 16384;
const int kTacHeaderSize = 12;
const int kTacMaxBody = kTacFrameSize - kTacHeaderSize;
const int kTacDefaultPort = 10318;

class CActiveCommClient {
public:
    CActiveCommClient() {}
    ~CActiveCommClient() {}

    // 0 with a reply; -1 no connection, -2 request not sent, -3 reply header
    // not received whole, -4 reply length of 16384 or more or another
    // command echoed, -5 reply body ended early or came too late. reply
    // receives at most replyRoom - 1 bytes followed by a NUL (a longer
    // reply is -4).
    int AuthCientComm(int cmd, const unsigned char* body, int len, int* cmdOut, int* status, unsigned char* reply,
                      int* replyLen, int replyRoom = kTacFrameSize);

    // Time allowed for one whole exchange: logins (commands 4 and 99) may
    // wait for a gateway, the other commands answer at once.
    static void SetTimeouts(int queryMs, int loginMs);
    static int TimeoutFor(int cmd);
    // svr_port of the service's configuration when this process can read
    // it, else 10318.
    static int ServicePort();
    // The configuration file read for the port (tests point it elsewhere).
    static void SetConfigPath(const char* path);
};

#endif
