// Parser of a browser's proxy request head: the request line from the
// absolute form to the origin form, hop-by-hop and Host headers dropped,
// cookies gathered into one header, then our own Host, Cookie and
// "Connection: close".
#ifndef APPPROXY_HTTPPARSE_H
#define APPPROXY_HTTPPARSE_H

#include <string>
#include <vector>

class CChannelBase;

struct http_request {
    std::string cmd;       // the request line; rewritten after a successful parse
    std::string gpc;       // method
    std::string url;
    std::string ver;
    std::string host;      // without user information and port
    int port = 0;
    std::string path;      // from "/"
    std::string hostport;  // authority as written
    int ssl = 0;           // 1 for CONNECT
    std::vector<std::string> dvec;  // lower-case labels of host
};

// 0, or -1 out of memory, -2 path/authority, -3/-4 host, -5 no label.
int parse_http_url(const std::string& url, http_request& http);
// 0, -2 not three fields, or the URL's code.
int parse_http_request(const std::string& line, http_request& http);

// The whole head, lines already taken included: bytes (with a terminator)
// and header lines.
const size_t kHttpHeadLimit = 32768;
const size_t kHttpHeadLines = 100;

struct client_state {
    int cfd = -1;
    http_request http;
    std::string iob;                   // bytes read and not yet consumed
    size_t taken = 0;                  // bytes of the head already taken out of iob
    std::vector<std::string> headers;  // header lines, request line excluded
    std::vector<std::string> cookie_list;
    std::string hdr;                   // the rebuilt head
};

class CHttpParse {
public:
    // Reads the head from cfd (beyond what iob already holds) and builds hdr;
    // 0, -1 head too long before the request line, -2 invalid request line
    // (the "400" reply was sent), -3 read failed after the request line,
    // -4 head too long or of too many lines after it. A head too long gets
    // the "431" reply. Each read waits at most waitSec seconds.
    int HttpCstParse(client_state& cs, int waitSec);
    // The rebuilt head followed by the body bytes already read; iob is emptied.
    std::string TakeForwardBytes(client_state& cs);
    // Sends TakeForwardBytes through the channel; 0 or -1.
    int SendData(CChannelBase& ch, client_state& cs);
};

// Case-insensitive value of the first header "name:" in head lines; empty when absent.
std::string HttpHeaderValue(const std::vector<std::string>& headers, const char* name);
// A head for the logs, with Cookie, Set-Cookie, Authorization and
// Proxy-Authorization values hidden.
std::string RedactHead(const std::string& head);

#endif
