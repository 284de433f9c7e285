// APDU exchange, status words, GET RESPONSE and the device information
// commands against the simulated key.
#include <string.h>

#include "UkeyFixture.h"

using namespace ukeytest;

namespace {

// Adds nothing to CKeyTest except a suite name of its own. The tests arm the simulated key or the
// fake USB layer, make a TVN_ call, and then compare its result, the two status bytes and the
// APDUs the key recorded.
class ApduTest : public CKeyTest {};

TEST_F(ApduTest, GetResponseReplacesTheReply)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    m_key->SetDeferReplies(true);
    m_key->ClearApdus();
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    EXPECT_EQ(TVN_Get_Challenge(h, 32, reply, sw), 32);
    EXPECT_EQ(Status(sw), 0x9000u);
    // Asserted rather than expected, because the next lines index both entries. The trailing 0x20
    // in each APDU is the requested length: 32 bytes are asked for first by the command and then
    // again by GET RESPONSE.
    ASSERT_EQ(m_key->Apdus().size(), 2u);
    EXPECT_EQ(m_key->Apdus()[0], FromHex("0084000020"));
    EXPECT_EQ(m_key->Apdus()[1], FromHex("00c0000020"));
}

TEST_F(ApduTest, StatusWordsReachTheCaller)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    unsigned char reply[TVN_REPLY_MAX];
    struct SCase {
        uint16_t forced;  // 0: none
        const char* apdu;
        int result;
        unsigned status;  // what the status buffer holds afterwards
    };
    const SCase cases[] = {
        {0, "00a40200020123", 0, 0x6A82},       // missing file
        {0x6982, "0084000008", 0, 0x6982},      // passed up unjudged
        {0xFF01, "0084000008", -1, 0xAAAA},     // SW1 FF: status left alone
        {0, "00a4000000", 0, 0x9000},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.apdu);
        if (c.forced != 0) m_key->ForceNextStatus(c.forced);
        // The AA fill shows whether the call wrote the status at all: in the FF01 row 0xAAAA has
        // to survive.
        unsigned char sw[2] = {0xAA, 0xAA};
        Bytes apdu = FromHex(c.apdu);
        // Results of 0 next to 6A82 and 6982 mean that a refused command does not count as a
        // failed call, so callers must look at the status bytes too.
        EXPECT_EQ(TVN_Application_Manager(h, static_cast<uint16_t>(apdu.size()), apdu.data(), reply, sw), c.result);
        EXPECT_EQ(Status(sw), c.status);
    }
}

TEST_F(ApduTest, TransportFailureAndEndlessResponsesAreFailures)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    fakeusb::FailTransfers(0, 1, -1 /* LIBUSB_ERROR_IO */);
    EXPECT_EQ(TVN_Get_Challenge(h, 8, reply, sw), TVN_TRANSPORT_ERROR);
    EXPECT_EQ(Status(sw), 0xFED4u);

    m_key->SetEndlessResponse(true);
    m_key->ClearApdus();
    // The step above left FED4 in the buffer, so without this reset the check below could pass on
    // stale bytes.
    sw[0] = sw[1] = 0;
    EXPECT_LT(TVN_Get_Challenge(h, 8, reply, sw), 0);
    EXPECT_EQ(Status(sw), 0xFED4u);
    EXPECT_EQ(m_key->Apdus().size(), 257u);  // the command and 256 GET RESPONSE rounds
}

TEST_F(ApduTest, DeviceInformationAndNumber)
{
    usb_key_handle* h = Open(true);
    ASSERT_NE(h, nullptr);
    Bytes info = FromHex("0102030405060708393a3b3c3d3e3f");
    m_key->SetInfo(info);
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    ASSERT_EQ(TVN_Get_Info(h, reply, sw), 15);
    EXPECT_EQ(Bytes(reply, reply + 15), info);

    struct SCase {
        const char* serialTail;  // serial bytes 9-14
        const char* bcd;
    };
    // Serial bytes 9-12 are a little-endian number: 39 30 00 00 is 0x3039, or 12345, and ff e0 f5
    // 05 is 0x05F5E0FF, or 99999999. The AA bytes after it must not affect the result.
    const SCase cases[] = {{"010000000000", "00000001"}, {"393000000000", "00012345"}, {"ffe0f505aaaa", "99999999"}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.serialTail);
        Bytes serial = FromHex("000000000000000000");
        Bytes tail = FromHex(c.serialTail);
        serial.insert(serial.end(), tail.begin(), tail.end());
        m_key->SetSerial(serial);
        unsigned char bcd[4] = {0};
        ASSERT_EQ(TVN_GET_BCDSN(h, bcd), 0);
        EXPECT_EQ(HexOf(bcd, 4), c.bcd);
    }
    m_key->SetShortSerial(true);
    unsigned char bcd[4];
    EXPECT_EQ(TVN_GET_BCDSN(h, bcd), -1);
}

TEST_F(ApduTest, LongCommandProbesFollowTheBufferSize)
{
    struct SCase {
        int bufferSize;  // 0: plain 9000
        bool longCommands;
        int readerRc, size;
        int supported, ecbChunk, cbcChunk;
        int hashSupported, hashChunk;
    };
    // With long commands the cipher chunk is the buffer size less 48 (4080 - 48 = 4032, 8192 - 48
    // = 8144), and the hash chunk is a multiple of 64 (62 * 64 = 3968, 127 * 64 = 8128). Otherwise
    // the chunks are 112 for ECB, 16 for CBC and 64 for hashing. The third row shows that a large
    // buffer alone is not enough.
    const SCase cases[] = {
        {0x0FF0, true, 0, 4080, 1, 4032, 4032, 1, 3968},
        {0, true, -1, 0, 0, 112, 16, 0, 64},
        {0x0FF0, false, 0, 4080, 0, 112, 16, 0, 64},
        {0x0020, true, 0, 32, 0, 112, 16, 0, 64},  // too small for one chunk
        {0x2000, true, 0, 8192, 1, 8144, 8144, 1, 8128},
        {0x2001, true, -1, 0, 0, 112, 16, 0, 64},  // one byte over a frame
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.bufferSize << " long " << c.longCommands);
        usb_key_handle* h = Reopen();
        ASSERT_NE(h, nullptr);
        m_key->SetBufferSize(c.bufferSize);
        m_key->SetLongCommands(c.longCommands);
        // A start value that no row expects, so a size left unwritten on failure is noticed;
        // failing rows want 0.
        int size = -5;
        EXPECT_EQ(TVN_GetReaderInfo(h, &size), c.readerRc);
        EXPECT_EQ(size, c.size);
        int supported = -1, ofb = -1, chunk = -1;
        // The probe returns 0 even when long commands are unsupported; the answer is in the output
        // arguments. A second argument of 1 asks for the ECB chunk, 0 for the CBC chunk.
        EXPECT_EQ(TVN_IsSupportLong(h, 1, &supported, &ofb, &chunk), 0);
        EXPECT_EQ(supported, c.supported);
        EXPECT_EQ(ofb, 0);
        EXPECT_EQ(chunk, c.ecbChunk);
        EXPECT_EQ(TVN_IsSupportLong(h, 0, &supported, &ofb, &chunk), 0);
        EXPECT_EQ(chunk, c.cbcChunk);
        EXPECT_EQ(TVN_IsSupportHashLong(h, &supported, &chunk), 0);
        EXPECT_EQ(supported, c.hashSupported);
        EXPECT_EQ(chunk, c.hashChunk);
        Disconnect(h);
    }
}

}  // namespace
