// USB transports and device naming through the fake libusb and the
// simulated key.
#include <libusb.h>
#include <string.h>

#include "UkeyFixture.h"

using namespace ukeytest;

namespace {

// Drives the device listing, connecting and APDU exchange over a fake libusb that records each
// transfer and can be told to fail. Tests plug one or more simulated keys, call the library, and
// then compare the recorded frames, the returned status or the fake's counts of open handles,
// claimed interfaces and held references. A bulk key answers an APDU with one transfer each way; a
// mass-storage key needs six, since command and reply each travel between a command wrapper and a
// status wrapper. The fake's state is global, so cases in a loop reset it or reopen the key first.
const Bytes kChallengeApdu = {0x00, 0x84, 0x00, 0x00, 0x08};

// Names lie one after another, each ended by a NUL, and an empty name ends the list. "a\0bc\0\0"
// with a length of 6 gives "a" and "bc"; a list that starts with NUL gives none.
std::vector<std::string> SplitNames(const char* buf, size_t len)
{
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < len && buf[pos] != '\0') {
        names.emplace_back(buf + pos);
        pos += names.back().size() + 1;
    }
    return names;
}

class TransportTest : public CKeyTest {
protected:
    // GET CHALLENGE of 8 bytes through the transport; the transfers it made.
    const std::vector<fakeusb::STransfer>& Challenge(usb_key_handle* h)
    {
        unsigned char reply[TVN_REPLY_MAX];
        int16_t n = -1;
        // The status word comes back as the return value, so n counts only the 8 challenge bytes.
        EXPECT_EQ(TVN_APDUT0(h, kChallengeApdu.data(), 5, reply, &n), 0x9000);
        EXPECT_EQ(n, 8);
        // This refers to the fake's own list, so callers must finish with it before they clear the
        // log or send more.
        return fakeusb::Transfers();
    }
};

// The listing stops at four keys, so the case with five plugged still expects four names.
TEST_F(TransportTest, ListsOnlySupportedKeysWithinTheRoom)
{
    struct SCase {
        int keys;        // supported keys plugged
        bool strangers;  // plus other devices
        size_t listed;
    };
    const SCase cases[] = {{0, false, 0}, {0, true, 0}, {1, false, 1}, {1, true, 1}, {4, false, 4}, {5, true, 4}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keys << " keys, strangers " << c.strangers);
        fakeusb::Reset();
        // Three devices that must stay out of the list: another vendor, the right vendor with
        // another product, and a supported pair of ids whose descriptor cannot be read.
        if (c.strangers) {
            fakeusb::SDeviceSpec other;
            other.vid = 0x1234;
            fakeusb::Plug(other, nullptr);
            other.vid = 0x1D99;
            other.pid = 0x0102;
            other.addr = 9;
            fakeusb::Plug(other, nullptr);
            other.pid = 0x0101;
            other.addr = 10;
            other.descriptorFails = true;
            fakeusb::Plug(other, nullptr);
        }
        std::vector<std::string> expected;
        for (int i = 0; i < c.keys; ++i) {
            // Bulk and mass-storage keys alternate and the bus number rises every second key; i =
            // 3 is mass storage on bus 2, address 23, named tvn-1d99-0115-2-23.
            bool mass = i % 2 == 1;
            PlugKey(mass, 1 + i / 2, 20 + i);
            if (expected.size() < c.listed) expected.push_back(NameOf(mass ? 0x0115 : 0x0101, 1 + i / 2, 20 + i));
        }
        // The room needed is each name with its NUL plus one closing NUL. A single
        // tvn-1d99-0101-1-20 has 18 characters, so 20 bytes. An empty list asks for 2.
        size_t required = 2;
        if (!expected.empty()) {
            required = 1;
            for (auto& n : expected) required += n.size() + 1;
        }
        size_t len = 0;
        ASSERT_EQ(TVN_get_device_list(nullptr, &len), 0);
        // The query with a null buffer answers 16 bytes more than the exact need.
        EXPECT_EQ(len, required + 16);

        std::vector<char> buf(required + 8, 'x');
        // One byte too few is refused, and len then reports the exact need without the 16 spare
        // bytes.
        len = required - 1;
        EXPECT_EQ(TVN_get_device_list(buf.data(), &len), TVN_TRANSPORT_ERROR);
        EXPECT_EQ(len, required);

        len = buf.size();
        ASSERT_EQ(TVN_get_device_list(buf.data(), &len), 0);
        // An empty list reports 1 byte written, although 2 were required of the buffer.
        EXPECT_EQ(len, expected.empty() ? 1u : required);
        EXPECT_EQ(SplitNames(buf.data(), len), expected);
        EXPECT_EQ(buf[len - 1], '\0');
        EXPECT_EQ(buf[len], 'x');  // nothing written past the names
    }
}

// Bus and address are part of the name, so the same kind of key at a new address is a different
// device to the caller and the old name must find nothing.
TEST_F(TransportTest, NamesFollowTheAddressAfterReplug)
{
    int id = 0;
    PlugKey(false, 3, 7, &id);
    usb_key_handle* h = Connect("tvn-1d99-0101-3-7");
    ASSERT_NE(h, nullptr);
    Disconnect(h);
    fakeusb::Unplug(id);
    PlugKey(false, 3, 12);
    EXPECT_EQ(Connect("tvn-1d99-0101-3-7"), nullptr);
    EXPECT_NE(Connect("tvn-1d99-0101-3-12"), nullptr);
    EXPECT_EQ(Connect("TVN-1D99-0101-3-12"), nullptr);  // names are case-sensitive
}

TEST_F(TransportTest, ConnectFailuresLeaveNothingOpen)
{
    struct SCase {
        const char* what;
        // A plain function pointer is enough because the set-up lambdas capture nothing; each
        // changes one property of an otherwise working device.
        void (*setup)(fakeusb::SDeviceSpec*);
        bool connects;
    };
    const SCase cases[] = {
        {"plain", [](fakeusb::SDeviceSpec*) {}, true},
        {"open fails", [](fakeusb::SDeviceSpec* s) { s->openFails = true; }, false},
        {"claim fails", [](fakeusb::SDeviceSpec* s) { s->claimFails = true; }, false},
        {"no bulk pair", [](fakeusb::SDeviceSpec* s) { s->layout = fakeusb::ELayout::NoBulkPair; }, false},
        {"no configuration", [](fakeusb::SDeviceSpec* s) { s->allConfigsFail = true; }, false},
        {"descriptor fails", [](fakeusb::SDeviceSpec* s) { s->descriptorFails = true; }, false},
        {"only configuration 0", [](fakeusb::SDeviceSpec* s) { s->activeConfigFails = true; }, true},
        {"unconfigured", [](fakeusb::SDeviceSpec* s) { s->unconfigured = true; }, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        fakeusb::Reset();
        fakeusb::SDeviceSpec spec;
        c.setup(&spec);
        // The untouched defaults of the spec are what the name tvn-1d99-0101-1-2 refers to.
        fakeusb::Plug(spec, std::make_shared<simkey::CSimKey>(false, TestSecrets()));
        usb_key_handle* h = nullptr;
        int rc = TVN_connect_device("tvn-1d99-0101-1-2", &h);
        EXPECT_EQ(rc, c.connects ? 0 : -1);
        if (rc == 0) {
            EXPECT_EQ(fakeusb::ClaimedInterfaces(), 1);
            // A configuration is set only on a device that has none; one already configured is
            // left as it is.
            EXPECT_EQ(fakeusb::ConfigurationsSet(), spec.unconfigured ? 1 : 0);
            TVN_disconnect_device(h);
        }
        // Checked after failures and after a normal disconnect alike, so each early exit of the
        // connect has to give back the handle, the interface and the device reference it had
        // taken.
        EXPECT_EQ(fakeusb::OpenHandles(), 0);
        EXPECT_EQ(fakeusb::ClaimedInterfaces(), 0);
        EXPECT_EQ(fakeusb::HeldDeviceRefs(), 0);
    }
    fakeusb::Reset();
    PlugKey();
    usb_key_handle* h = nullptr;
    size_t len = 0;
    fakeusb::FailDeviceList(true);
    EXPECT_EQ(TVN_connect_device("tvn-1d99-0101-1-2", &h), -1);
    EXPECT_EQ(TVN_get_device_list(nullptr, &len), -1);
    fakeusb::FailDeviceList(false);
    // libusb that cannot start: connect fails, the listing reports -300.
    TVN_io_finalize();
    // The library was shut down just before, so the next call has to start libusb again and meets
    // the failure. While it was still running, the failure would not be reached.
    fakeusb::FailInit(true);
    EXPECT_EQ(TVN_connect_device("tvn-1d99-0101-1-2", &h), -1);
    EXPECT_EQ(TVN_get_device_list(nullptr, &len), TVN_TRANSPORT_ERROR);
    fakeusb::FailInit(false);
    // Starts the library again for the tests that follow in the same process.
    EXPECT_EQ(TVN_io_initialize(), 0);
}

// This layout uses endpoints 0x05 and 0x84 where the default one has 0x01 and 0x82, so fixed
// endpoint numbers would fail here. Bit 7 of an endpoint address marks the IN direction.
TEST_F(TransportTest, EndpointsComeFromTheFirstInterfaceWithABulkPair)
{
    fakeusb::SDeviceSpec spec;
    spec.layout = fakeusb::ELayout::SecondItf;
    fakeusb::Plug(spec, std::make_shared<simkey::CSimKey>(false, TestSecrets()));
    usb_key_handle* h = Connect("tvn-1d99-0101-1-2");
    ASSERT_NE(h, nullptr);
    unsigned char reply[TVN_REPLY_MAX];
    int16_t n = 0;
    EXPECT_EQ(TVN_APDUT0(h, kChallengeApdu.data(), 5, reply, &n), 0x9000);
    ASSERT_EQ(fakeusb::Transfers().size(), 2u);
    EXPECT_EQ(fakeusb::Transfers()[0].ep, 0x05);
    EXPECT_EQ(fakeusb::Transfers()[1].ep, 0x84);
}

TEST_F(TransportTest, BulkFramesByteForByte)
{
    usb_key_handle* h = Open(false);
    ASSERT_NE(h, nullptr);
    const auto& t = Challenge(h);
    ASSERT_EQ(t.size(), 2u);
    // A bulk frame is a 16-byte header followed by the APDU. The header starts with 0x01, then the
    // APDU length with its low byte first; the rest is zero.
    Bytes frame(16, 0);
    frame[0] = 0x01;
    frame[1] = 5;
    frame.insert(frame.end(), kChallengeApdu.begin(), kChallengeApdu.end());
    EXPECT_EQ(t[0].ep, 0x01);
    EXPECT_EQ(t[0].data, frame);
    EXPECT_EQ(t[1].ep, 0x82);
    // Eight challenge bytes and the two-byte status word.
    ASSERT_EQ(t[1].data.size(), 10u);
    EXPECT_EQ(Bytes(t[1].data.end() - 2, t[1].data.end()), FromHex("9000"));
    unsigned char reply[TVN_REPLY_MAX];
    int16_t n = -1;

    // The largest APDU fills the frame; one byte more is refused unsent.
    Bytes big(8177, 0x00);
    // The literal contains zero bytes, so the length is given explicitly; a string copy would stop
    // at the third byte.
    memcpy(big.data(), "\x80\xE6\x00\x01\x00\x1F\xEB", 7);
    fakeusb::ClearTransfers();
    EXPECT_EQ(TVN_APDUT0(h, big.data(), 8177, reply, &n), TVN_TRANSPORT_ERROR);
    EXPECT_TRUE(fakeusb::Transfers().empty());
    // Any status word is accepted, since only the frame matters here: 16 bytes of header and 8176
    // of APDU make exactly 8192.
    EXPECT_GE(TVN_APDUT0(h, big.data(), 8176, reply, &n), 0);
    ASSERT_FALSE(fakeusb::Transfers().empty());
    EXPECT_EQ(fakeusb::Transfers()[0].data.size(), 8192u);
    // 8176 is 0x1FF0, stored as F0 then 1F.
    EXPECT_EQ(fakeusb::Transfers()[0].data[1], 0xF0);
    EXPECT_EQ(fakeusb::Transfers()[0].data[2], 0x1F);
}

// Builds the expected USB mass-storage command wrapper: signature, a fixed tag, the transfer
// length with its low byte first, the direction flag (0x80 for IN), unit 0, a command length of 6
// and the command bytes, filled with zeros to 31. A length of 8192 is written 00 20 00 00.
Bytes Cbw(uint32_t len, uint8_t flags)
{
    Bytes cbw = {'U', 'S', 'B', 'C', 0x7C, 0xA5, 0x1E, 0xA4, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                 static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24), flags, 0x00, 0x06,
                 0xFF, 'H', 'S', 'I', 'C', 0x02};
    cbw.resize(31, 0);
    return cbw;
}

TEST_F(TransportTest, MassStorageWrapsTheApduInCbwAndCsw)
{
    usb_key_handle* h = Open(true);
    ASSERT_NE(h, nullptr);
    const auto& t = Challenge(h);
    // The order is wrapper, APDU, status, then wrapper, reply, status.
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0].data, Cbw(5, 0x00));
    EXPECT_EQ(t[1].data, kChallengeApdu);
    EXPECT_EQ(t[2].ep, 0x82);
    EXPECT_EQ(Bytes(t[2].data.begin(), t[2].data.begin() + 4), (Bytes{'U', 'S', 'B', 'S'}));
    // The reply's length is not known beforehand, so the wrapper asks for 8192 bytes and the key
    // sends the 10 it has.
    EXPECT_EQ(t[3].data, Cbw(8192, 0x80));
    EXPECT_EQ(t[4].data.size(), 10u);
    EXPECT_EQ(t[5].data.size(), 13u);

    m_key->SetBadCsw(true);
    unsigned char reply[TVN_REPLY_MAX];
    int16_t n = -1;
    EXPECT_EQ(TVN_APDUT0(h, kChallengeApdu.data(), 5, reply, &n), TVN_TRANSPORT_ERROR);
}

// A lone 0x60 means the key is still working, and the library reads again. The count must be
// limited, or a key that sends nothing else would hold the caller forever.
TEST_F(TransportTest, WaitBytesAreSkippedButBounded)
{
    for (bool mass : {false, true}) {
        SCOPED_TRACE(mass ? "mass storage" : "bulk");
        usb_key_handle* h = Reopen(mass);
        ASSERT_NE(h, nullptr);
        m_key->SetWaitBytes(3);
        int waits = 0;
        for (const auto& t : Challenge(h))
            if (t.data == Bytes{0x60}) ++waits;
        EXPECT_EQ(waits, 3);
        unsigned char reply[TVN_REPLY_MAX];
        int16_t n = -1;

        m_key->SetWaitBytes(-1);  // never answers
        EXPECT_EQ(TVN_APDUT0(h, kChallengeApdu.data(), 5, reply, &n), TVN_TRANSPORT_ERROR);
        m_key->SetWaitBytes(0);
    }
}

// Answers no key sends whole: a reply without its status word, a status
// wrapper of the wrong tag or cut short. Each is a transport error, and
// nothing is read outside the frame.
TEST_F(TransportTest, MalformedAnswersAreTransportErrors)
{
    // The tag must be the one from the command wrapper; here its last byte is A5 where A4 was
    // sent.
    const Bytes cswWrongTag = {'U', 'S', 'B', 'S', 0x7C, 0xA5, 0x1E, 0xA5, 0, 0, 0, 0, 0};
    // The right tag, but 12 bytes where a status wrapper has 13.
    const Bytes cswShort = {'U', 'S', 'B', 'S', 0x7C, 0xA5, 0x1E, 0xA4, 0, 0, 0, 0};
    struct SCase {
        const char* what;
        bool mass;
        // A mass-storage exchange has three IN transfers: the command's status, the reply and the
        // reply's status. Skipping 1 therefore replaces the reply, and skipping 2 the last
        // wrapper.
        int skip;  // IN transfers answered as usual first
        Bytes raw;
    } cases[] = {
        {"bulk: one byte, no status word", false, 0, {0x90}},
        {"bulk: nothing", false, 0, {}},
        {"mass storage: one byte, no status word", true, 1, {0x90}},
        {"mass storage: command wrapper of another tag", true, 0, cswWrongTag},
        {"mass storage: reply wrapper of another tag", true, 2, cswWrongTag},
        {"mass storage: wrapper cut short", true, 0, cswShort},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        usb_key_handle* h = Reopen(c.mass);
        ASSERT_NE(h, nullptr);
        m_key->ReplaceIn(c.skip, c.raw);
        unsigned char reply[TVN_REPLY_MAX];
        int16_t n = -1;
        EXPECT_EQ(TVN_APDUT0(h, kChallengeApdu.data(), 5, reply, &n), TVN_TRANSPORT_ERROR);
    }
}

TEST_F(TransportTest, StatusOnlyReplyHasNoData)
{
    usb_key_handle* h = Open(false);
    ASSERT_NE(h, nullptr);
    const Bytes selectMf = {0x00, 0xA4, 0x00, 0x00, 0x00};
    unsigned char reply[TVN_REPLY_MAX];
    // Starting from -1 shows that the call really writes 0 when the reply is nothing but a status
    // word.
    int16_t n = -1;
    EXPECT_EQ(TVN_APDUT0(h, selectMf.data(), 5, reply, &n), 0x9000);
    EXPECT_EQ(n, 0);
}

TEST_F(TransportTest, TransferFailuresAreTransportErrors)
{
    struct SCase {
        int error;
        fakeusb::EDirection direction;
        // With 1, a mass-storage key gets past the first wrapper and fails on the APDU itself
        // (OUT) or on the reply (IN).
        int after;  // transfers of that direction that succeed first
    };
    const SCase cases[] = {
        {LIBUSB_ERROR_IO, fakeusb::kOut, 0},      {LIBUSB_ERROR_PIPE, fakeusb::kOut, 0},
        {LIBUSB_ERROR_TIMEOUT, fakeusb::kIn, 0},  {LIBUSB_ERROR_PIPE, fakeusb::kIn, 0},
        {LIBUSB_ERROR_NO_DEVICE, fakeusb::kOut, 1}, {LIBUSB_ERROR_IO, fakeusb::kIn, 1},
    };
    for (bool mass : {false, true})
        for (const SCase& c : cases) {
            if (!mass && c.after > 0) continue;  // the bulk exchange has one transfer each way
            SCOPED_TRACE(testing::Message() << (mass ? "mass " : "bulk ") << c.error << " dir " << c.direction
                                            << " after " << c.after);
            usb_key_handle* h = Reopen(mass);
            ASSERT_NE(h, nullptr);
            // Taken after the reopen, so the difference below belongs to this exchange alone.
            int halts = fakeusb::ClearedHalts();
            fakeusb::FailTransfers(c.after, 1, c.error, c.direction);
            unsigned char reply[TVN_REPLY_MAX];
            int16_t n = -1;
            EXPECT_EQ(TVN_APDUT0(h, kChallengeApdu.data(), 5, reply, &n), TVN_TRANSPORT_ERROR);
            // LIBUSB_ERROR_PIPE means a stalled endpoint, which stays unusable until its halt is
            // cleared. That must happen exactly once, and not for other errors.
            EXPECT_EQ(fakeusb::ClearedHalts() - halts, c.error == LIBUSB_ERROR_PIPE ? 1 : 0);
            Disconnect(h);
        }
}

TEST_F(TransportTest, StuckKeyTimesOutInsteadOfHanging)
{
    usb_key_handle* h = Open(false);
    ASSERT_NE(h, nullptr);
    unsigned char reply[TVN_REPLY_MAX], sn[15];
    int16_t n = 0;
    // A normal exchange first, so the errors that follow can only come from the stuck device.
    EXPECT_EQ(TVN_APDUT0(h, kChallengeApdu.data(), 5, reply, &n), 0x9000);
    fakeusb::SetStuck(true);
    EXPECT_EQ(TVN_APDUT0(h, kChallengeApdu.data(), 5, reply, &n), TVN_TRANSPORT_ERROR);
    EXPECT_EQ(TVN_Get_SN(h, sn), TVN_TRANSPORT_ERROR);
    EXPECT_EQ(fakeusb::UntimedTransfers(), 0);
    // libusb takes a timeout of 0 as no limit, so a single such transfer could block forever.
    for (const auto& t : fakeusb::Transfers()) EXPECT_GT(t.timeout, 0u);
}

TEST_F(TransportTest, SerialNumberOnBothTransports)
{
    const Bytes serial = FromHex("0102030405060708090a0b0c0d0e0f");
    for (bool mass : {false, true}) {
        SCOPED_TRACE(mass ? "mass storage" : "bulk");
        usb_key_handle* h = Reopen(mass);
        ASSERT_NE(h, nullptr);
        // Reopen has just made a new simulated key, so the serial has to be set after it, once in
        // each round.
        m_key->SetSerial(serial);
        unsigned char sn[15] = {0};
        ASSERT_EQ(TVN_Get_SN(h, sn), 0);
        EXPECT_EQ(Bytes(sn, sn + 15), serial);
        const auto& t = fakeusb::Transfers();
        if (mass) {
            ASSERT_EQ(t.size(), 6u);
            EXPECT_EQ(t[0].data, Cbw(5, 0x00));
            EXPECT_EQ(t[1].data, FromHex("80fc00800f"));
            // 17 is the 15 serial bytes plus the status word; unlike the challenge, this reply has
            // a known length.
            EXPECT_EQ(t[3].data, Cbw(17, 0x80));
        } else {
            ASSERT_EQ(t.size(), 2u);
            // On bulk the serial request is a bare 16-byte header with no APDU behind it, and its
            // first byte is 0 where an APDU frame has 1.
            Bytes request(16, 0);
            request[1] = 0x01;
            EXPECT_EQ(t[0].data, request);
        }
        // A serial that comes back too short must be an error, not a partly filled sn.
        m_key->SetShortSerial(true);
        EXPECT_EQ(TVN_Get_SN(h, sn), TVN_TRANSPORT_ERROR);
        Disconnect(h);
    }
}

}  // namespace
