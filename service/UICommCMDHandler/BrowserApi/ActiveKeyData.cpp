#include "ActiveKeyData.h"

#include <Base64.h>
#include <engutil/EngineTcUtility.h>

#include <vector>

int ReadKeyCert(int type, int room, std::string& cert)
{
    cert.clear();
    std::vector<char> buf(static_cast<size_t>(room), 0);
    int len = room;
    int rc = CEngineTcUtility::Instance()->GetCert(type, buf.data(), &len);
    if (rc != 0) return rc;
    if (len <= 0 || len > room) return -1;
    cert.assign(buf.data(), static_cast<size_t>(len));
    return 0;
}

std::string EncodeBase64Text(const void* data, size_t len, size_t maxText)
{
    // Base64EncodeBufferSize works on int.
    if (len == 0 || len > (1u << 28)) return std::string();
    int room = Base64EncodeBufferSize(static_cast<int>(len));
    std::vector<char> text(static_cast<size_t>(room), 0);
    int textLen = 0;
    if (EncodeBase64(static_cast<const char*>(data), static_cast<int>(len), text.data(), room, &textLen) != 1) {
        return std::string();
    }
    if (maxText != 0 && static_cast<size_t>(textLen) > maxText) return std::string();
    return std::string(text.data(), static_cast<size_t>(textLen));
}

bool DecodeBase64Text(const std::string& text, size_t room, std::string& out)
{
    out.clear();
    if (text.empty()) return true;
    if (text.size() > (1u << 28)) return false;
    // Decoding writes a zero after the bytes.
    std::vector<char> buf(room + 1, 0);
    int len = 0;
    if (DecodeBase64(text.data(), static_cast<int>(text.size()), buf.data(), static_cast<int>(buf.size()), &len) != 1) {
        return false;
    }
    out.assign(buf.data(), static_cast<size_t>(len));
    return true;
}
