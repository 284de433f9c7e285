/*
 * Translates between a gateway's wire fields and local values: big-endian numbers in both
 * directions, and counted texts into fixed buffers. ReadText asks the channel for the full count
 * and leaves the cutting to CopyCut, so a small buffer does not leave the rest of a text in front
 * of the next field.
 */
#include "GatewayReply.h"

#include <cstring>
#include <vector>

#include "ChannelBase.h"

namespace gwreply {

bool ReadBe16(CChannelBase* ch, unsigned& out)
{
    unsigned char b[2];
    if (ch->ReadNData((char*)b, 2) != 1) return false;
    // The bytes 01 02 give 0x0102, which is 258.
    out = (b[0] << 8) | b[1];
    return true;
}

bool ReadBe32(CChannelBase* ch, uint32_t& out)
{
    unsigned char b[4];
    if (ch->ReadNData((char*)b, 4) != 1) return false;
    out = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    return true;
}

void CopyCut(const std::string& text, char* out, size_t outLen)
{
    if (outLen == 0) return;
    size_t n = strnlen(text.c_str(), text.size());
    // With outLen 5 and the bytes 61 62 63 C3 A9, n drops from 5 to 4; A9 is a continuation byte,
    // so n goes on to 3 and "abc" is kept.
    if (n > outLen - 1) {
        n = outLen - 1;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    }
    memset(out, 0, outLen);
    memcpy(out, text.data(), n);
}

bool ReadText(CChannelBase* ch, unsigned len, char* out, size_t outLen)
{
    if (outLen > 0) out[0] = '\0';
    if (len == 0) return true;
    std::vector<char> text(len + 1, 0);
    if (ch->ReadErrInfo(text.data(), (int)len) == -2) return false;
    CopyCut(std::string(text.data(), len), out, outLen);
    return true;
}

void PutBe16(std::string& out, unsigned v)
{
    out += (char)((v >> 8) & 0xFF);
    out += (char)(v & 0xFF);
}

void PutBe32(std::string& out, uint32_t v)
{
    PutBe16(out, v >> 16);
    PutBe16(out, v & 0xFFFF);
}

}  // namespace gwreply
