// One command and its GET RESPONSE rounds.
#include "TvnApdu.h"

namespace {

// A key that keeps answering 61xx is broken; the exchange gives up.
constexpr int kMaxResponseRounds = 256;

// Stores SW2 first, the order StatusOf expects: 0x6110 becomes 0x10, 0x61.
void WriteStatus(unsigned char* sw, int status)
{
    if (sw == nullptr) return;
    sw[0] = static_cast<unsigned char>(status & 0xFF);
    sw[1] = static_cast<unsigned char>(status >> 8 & 0xFF);
}

}  // namespace

extern "C" QG_EXPORT int TVN_Application_Manager(usb_key_handle* h, uint16_t len, const unsigned char* apdu,
                                                 unsigned char* reply, unsigned char* sw)
{
    // The length is passed on as int16_t, so anything above 0x7FFF would turn negative.
    if (apdu == nullptr || reply == nullptr || len > 0x7FFF) return -1;
    int16_t replyLen = 0;
    int status = TVN_APDUT0(h, apdu, static_cast<int16_t>(len), reply, &replyLen);
    for (int round = 0; status >= 0 && (status >> 8) == 0x61; ++round) {
        // Tested before sending, so at most 256 GET RESPONSE commands go out for one exchange.
        if (round == kMaxResponseRounds) {
            status = TVN_TRANSPORT_ERROR;
            break;
        }
        // The low byte of 61xx says how much is waiting and becomes the requested length: 0x6120
        // asks for 32 bytes.
        const unsigned char getResponse[5] = {0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(status & 0xFF)};
        status = TVN_APDUT0(h, getResponse, sizeof getResponse, reply, &replyLen);
    }
    // Covers both a failed transfer and the round limit above, so callers see the same result and
    // status for either.
    if (status < 0) {
        WriteStatus(sw, TVN_SW_TRANSPORT);
        return TVN_TRANSPORT_ERROR;
    }
    if (status != TVN_SW_OK && (status >> 8) == 0xFF) return -1;
    WriteStatus(sw, status);
    return replyLen;
}
