// The response heads that the reverse proxy looks at on the way back: parsed,
// their Location pointed at the local listener, rebuilt.
#include <TvnLog.h>
#include <string.h>
#include <strings.h>

#include "LocalReverseProxy.h"

namespace {

// Accepts printable ASCII, CR, LF and bytes from 128 up; other control bytes mark the data as
// something other than a head.
bool IsHeadByte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\r' || c == '\n' || c >= 128; }

bool StartsNoCase(const std::string& s, const char* prefix)
{
    size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

}  // namespace

// Returns the head's length with its blank line, 0 when the end has not arrived yet, or -1 on a
// byte that cannot be in a head. Bytes after the blank line are not looked at, so a binary body
// does no harm.
int CLocalReverseProxy::GetHttpHeadLen(const char* data, int n)
{
    for (int i = 0; i < n; i++) {
        unsigned char c = (unsigned char)data[i];
        if (!IsHeadByte(c)) return -1;
        if (c != '\n') continue;
        if (i + 1 < n && data[i + 1] == '\n') return i + 2;
        // For "HTTP/1.1 200 OK" and two CRLFs, the first LF is at index 16, so the length is 19.
        // With only 18 bytes received the test fails and the result is 0.
        if (i + 2 < n && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return 0;
}

bool CLocalReverseProxy::IsValidHttpVersion(const std::string& text) { return text == "HTTP/1.0" || text == "HTTP/1.1"; }

// Passes on the 0 or -1 of GetHttpHeadLen, and otherwise returns the head's length once the status
// line and fields are stored.
int CLocalReverseProxy::ParseResponseHead(const char* data, int n)
{
    int len = GetHttpHeadLen(data, n);
    if (len <= 0) return len;
    const std::string head(data, len);
    size_t start = head.find_first_not_of(" \r\n");
    if (start == std::string::npos) return 0;
    // The old head is dropped before the new one is checked, so after a -1 from below the record
    // may be only partly filled.
    m_sResponseHeadInfo = HttpResponseHead_st();
    // The status line: version, code and reason, all on the first line.
    size_t lineEnd = head.find("\r\n", start);
    if (lineEnd == std::string::npos) return -1;
    size_t blank = head.find(' ', start);
    if (blank == std::string::npos || blank > lineEnd) return -1;
    m_sResponseHeadInfo.sVersion = head.substr(start, blank - start);
    if (!IsValidHttpVersion(m_sResponseHeadInfo.sVersion)) return -1;
    size_t blank2 = head.find(' ', blank + 1);
    // The blank after the status code is required even if the reason is empty; without it the
    // search would run on into the fields.
    if (blank2 == std::string::npos || blank2 > lineEnd) return -1;
    m_sResponseHeadInfo.sStatusCode = head.substr(blank + 1, blank2 - blank - 1);
    // For "HTTP/1.1 404 Not Found" the blanks are at 8 and 12 and the line ends at 22: the code is
    // 3 characters from 9, the reason 9 characters from 13.
    m_sResponseHeadInfo.sReason = head.substr(blank2 + 1, lineEnd - blank2 - 1);
    ParseMessageFields(head.data() + lineEnd + 2, (int)(len - lineEnd - 2), m_sResponseHeadInfo.lstFields);
    return len;
}

void CLocalReverseProxy::ParseMessageFields(const char* text, int length, std::list<_Http_Message_Field_st_>& list)
{
    list.clear();
    int i = 0;
    while (i < length) {
        while (i < length && (text[i] == '\r' || text[i] == '\n')) i++;
        int begin = i;
        while (i < length && text[i] != '\r' && text[i] != '\n') i++;
        if (i == begin) continue;
        const std::string line(text + begin, i - begin);
        size_t sep = line.find(": ");
        if (sep == std::string::npos) continue;  // not kept in a rebuilt head
        // Split at the first ": ", so a value may contain another one. Repeated names stay as
        // separate entries in their order, as several Set-Cookie fields need.
        list.push_back(_Http_Message_Field_st_{line.substr(0, sep), line.substr(sep + 2)});
    }
}

// Writes the stored head back as text and returns its length, without a closing NUL. On -1 the
// buffer may already hold the first part of the head.
int CLocalReverseProxy::GetResponseHeadData(char* buffer, int size) const
{
    if (buffer == nullptr) return -1;
    int pos = 0;
    auto put = [&](const std::string& s) {
        memcpy(buffer + pos, s.data(), s.size());
        pos += (int)s.size();
    };
    // Every put comes after a passed check, so pos never exceeds size. A negative size is refused
    // before the first call, because the cast would turn it into a huge one.
    auto fits = [&](size_t need) { return need <= (size_t)(size - pos); };
    const HttpResponseHead_st& h = m_sResponseHeadInfo;
    // The 4 extra bytes are two blanks and the CRLF; for a field below they are the colon, the
    // blank and the CRLF.
    if (size < 0 || !fits(h.sVersion.size() + h.sStatusCode.size() + h.sReason.size() + 4)) return -1;
    put(h.sVersion + " " + h.sStatusCode + " " + h.sReason + "\r\n");
    for (const _Http_Message_Field_st_& f : h.lstFields) {
        if (!fits(f.sFieldName.size() + f.sFieldVaule.size() + 4)) return -1;
        put(f.sFieldName + ": " + f.sFieldVaule + "\r\n");
    }
    if (!fits(2)) return -1;
    put("\r\n");
    return pos;
}

int CLocalReverseProxy::SetResponseHeadField(const std::string& name, const std::string& value)
{
    bool found = false;
    for (_Http_Message_Field_st_& f : m_sResponseHeadInfo.lstFields) {
        if (strcasecmp(f.sFieldName.c_str(), name.c_str()) == 0) {
            // The loop goes on after a match, so each field of that name gets the value.
            f.sFieldVaule = value;
            found = true;
        }
    }
    if (!found) m_sResponseHeadInfo.lstFields.push_back(_Http_Message_Field_st_{name, value});
    return 0;
}

bool CLocalReverseProxy::ReplaceHeaderLocation()
{
    const _Http_Message_Field_st_* location = nullptr;
    for (const _Http_Message_Field_st_& f : m_sResponseHeadInfo.lstFields) {
        if (strcasecmp(f.sFieldName.c_str(), "Location") == 0) {
            location = &f;
            break;
        }
    }
    if (location == nullptr) return false;
    TvnWriteLog(V4LOG_INFO, "Location is:%s", location->sFieldVaule.c_str());
    // Only an absolute http URL names a host to replace: a relative one
    // already stays on this listener, and any other scheme is left alone.
    if (!StartsNoCase(location->sFieldVaule, "http://")) return false;
    const std::string rest = location->sFieldVaule.substr(7);
    size_t authorityEnd = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, authorityEnd);
    const std::string path = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);
    size_t colon = authority.rfind(':');
    // In a bracketed IPv6 address without a port the last colon lies before the ']' and is part of
    // the address, not a port separator.
    bool portGiven = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
    const std::string host = portGiven ? authority.substr(0, colon) : authority;
    // This connection's own listener: the port the browser already reached.
    const std::string name = location->sFieldName;
    SetResponseHeadField(name, "http://127.0.0.1:" + std::to_string(m_nLocalPort) + path);
    TvnWriteLog(V4LOG_INFO, "Location ip is:%s, port is:%d", host.c_str(), m_nLocalPort);
    return true;
}
