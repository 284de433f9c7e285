/*
 * Turns a browser's proxy request into the request that is sent on. HttpCstParse reads from the
 * client socket into iob, takes complete lines out of it, parses the first as the request line and
 * rebuilds the head in hdr. Bytes after the blank line stay in iob as the start of the body, and
 * SendData writes hdr and those bytes to the channel. HttpCstParse must therefore succeed before
 * SendData. HttpHeaderValue and RedactHead work on plain text and need no client_state.
 */
#include "HttpParse.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <sstream>

#include "ChannelBase.h"

namespace {

const char kBadRequest[] = "HTTP/1.0 400 Invalid header received from browser\r\n\r\n";
const char kHeadTooLarge[] = "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n";

bool StartsNoCase(const std::string& s, const char* prefix)
{
    size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

std::vector<std::string> Split(const std::string& s, const char* delims)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find_first_of(delims, i);
        if (j == std::string::npos) j = s.size();
        // Empty pieces are dropped, so repeated delimiters count as one: "a..b" split at dots
        // gives "a" and "b".
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The next line of iob without its CR LF; false when no complete line waits.
bool TakeLine(client_state& cs, std::string& line)
{
    size_t lf = cs.iob.find('\n');
    if (lf == std::string::npos) return false;
    line = cs.iob.substr(0, lf);
    cs.iob.erase(0, lf + 1);
    // Counting the removed bytes, line feed included, lets ReadMore measure the whole head, not
    // just what is left in iob.
    cs.taken += lf + 1;
    size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    return true;
}

// Reads once more from the client into iob; 1 read, 0 closed or failed, -1 over the limit.
int ReadMore(client_state& cs, int waitSec)
{
    char buf[16384];
    int n = RecvTm(cs.cfd, buf, sizeof(buf), waitSec);
    if (n <= 0) return 0;
    // The extra 1 is the terminator's place, so 32767 bytes still fit and 32768 do not. Body bytes
    // that arrive with the head count as well.
    if (cs.taken + cs.iob.size() + 1 + n > kHttpHeadLimit) {
        TvnWriteLog(V4LOG_ERROR, "In add_to_iob(), Buffer limit reached while extending the buffer (iob)");
        return -1;
    }
    cs.iob.append(buf, n);
    return 1;
}

int RefuseLargeHead(const client_state& cs, int code)
{
    SendN(cs.cfd, kHeadTooLarge, sizeof(kHeadTooLarge) - 1, -1);
    return code;
}

bool Removed(const std::string& line)
{
    // The colon is part of each name, so "Hostname: x" is not taken for "host:".
    static const char* const kDropped[] = {"host:", "keep-alive:", "connection:", "proxy-connection:"};
    for (const char* d : kDropped) {
        if (StartsNoCase(line, d)) return true;
    }
    return false;
}

}  // namespace

int parse_http_url(const std::string& url, http_request& http)
{
    // Cleared first so that nothing from an earlier parse survives; the failure path below clears
    // it again, url included.
    http = http_request();
    http.url = url;
    std::string rest = url;
    if (StartsNoCase(rest, "http://")) {
        rest.erase(0, 7);
    } else if (StartsNoCase(rest, "https://")) {
        rest.erase(0, 8);
        http.ssl = 1;
    }
    // An https URL asks for the server's root whatever its path says.
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        http.path = "/";
        http.hostport = rest;
    } else {
        http.path = http.ssl ? "/" : rest.substr(slash);
        http.hostport = rest.substr(0, slash);
    }
    std::string hp = http.hostport;
    size_t at = hp.find('@');
    // Only the local copy loses the user information; hostport keeps it, and HttpCstParse cuts it
    // when writing the Host header.
    if (at != std::string::npos) hp.erase(0, at + 1);
    // A bracketed IPv6 literal keeps its brackets, so its colons are not
    // taken for the port's.
    size_t colon = hp.find(':', hp.compare(0, 1, "[") == 0 ? hp.find(']') : 0);
    if (colon != std::string::npos) {
        http.port = atoi(hp.c_str() + colon + 1);
        hp.resize(colon);
    } else {
        http.port = http.ssl ? 443 : 80;
    }
    http.host = hp;
    std::string lower = hp;
    for (char& c : lower) c = (char)tolower((unsigned char)c);
    http.dvec = Split(lower, ".");
    // An empty host, or one made only of dots, has no label and is refused.
    if (http.dvec.empty()) {
        http = http_request();
        return -5;
    }
    return 0;
}

int parse_http_request(const std::string& line, http_request& http)
{
    http = http_request();
    std::vector<std::string> f = Split(line, " \r\n");
    if (f.size() != 3) return -2;
    int r = parse_http_url(f[1], http);
    if (r != 0) {
        TvnWriteLog(V4LOG_ERROR, "parse http url failed! data is: %s, errcode: %d", f[1].c_str(), r);
        return r;
    }
    http.ssl = strcasecmp(f[0].c_str(), "connect") == 0 ? 1 : 0;
    // Filled only after a successful parse; HttpCstParse takes an empty cmd as the sign of
    // failure.
    http.cmd = line;
    http.gpc = f[0];
    http.ver = f[2];
    return 0;
}

// Expects a client_state used for no earlier request, since headers, cookies and the taken count
// are added to and not reset. iob may already hold the first bytes; the socket is read only when
// no complete line waits there.
int CHttpParse::HttpCstParse(client_state& cs, int waitSec)
{
    std::string line;
    bool haveLine = false;
    for (;;) {
        if (TakeLine(cs, line)) {
            haveLine = true;
            break;
        }
        int r = ReadMore(cs, waitSec);
        if (r < 0) return RefuseLargeHead(cs, -1);
        if (r == 0) {
            TvnWriteLog(V4LOG_INFO, "read length less than 1: %d, sockerror:%u", r, errno);
            break;
        }
    }
    if (haveLine && !line.empty() && parse_http_request(line, cs.http) != 0) {
        TvnWriteLog(V4LOG_WARN, "parse http request failed! data is %s", line.c_str());
    }
    // A closed connection, an empty first line and a failed parse all meet here and get the same
    // reply.
    if (cs.http.cmd.empty()) {
        SendN(cs.cfd, kBadRequest, sizeof(kBadRequest) - 1, -1);
        TvnWriteLog(V4LOG_WARN, "ERR: In CHttpParse::HttpCstParse, invalid header received from browser! url:%s",
                    cs.http.url.c_str());
        return -2;
    }
    http_request& h = cs.http;
    h.cmd = h.gpc + " " + h.path + " " + h.ver;
    for (;;) {
        if (!TakeLine(cs, line)) {
            int r = ReadMore(cs, waitSec);
            if (r < 0) return RefuseLargeHead(cs, -4);
            if (r == 0) {
                TvnWriteLog(V4LOG_ERROR, "ERR:In CHttpParse::HttpCstParse, read from client failed!");
                return -3;
            }
            continue;
        }
        if (line.empty()) break;
        // Tested before the line is added: 100 header lines are accepted, the 101st is refused.
        if (cs.headers.size() >= kHttpHeadLines) {
            TvnWriteLog(V4LOG_ERROR, "HttpProxy::request head of more than %zu header lines refused", kHttpHeadLines);
            return RefuseLargeHead(cs, -4);
        }
        cs.headers.push_back(line);
    }
    // Rebuild: request line, kept headers in order, then ours.
    std::string hdr = h.cmd + "\r\n";
    for (const std::string& l : cs.headers) {
        if (StartsNoCase(l, "cookie:")) {
            cs.cookie_list.push_back(l.size() > 8 ? l.substr(8) : std::string());
            continue;
        }
        if (Removed(l)) continue;
        hdr += l + "\r\n";
    }
    if (!h.hostport.empty()) {
        size_t at = h.hostport.find('@');
        hdr += "Host: " + (at == std::string::npos ? h.hostport : h.hostport.substr(at + 1)) + "\r\n";
    }
    if (!cs.cookie_list.empty()) {
        hdr += "Cookie: ";
        // Lines with a=1 and b=2 leave as the single header "Cookie: a=1; b=2".
        for (size_t i = 0; i < cs.cookie_list.size(); i++) hdr += (i ? "; " : "") + cs.cookie_list[i];
        hdr += "\r\n";
    }
    hdr += "Connection: close\r\n\r\n";
    // Assigned only on success, so hdr stays empty after a failure and SendData can refuse.
    cs.hdr = hdr;
    return 0;
}

std::string CHttpParse::TakeForwardBytes(client_state& cs)
{
    // hdr is not cleared, so a second call would return the head again.
    std::string out = cs.hdr + cs.iob;
    cs.iob.clear();
    return out;
}

int CHttpParse::SendData(CChannelBase& ch, client_state& cs)
{
    if (cs.hdr.empty()) return -1;
    std::string out = TakeForwardBytes(cs);
    size_t done = 0;
    while (done < out.size()) {
        // A write may accept only part of the data; the loop goes on from the first unsent byte.
        int w = ch.WriteData(out.data() + done, (int)(out.size() - done));
        if (w <= 0) {
            TvnWriteLog(V4LOG_ERROR, "CHttpParse::SendData forward http request data failed, errno %d", errno);
            return -1;
        }
        done += w;
    }
    return 0;
}

std::string HttpHeaderValue(const std::vector<std::string>& headers, const char* name)
{
    size_t n = strlen(name);
    for (const std::string& l : headers) {
        // The size test makes l[n] valid, and the colon test keeps "Content" from matching
        // "Content-Length:". Pass the name without its colon.
        if (l.size() > n && strncasecmp(l.c_str(), name, n) == 0 && l[n] == ':') {
            size_t b = l.find_first_not_of(" \t", n + 1);
            size_t e = l.find_last_not_of(" \t");
            return b == std::string::npos ? std::string() : l.substr(b, e - b + 1);
        }
    }
    return std::string();
}

std::string RedactHead(const std::string& head)
{
    static const char* const kSecret[] = {"cookie:", "set-cookie:", "authorization:", "proxy-authorization:"};
    std::istringstream in(head);
    std::string line, out;
    while (std::getline(in, line)) {
        for (const char* s : kSecret) {
            if (StartsNoCase(line, s)) {
                // getline leaves the carriage return on the line, so it is put back: "Cookie:
                // id=5\r" becomes "Cookie: <hidden>\r".
                line = line.substr(0, strlen(s)) + " <hidden>" + (line.back() == '\r' ? "\r" : "");
                break;
            }
        }
        out += line + "\n";
    }
    return out;
}
