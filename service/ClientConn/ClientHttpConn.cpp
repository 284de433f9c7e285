/*
 * Opens a tunnel to a target through an HTTP proxy with the CONNECT method. Connect drives the
 * state in m_enumHttpStep: it sends a bare request, reads the reply and, on a 407, reconnects and
 * repeats the request with a Basic or Digest header. The last reply stays in m_reply, which is how
 * the challenge reaches the step that answers it. Target and credentials must be set before
 * Connect, whose own arguments name the proxy.
 */
#include "ClientHttpConn.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HttpAuthUtil.h"

namespace {

const size_t kMaxReply = 16384;

// Reads up to the end of the header without consuming what follows it: the
// bytes after a 2xx belong to the gateway.
bool ReadHeader(int fd, std::string& out)
{
    out.clear();
    char c;
    while (out.size() < kMaxReply) {
        pollfd p{fd, POLLIN, 0};
        // A timeout, a poll error and a peer that has closed (recv gives 0) all fail alike.
        if (poll(&p, 1, CAimConnectBase::kReplyWaitSec * 1000) <= 0 || recv(fd, &c, 1, 0) != 1) {
            return false;
        }
        out += c;
        if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) {
            return true;
        }
    }
    return false;
}

std::string ClientNonce()
{
    unsigned char r[8];
    char hex[17];
    if (RAND_bytes(r, sizeof(r)) != 1) {
        for (auto& b : r) b = (unsigned char)rand();
    }
    // Each snprintf also writes a zero that the next pair overwrites; the last one lands in
    // hex[16], hence 17 characters.
    for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", r[i]);
    return std::string(hex, 16);
}

}  // namespace

CClientHttpConn::~CClientHttpConn()
{
    CloseFd(m_fd);
    TvnWriteLog(20000, "Destruct CClientHttpConn!");
}

void CClientHttpConn::SetTreatAddrAndPort(unsigned char, const char* szIp, int nPort)
{
    // A rejected target leaves the earlier one in place.
    if (szIp != nullptr && nPort > 0 && nPort <= 65535 && strlen(szIp) < 256) {
        m_szIp = szIp;
        m_nPort = nPort;
    }
}

void CClientHttpConn::SetTreatUserAndPwd(const char* szUser, const char* szPwd)
{
    if (szUser != nullptr && szPwd != nullptr) {
        m_szUser.assign(szUser, strnlen(szUser, 200));
        m_szPwd.assign(szPwd, strnlen(szPwd, 200));
    }
}

void CClientHttpConn::Close()
{
    // m_nAuthType is left alone, so GetAuthType still tells the scheme after a failed Connect.
    m_enumHttpStep = HTTP_INIT;
    m_nIsTreatSuceess = 0;
    CloseFd(m_fd);
}

std::string CClientHttpConn::Target() const
{
    // An IPv6 address goes in brackets in the authority form.
    std::string host = m_szIp.find(':') != std::string::npos ? "[" + m_szIp + "]" : m_szIp;
    return host + ":" + std::to_string(m_nPort);
}

int CClientHttpConn::SendRequest(const std::string& extraHeaders)
{
    // Each extra header must bring its own line end; the last \r\n is the blank line that ends the
    // request.
    std::string req = "CONNECT " + Target() + " HTTP/1.1\r\nHost: " + Target() + "\r\n" + extraHeaders + "\r\n";
    return SendN(m_fd, req.data(), (int)req.size(), kReplyWaitSec) ? 0 : -1;
}

int CClientHttpConn::GetServerResponse()
{
    if (!ReadHeader(m_fd, m_reply)) {
        TvnWriteLog(40000, "http proxy failed! errno is:%d", GetNetError());
        return -1;
    }
    // In "HTTP/1.1 407 ..." the three characters from index 9 give 407. A short or foreign reply
    // becomes 0 and fails the range check.
    int status = m_reply.size() > 12 && m_reply.compare(0, 5, "HTTP/") == 0 ? atoi(m_reply.substr(9, 3).c_str()) : 0;
    if (status < 200 || status > 599) {
        TvnWriteLog(40000, "服务器返回数据：%s", m_reply.c_str());
        return -1;
    }
    return status;
}

// Returns 0 both for an open tunnel and for a challenge that can be answered; the flag or the step
// HTTP_RECONNECT tells them apart. Digest is looked for first, so it wins when both schemes are
// offered.
int CClientHttpConn::DealwithFirstResponse(int status)
{
    if (status >= 200 && status <= 299) {
        m_nIsTreatSuceess = 1;
        return 0;
    }
    if (status != 407) {
        TvnWriteLog(40000, "http proxy refused: %s", m_reply.c_str());
        return -1;
    }
    // No NTLM exchange exists: an offered Digest or Basic is taken instead.
    if (m_reply.find("Proxy-Authenticate: Digest") != std::string::npos) {
        m_nAuthType = 2;
    } else if (m_reply.find("Proxy-Authenticate: Basic") != std::string::npos) {
        m_nAuthType = 1;
    } else {
        m_nAuthType = m_reply.find("Proxy-Authenticate: NTLM") != std::string::npos ? 3 : 0;
        TvnWriteLog(40000, "http proxy asks for an unsupported scheme: %s", m_reply.c_str());
        return -1;
    }
    m_enumHttpStep = HTTP_RECONNECT;
    return 0;
}

int CClientHttpConn::Connect(const char* szIp, int port)
{
    Close();
    m_nAuthType = 0;
    if (m_szIp.empty() || szIp == nullptr || port <= 0 || port > 65535 ||
        !ConnectHost(&m_fd, szIp, (unsigned short)port, 1)) {
        m_fd = -1;
        return -1;
    }
    int rc = 0;
    // At most four steps run: request, reply, request with credentials, reply. The breaks leave
    // just the switch, so a failed step has to set rc to end the loop.
    while (rc == 0 && !m_nIsTreatSuceess) {
        switch (m_enumHttpStep) {
        case HTTP_INIT:
            rc = SendRequest(std::string());
            m_enumHttpStep = HTTP_AUTH_REQ;
            break;
        case HTTP_AUTH_REQ: {
            int status = GetServerResponse();
            rc = status < 0 ? -1 : DealwithFirstResponse(status);
            if (rc == 0 && m_enumHttpStep == HTTP_RECONNECT) {
                // The second request needs a new connection. m_reply still holds the challenge, as
                // nothing overwrites it before the next GetServerResponse.
                CloseFd(m_fd);
                if (!ConnectHost(&m_fd, szIp, (unsigned short)port, 1)) {
                    m_fd = -1;
                    rc = -1;
                }
            }
            break;
        }
        case HTTP_RECONNECT: {
            std::string header;
            if (m_nAuthType == 1) {
                std::string cred = m_szUser + ":" + m_szPwd;
                // Base64 takes 4 characters per started group of 3, plus the zero: 10 bytes need
                // 17, and 10 * 4 / 3 + 8 gives 21.
                std::vector<char> b64(cred.size() * 4 / 3 + 8);
                base64_encode(cred.data(), (int)cred.size(), b64.data());
                header = std::string("Proxy-Authorization: Basic ") + b64.data() + "\r\n";
            } else {
                // The digest covers the uri, so it must be the same Target() text that SendRequest
                // puts in the request line.
                SDigestInput in{m_szUser, m_szPwd, Target(), ClientNonce()};
                std::string line = DigestHeaderLine(m_reply, in);
                if (line.empty()) {
                    TvnWriteLog(40000, "http proxy digest challenge unreadable: %s", m_reply.c_str());
                    rc = -1;
                    break;
                }
                header = "Proxy-Connection: Keep-alive\r\n" + line + "\r\n";
            }
            rc = SendRequest(header);
            m_enumHttpStep = HTTP_FINISH;
            break;
        }
        case HTTP_FINISH: {
            int status = GetServerResponse();
            if (status >= 200 && status <= 299) {
                m_nIsTreatSuceess = 1;
            } else {
                // A status of -1 was already logged by GetServerResponse. Another 407 ends here
                // too: there is no second round.
                if (status > 0) {
                    TvnWriteLog(40000, "http proxy refused the credentials: %s", m_reply.c_str());
                }
                rc = -1;
            }
            break;
        }
        }
    }
    if (rc != 0) {
        Close();
        return -1;
    }
    return 0;
}
