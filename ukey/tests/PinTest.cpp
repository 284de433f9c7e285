// PIN protocol and device authentication against the simulated key.
#include <libusb.h>
#include <string.h>

#include "TvnFiles.h"
#include "TvnPin.h"
#include "UkeyFixture.h"

using namespace ukeytest;

namespace {

// Checks the PIN calls and device authentication in terms of what the key saw: tries left,
// commands received and rights granted. Tests of both PIN modes loop over classic and secure and
// take a freshly prepared key each round, because tries spent in one round would change the
// results of the next. A PIN call returns 0 for success, the tries left for a wrong PIN, or a
// separate code for blocked, transport and input errors. Transfer failures are injected just
// before the call they should hit.
class PinTest : public CKeyTest {
protected:
    usb_key_handle* OpenKey(bool secure)
    {
        usb_key_handle* h = Reopen();
        if (h != nullptr) {
            // The mode and the PIN are set on the simulated key itself, with three tries, whatever
            // an earlier round left behind.
            m_key->SetSecurePinMode(secure);
            m_key->SetUserPin("12345678", 3);
        }
        return h;
    }
    // Builds the old PIN, a 0xFF byte and the new PIN in one buffer. Two 8-character PINs make 17
    // bytes.
    static Bytes ChangeInput(const std::string& oldPin, const std::string& newPin)
    {
        Bytes in(oldPin.begin(), oldPin.end());
        in.push_back(0xFF);
        in.insert(in.end(), newPin.begin(), newPin.end());
        return in;
    }
    int Change(usb_key_handle* h, const std::string& oldPin, const std::string& newPin)
    {
        Bytes in = ChangeInput(oldPin, newPin);
        return TVN_ChangePin(h, static_cast<int>(in.size()), in.data());
    }
};

TEST_F(PinTest, VerifyCountsTriesDownToLockOut)
{
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure mode" : "classic mode");
        usb_key_handle* h = OpenKey(secure);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(TVN_VerifyPin(h, "12345678", 8), 0);
        EXPECT_TRUE(m_key->UserVerified());
        // Three tries at the start: each wrong PIN returns what is left, 2 and then 1.
        EXPECT_EQ(TVN_VerifyPin(h, "1234567", 7), 2);
        EXPECT_EQ(TVN_VerifyPin(h, "1234567", 7), 1);
        // The last try leaves 0, which would read as success, so the call returns the blocked code
        // instead.
        EXPECT_EQ(TVN_VerifyPin(h, "0000", 4), TVN_PIN_BLOCKED);  // 63C0
        // Once blocked, even the right PIN is refused.
        EXPECT_EQ(TVN_VerifyPin(h, "12345678", 8), TVN_PIN_BLOCKED);  // 6983
        Disconnect(h);
    }
}

TEST_F(PinTest, SecureVerifySendsModeChallengeAndOneBlock)
{
    usb_key_handle* h = OpenKey(true);
    ASSERT_NE(h, nullptr);
    m_key->ClearApdus();
    ASSERT_EQ(TVN_VerifyPin(h, "12345678", 8), 0);
    const auto& apdus = m_key->Apdus();
    // The mode query, a request for an 8-byte challenge, and the verification.
    ASSERT_EQ(apdus.size(), 3u);
    EXPECT_EQ(apdus[0], FromHex("8022010002"));
    EXPECT_EQ(apdus[1], FromHex("0084000008"));
    // A 5-byte header and a 16-byte block; the header's last byte, 0x10, gives that length.
    EXPECT_EQ(apdus[2].size(), 21u);
    EXPECT_EQ(Bytes(apdus[2].begin(), apdus[2].begin() + 5), FromHex("0020010010"));
}

TEST_F(PinTest, UnknownModeQueryMeansClassicMode)
{
    usb_key_handle* h = OpenKey(false);
    ASSERT_NE(h, nullptr);
    m_key->SetPinModeUnknown(true);
    m_key->ClearApdus();
    EXPECT_EQ(TVN_VerifyPin(h, "12345678", 8), 0);
    // The refused mode query is still counted, and no challenge follows it.
    ASSERT_EQ(m_key->Apdus().size(), 2u);
    // The classic form carries a 6-byte PIN block, against 16 bytes in secure mode.
    EXPECT_EQ(Bytes(m_key->Apdus()[1].begin(), m_key->Apdus()[1].begin() + 5), FromHex("0020000006"));
}

TEST_F(PinTest, TransportFailureIsNotAWrongPin)
{
    for (bool secure : {false, true})
        for (int error : {LIBUSB_ERROR_IO, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_PIPE}) {
            SCOPED_TRACE(testing::Message() << (secure ? "secure " : "classic ") << error);
            usb_key_handle* h = OpenKey(secure);
            ASSERT_NE(h, nullptr);
            // The mode query (and the challenge) pass; the VERIFY command never arrives.
            fakeusb::FailTransfers(secure ? 2 : 1, 1, error, fakeusb::kOut);
            // A lost command must not be reported as a wrong PIN, even though this PIN is wrong.
            EXPECT_EQ(TVN_VerifyPin(h, "wrong", 5), TVN_PIN_TRANSPORT);
            // The command did not reach the key, so no try was spent.
            EXPECT_EQ(m_key->UserTries(), 3);
            // A failed challenge is a transport failure too.
            if (secure) {
                // Lets one outgoing transfer pass, the mode query, and fails the next, which
                // carries the challenge request.
                fakeusb::FailTransfers(1, 1, error, fakeusb::kOut);
                EXPECT_EQ(TVN_VerifyPin(h, "12345678", 8), TVN_PIN_TRANSPORT);
            }
            // The injected failure applies once, so the same connection works again without
            // reopening.
            EXPECT_EQ(TVN_VerifyPin(h, "12345678", 8), 0);
            Disconnect(h);
        }
}

TEST_F(PinTest, ChangeUserPinInBothModes)
{
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure mode" : "classic mode");
        usb_key_handle* h = OpenKey(secure);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(Change(h, "87654321", "11112222"), 2);  // wrong old PIN costs a try
        EXPECT_EQ(Change(h, "12345678", "11112222"), 0);
        // The successful change restored the three tries, so this wrong PIN leaves 2; without that
        // it would leave 1.
        EXPECT_EQ(TVN_VerifyPin(h, "12345678", 8), 2);
        EXPECT_EQ(TVN_VerifyPin(h, "11112222", 8), 0);
        m_key->ClearApdus();
        // Without a 0xFF byte the two PINs cannot be told apart, so the call fails before sending
        // a command.
        const unsigned char noSeparator[] = "1234567811112222";
        EXPECT_EQ(TVN_ChangePin(h, 16, noSeparator), TVN_PIN_ERROR);
        EXPECT_TRUE(m_key->Apdus().empty());
        Disconnect(h);
    }
}

TEST_F(PinTest, AdministratorPinChangeAndVerification)
{
    usb_key_handle* h = OpenKey(false);
    ASSERT_NE(h, nullptr);
    m_key->SetSoPin("so-secret", 4);
    EXPECT_EQ(TVN_ChangeSoPin(h, "so-secret", "so-secret"), 0);  // verification by changing to itself
    // A wrong administrator PIN also returns the tries left: 4 - 1 = 3.
    EXPECT_EQ(TVN_ChangeSoPin(h, "not-it", "x"), 3);
    EXPECT_EQ(TVN_ChangeSoPin(h, "so-secret", "a-longer-admin-pin-0123"), 0);
    // Only the first 16 characters count.
    EXPECT_EQ(TVN_ChangeSoPin(h, "a-longer-admin-p", "so-2"), 0);
    EXPECT_EQ(TVN_ChangeSoPin(h, "so-2", "so-2"), 0);
    // The wrong attempt above took the count to 3; the successful changes put it back to 4.
    EXPECT_EQ(m_key->SoTries(), 4);
    // Nothing is let through first, so the call's first outgoing transfer fails.
    fakeusb::FailTransfers(0, 1, LIBUSB_ERROR_IO, fakeusb::kOut);
    EXPECT_EQ(TVN_ChangeSoPin(h, "so-2", "so-3"), TVN_PIN_TRANSPORT);
}

TEST_F(PinTest, UnblockWithTheAdministratorPin)
{
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure mode" : "classic mode");
        usb_key_handle* h = OpenKey(secure);
        ASSERT_NE(h, nullptr);
        m_key->SetSoPin("so-secret", 5);
        // Uses up all three tries, so the right PIN is refused until the administrator resets it.
        for (int i = 0; i < 3; ++i) TVN_VerifyPin(h, "bad", 3);
        EXPECT_EQ(TVN_VerifyPin(h, "12345678", 8), TVN_PIN_BLOCKED);
        // The failure is charged to the administrator's own counter, 5 to 4, and the user PIN
        // stays blocked.
        EXPECT_EQ(TVN_ReloadUserPin(h, "wrong-so", "22223333"), 4);
        EXPECT_EQ(TVN_ReloadUserPin(h, "so-secret", "22223333"), 0);
        EXPECT_EQ(TVN_VerifyPin(h, "22223333", 8), 0);
        // The successful reset restored the administrator's tries as well.
        EXPECT_EQ(m_key->SoTries(), 5);
        m_key->ClearApdus();
        // Secure mode refuses a new PIN under 8 characters before any reset.
        EXPECT_EQ(TVN_ReloadUserPin(h, "so-secret", "1234567"), secure ? TVN_PIN_ERROR : 0);
        // Secure mode stops after the mode query; classic mode goes on to send the reset, even for
        // seven characters.
        EXPECT_EQ(m_key->Apdus().size(), secure ? 1u : 2u);
        Disconnect(h);
    }
}

TEST_F(PinTest, MasterFileAndDirectoryAuthentication)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(TVN_ExternalMF(h), 0);
    EXPECT_EQ(TVN_SelectFileDir(h, 1), 0);  // creating the application directory needs it
    EXPECT_EQ(TVN_AuthDir(h), 0);
    EXPECT_EQ(TVN_ClearDir(h), 0);

    // A key personalised with other secrets refuses the host.
    simkey::SSecrets other = TestSecrets();
    // One changed bit in each key is enough for authentication to fail.
    other.rootKey[0] ^= 1;
    other.dirKey[7] ^= 1;
    fakeusb::SDeviceSpec spec;
    spec.addr = 3;
    auto stranger = std::make_shared<simkey::CSimKey>(false, other);
    fakeusb::Plug(spec, stranger);
    usb_key_handle* s = Connect("tvn-1d99-0101-1-3");
    // Connecting needs no shared secret; the difference shows only once the host has to
    // authenticate.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(TVN_ExternalMF(s), -1);
    // Creating the directory depends on the master file authentication that has just failed.
    EXPECT_EQ(TVN_SelectFileDir(s, 1), -1);
    EXPECT_EQ(TVN_AuthDir(s), -1);
    // The derivation uses the serial: another serial, another key.
    m_key->SetSerial(FromHex("000000000000000000010203040506"));
    // This is the first key again, still connected; authentication has to follow the serial it now
    // holds.
    EXPECT_EQ(TVN_select_mf(h), 0);
    EXPECT_EQ(TVN_ExternalMF(h), 0);
}

TEST_F(PinTest, SelectMasterFileUnlessTheKeySaysNot)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    for (bool skip : {false, true}) {
        Bytes info(15, 0);
        // The character '9' at index 9 of the key information is the mark that suppresses the
        // selection.
        if (skip) info[9] = '9';
        m_key->SetInfo(info);
        m_key->ClearApdus();
        EXPECT_EQ(TVN_select_mf(h), 0);
        // With the mark set one command remains; without it the selection follows as the second.
        // Both cases return 0.
        EXPECT_EQ(m_key->Apdus().size(), skip ? 1u : 2u);
    }
}

TEST_F(PinTest, PinInformationFilesNeedTheirRights)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    // The file is placed under the master file and guarded by the user right, which a verified PIN
    // grants.
    m_key->AddMfFile(0xEE09, 128, simkey::ERight::User);
    const Bytes record = FromHex("0102030405060708090a0b0c0d0e0f10111213");
    unsigned char buf[TVN_BINFILE_MAX];
    int len = -1;
    EXPECT_EQ(TVN_ReadPinInfo(h, 0xEE09, buf, &len), -1);  // never written: FF FF
    // The same write succeeds after the PIN check below, so the missing right is what refuses it
    // here.
    EXPECT_EQ(TVN_WritePinInfo(h, 0xEE09, record.data(), record.size()), -1);
    ASSERT_EQ(TVN_VerifyPin(h, "12345678", 8), 0);
    ASSERT_EQ(TVN_WritePinInfo(h, 0xEE09, record.data(), record.size()), 0);
    ASSERT_EQ(TVN_ReadPinInfo(h, 0xEE09, buf, &len), 0);
    // The read returns exactly the 19 bytes written, so the length is stored along with the
    // record.
    EXPECT_EQ(Bytes(buf, buf + len), record);
    EXPECT_EQ(TVN_ReadPinInfo(h, 0xEE0A, buf, &len), -1);  // no such file
}

}  // namespace
