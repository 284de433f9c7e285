// Reading the fields of a gateway's reply from a channel: big-endian
// numbers read exactly, and error or list texts read whole however long the
// gateway says they are, kept cut to the caller's buffer.
#ifndef USERAUTH_GATEWAYREPLY_H
#define USERAUTH_GATEWAYREPLY_H

#include <stddef.h>
#include <stdint.h>

#include <string>

class CChannelBase;

namespace gwreply {

// false when the channel did not deliver all bytes.
bool ReadBe16(CChannelBase* ch, unsigned& out);
bool ReadBe32(CChannelBase* ch, uint32_t& out);
// Reads len bytes (an error text: converted to UTF-8) and keeps at most
// outLen - 1 bytes of it, cut at a character, zero-terminated.
bool ReadText(CChannelBase* ch, unsigned len, char* out, size_t outLen);
// Copies text into out (outLen bytes), cut at a character, zero-terminated.
void CopyCut(const std::string& text, char* out, size_t outLen);
void PutBe16(std::string& out, unsigned v);
void PutBe32(std::string& out, uint32_t v);

}  // namespace gwreply

#endif
