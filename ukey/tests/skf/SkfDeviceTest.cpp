// Device entries, handles and events of the SKF interface.
#include <thread>

#include "SkfFixture.h"

namespace ukeytest {
namespace {

using CSkfDeviceTest = CSkfTest;

// The first argument picks the list: FALSE gives a fixed label whether or not a key is present,
// TRUE the keys plugged in. Both come as NUL-terminated names with one more NUL at the end.
TEST_F(CSkfDeviceTest, EnumDevListsKeysAndLabel)
{
    ULONG n = 0;
    EXPECT_EQ(SKF_EnumDev(FALSE, nullptr, &n), SAR_OK);
    // 11 characters, their NUL and the closing NUL of the list make 13.
    EXPECT_EQ(n, 13u);
    char buf[64];
    n = 12;
    // Too little room is SAR_FAIL here, not the SAR_BUFFER_TOO_SMALL of the cipher calls.
    EXPECT_EQ(SKF_EnumDev(FALSE, buf, &n), SAR_FAIL);
    n = 13;
    ASSERT_EQ(SKF_EnumDev(FALSE, buf, &n), SAR_OK);
    EXPECT_EQ(memcmp(buf, "TVN LockTab\0\0", 13), 0);

    n = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &n), SAR_OK);
    // One name, its NUL and the closing NUL.
    EXPECT_EQ(n, KeyName().size() + 2);
    n = 3;
    EXPECT_EQ(SKF_EnumDev(TRUE, buf, &n), SAR_FAIL);
    n = sizeof buf;
    ASSERT_EQ(SKF_EnumDev(TRUE, buf, &n), SAR_OK);
    EXPECT_EQ(std::string(buf), KeyName());

    // With the simulated key gone the list is empty but still takes two NULs, so a caller can't
    // take a length of 0 as the sign of no keys.
    fakeusb::Reset();
    n = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 2u);
}

TEST_F(CSkfDeviceTest, ConnectChecksNames)
{
    DEVHANDLE h = nullptr;
    std::string longName(128, 'a');
    // Name errors are told apart: too long and empty are length errors, null is a parameter error,
    // and a well-formed name that matches no key is SAR_FAIL.
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(longName.c_str()), &h), SAR_NAMELENERR);
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(""), &h), SAR_NAMELENERR);
    EXPECT_EQ(SKF_ConnectDev(nullptr, &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("tvn-1d99-0101-9-9"), &h), SAR_FAIL);

    // Starts at a value that is neither state, so a call that returned SAR_OK without writing
    // would be noticed.
    ULONG state = 7;
    EXPECT_EQ(SKF_GetDevState(const_cast<char*>(KeyName().c_str()), &state), SAR_OK);
    EXPECT_EQ(state, static_cast<ULONG>(DEV_PRESENT_STATE));
    // An absent key is a successful answer here, whereas SKF_ConnectDev fails for the same name.
    EXPECT_EQ(SKF_GetDevState(const_cast<char*>("tvn-1d99-0101-9-9"), &state), SAR_OK);
    EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));
}

TEST_F(CSkfDeviceTest, DevInfoAndLabel)
{
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(m_dev, &info), SAR_OK);
    EXPECT_STREQ(info.Manufacturer, "TVN");
    EXPECT_STREQ(info.Label, "SimKey");
    EXPECT_EQ(strlen(info.SerialNumber), 8u);
    // Together with the length check this means exactly eight decimal digits.
    EXPECT_EQ(strspn(info.SerialNumber, "0123456789"), 8u);
    // The unary plus makes a plain value of the field, so EXPECT_EQ binds its reference to a copy
    // and not to a member of the SKF struct.
    EXPECT_EQ(+info.AlgSymCap, 0x101u);
    EXPECT_EQ(+info.AlgAsymCap, 0x20100u);
    EXPECT_EQ(+info.AlgHashCap, 1u);
    EXPECT_EQ(+info.DevAuthAlgId, 0x201u);

    // The temporary string lives until the end of the full expression, so its pointer is valid
    // during the call. 33 characters is one more than the longest label accepted below.
    EXPECT_EQ(SKF_SetLabel(m_dev, const_cast<char*>(std::string(33, 'x').c_str())), SAR_NAMELENERR);
    EXPECT_EQ(SKF_SetLabel(m_dev, const_cast<char*>("")), SAR_NAMELENERR);
    EXPECT_EQ(SKF_SetLabel(m_dev, nullptr), SAR_INVALIDPARAMERR);
    std::string full(32, 'L');
    ASSERT_EQ(SKF_SetLabel(m_dev, const_cast<char*>(full.c_str())), SAR_OK);
    ASSERT_EQ(SKF_GetDevInfo(m_dev, &info), SAR_OK);
    // A full-length label is cut to fit the field with its NUL.
    EXPECT_EQ(std::string(info.Label), std::string(31, 'L'));
}

TEST_F(CSkfDeviceTest, UnsupportedDeviceEntriesSaySo)
{
    BYTE buf[16] = {0};
    // Preset so the check after SKF_Transmit can show that a refused call leaves the length alone.
    ULONG len = 5;
    EXPECT_EQ(SKF_LockDev(m_dev, 0), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_UnlockDev(m_dev), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_Transmit(m_dev, buf, 4, buf, &len), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(SKF_ChangeDevAuthKey(m_dev, buf, 16), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_DevAuth(m_dev, buf, 16), SAR_NOTSUPPORTYETERR);
    // The null names and PINs show that the entry answers before looking at its arguments.
    EXPECT_EQ(SKF_CreateApplication(m_dev, nullptr, nullptr, 0, nullptr, 0, 0, nullptr), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_DeleteApplication(m_dev, nullptr), SAR_NOTSUPPORTYETERR);
}

TEST_F(CSkfDeviceTest, HandlesAreValidOnlyWhileInTheTable)
{
    // A second connection is closed here, so m_dev stays open for the wrong-kind checks below.
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(KeyName().c_str()), &dev), SAR_OK);
    ASSERT_EQ(SKF_DisConnectDev(dev), SAR_OK);
    // Closed, forged and wrong-kind handles are refused without being read.
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DisConnectDev(dev), SAR_INVALIDHANDLEERR);
    // Readable memory that the library did not hand out as a handle. It must be refused by its
    // address, whatever its bytes look like.
    unsigned char forged[1024] = {0};
    forged[256 + 32 + 4] = 0x80;
    forged[256 + 32 + 5] = 0x19;
    EXPECT_EQ(SKF_GetDevInfo(forged, &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseHandle(forged), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_GetDevInfo(nullptr, &info), SAR_INVALIDHANDLEERR);
    // A device handle is released with SKF_DisConnectDev, and SKF_CloseHandle does not accept it
    // even though it is open.
    EXPECT_EQ(SKF_CloseHandle(m_dev), SAR_INVALIDHANDLEERR);
    ULONG type = 0;
    // An application handle where a container is expected. The next check passes a device handle
    // where a session key is expected.
    EXPECT_EQ(SKF_GetContainerType(m_app, &type), SAR_INVALIDHANDLEERR);
    BLOCKCIPHERPARAM param = {};
    EXPECT_EQ(SKF_EncryptInit(m_dev, param), SAR_INVALIDHANDLEERR);
}

TEST_F(CSkfDeviceTest, UnpluggedKeyInvalidatesHandlesUntilItReturns)
{
    fakeusb::Reset();
    DEVINFO info;
    // The handle is still in the table, but its key is gone, and the caller sees the same error as
    // for a closed handle.
    EXPECT_EQ(SKF_GetDevInfo(m_dev, &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ClearSecureState(m_app), SAR_INVALIDHANDLEERR);
    m_key = PlugPersonalised(2);
    // The same key is back, so the old handle works again without a new connect.
    EXPECT_EQ(SKF_GetDevInfo(m_dev, &info), SAR_OK);
    // Closing needs no key: the handle of a pulled key is not leaked.
    fakeusb::Reset();
    EXPECT_EQ(SKF_CloseApplication(m_app), SAR_OK);
    // The first close removed the entry even with the key absent, so a second one finds nothing.
    EXPECT_EQ(SKF_CloseApplication(m_app), SAR_INVALIDHANDLEERR);
    // The handle is closed already, so the fixture must not go on holding it.
    m_app = nullptr;
}

class CSkfEventTest : public CSkfTest {
protected:
    // Waits in a second thread; the action runs once the wait has started.
    ULONG WaitAround(void (*action)(CSkfEventTest*), std::string* name, ULONG* event)
    {
        // 128 bytes is the room SKF_WaitForDevEvent asks for, as NameRoomIsChecked shows.
        char buf[128] = {0};
        ULONG len = sizeof buf;
        ULONG rv = 0;
        std::thread waiter([&] { rv = SKF_WaitForDevEvent(buf, &len, event); });
        while (__atomic_load_n(&bWait, __ATOMIC_SEQ_CST) == 0) std::this_thread::yield();
        // Runs only once bWait is nonzero, so the plug, unplug or cancel falls inside the wait and
        // not before it.
        action(this);
        // The thread writes rv, buf and len through references, so they may be read only after the
        // join.
        waiter.join();
        *name = std::string(buf, len);
        return rv;
    }
};

TEST_F(CSkfEventTest, NameRoomIsChecked)
{
    char buf[128];
    ULONG len = 100, event = 0;
    // Returns at once instead of waiting, and reports the room needed in len.
    EXPECT_EQ(SKF_WaitForDevEvent(buf, &len, &event), SAR_NAMELENERR);
    EXPECT_EQ(len, 128u);
    // A null buffer is an error, not a question for the size, even though len now holds 128.
    EXPECT_EQ(SKF_WaitForDevEvent(nullptr, &len, &event), SAR_INVALIDPARAMERR);
}

TEST_F(CSkfEventTest, PlugUnplugCancelAndMoreThanTwoKeys)
{
    std::string name;
    ULONG event = 0;
    // Two more keys besides the fixture's: every one of them is watched.
    ASSERT_EQ(WaitAround([](CSkfEventTest* t) { t->PlugPersonalised(3); }, &name, &event), SAR_OK);
    EXPECT_EQ(event, static_cast<ULONG>(SKF_DEV_EVENT_INSERTED));
    EXPECT_EQ(name, KeyName(3));
    // Static because the action is a plain function pointer: a lambda passed as one can't capture,
    // but it can use a static local. PlugPersonalised fills it in for the later unplug.
    static int fourth = -1;
    ASSERT_EQ(WaitAround([](CSkfEventTest* t) { t->PlugPersonalised(4, &fourth); }, &name, &event), SAR_OK);
    EXPECT_EQ(name, KeyName(4));

    ASSERT_EQ(Login(), SAR_OK);
    ASSERT_EQ(WaitAround([](CSkfEventTest*) { fakeusb::Unplug(fourth); }, &name, &event), SAR_OK);
    EXPECT_EQ(event, static_cast<ULONG>(SKF_DEV_EVENT_REMOVED));
    EXPECT_EQ(name, KeyName(4));

    // Removal of the key the PIN was cached for ends the login.
    static int first = -1;
    // Clears all simulated keys, then plugs key 2 again so its id is known and it can be pulled by
    // itself.
    fakeusb::Reset();
    m_key = PlugPersonalised(2, &first);
    ASSERT_EQ(Login(), SAR_OK);
    ASSERT_EQ(WaitAround([](CSkfEventTest*) { fakeusb::Unplug(first); }, &name, &event), SAR_OK);
    EXPECT_EQ(name, KeyName(2));
    // The same key returns and the old m_app handle works again, so the refusal below comes from
    // the lost login and not from a bad handle.
    m_key = PlugPersonalised(2);
    HANDLE c = NewContainer("c");
    ECCPUBLICKEYBLOB pub;
    EXPECT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_USER_NOT_LOGGED_IN);

    // A cancelled wait returns its own code, so a caller can tell it from a plug or unplug. Name
    // and event are not looked at.
    ASSERT_EQ(WaitAround([](CSkfEventTest*) { SKF_CancelWaitForDevEvent(); }, &name, &event), SAR_NOT_EVENTERR);
}

TEST_F(CSkfEventTest, FailedListingIsNoRemoval)
{
    std::string name;
    ULONG event = 0;
    // If a failed listing counted as an empty one, the wait would end with a removal of the
    // fixture's key. It has to keep its last good list until the new key appears.
    ULONG rv = WaitAround(
        [](CSkfEventTest* t) {
            fakeusb::FailDeviceList(true);
            usleep(1200000);  // two rounds with the listing failing
            // The listing must work again before the plug, or the insertion could not be seen.
            fakeusb::FailDeviceList(false);
            t->PlugPersonalised(5);
        },
        &name, &event);
    ASSERT_EQ(rv, SAR_OK);
    EXPECT_EQ(event, static_cast<ULONG>(SKF_DEV_EVENT_INSERTED));
    EXPECT_EQ(name, KeyName(5));
}

struct SPinCase {
    const char* what;
    ULONG type;
    const char* pin;
    ULONG rv;
};

// gtest builds and sets up a new fixture for each case, so the wrong PINs of one case don't use up
// the tries of another.
class CSkfPinArgs : public CSkfTest, public ::testing::WithParamInterface<SPinCase> {};

TEST_P(CSkfPinArgs, VerifyArguments)
{
    const SPinCase& c = GetParam();
    ULONG tries = 99;
    // The label is printed on failure, because the case index alone does not tell which argument
    // was tested.
    EXPECT_EQ(SKF_VerifyPIN(m_app, c.type, const_cast<char*>(c.pin), &tries), c.rv) << c.what;
}

// At namespace scope because the case list keeps just the pointer from c_str(), which is read when
// the test runs.
const std::string kLongPin(33, '1');
INSTANTIATE_TEST_SUITE_P(Pins, CSkfPinArgs,
                         ::testing::Values(SPinCase{"type 2 before the PIN", 2, nullptr, SAR_USER_TYPE_INVALID},
                                           SPinCase{"null PIN", USER_TYPE, nullptr, SAR_INVALIDPARAMERR},
                                           SPinCase{"one character", USER_TYPE, "1", SAR_PIN_LEN_RANGE},
                                           SPinCase{"33 characters", USER_TYPE, kLongPin.c_str(), SAR_PIN_LEN_RANGE},
                                           SPinCase{"right user PIN", USER_TYPE, kUserPin, SAR_OK},
                                           SPinCase{"wrong user PIN", USER_TYPE, "87654321", SAR_PIN_INCORRECT},
                                           SPinCase{"right admin PIN", ADMIN_TYPE, kAdminPin, SAR_OK},
                                           SPinCase{"wrong admin PIN", ADMIN_TYPE, "wrong-pin", SAR_PIN_INCORRECT}));

using CSkfPinTest = CSkfTest;

TEST_F(CSkfPinTest, CountsLoginAndLogout)
{
    HANDLE c = NewContainer("pins");
    ULONG tries = 0, max = 0, left = 0;
    BOOL def = FALSE;
    ASSERT_EQ(SKF_VerifyPIN(m_app, USER_TYPE, const_cast<char*>(kUserPin), &tries), SAR_OK);
    // A successful check reports the full count of 6.
    EXPECT_EQ(tries, 6u);
    ECCPUBLICKEYBLOB pub;
    // Succeeds only because of the login just made, which gives the refusals further down their
    // meaning.
    EXPECT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);

    // A wrong user PIN takes the key's count and ends the login.
    EXPECT_EQ(SKF_VerifyPIN(m_app, USER_TYPE, const_cast<char*>("00000000"), &tries), SAR_PIN_INCORRECT);
    EXPECT_EQ(tries, 5u);
    // The simulated key's own counter fell as well, so the PIN really was sent to it.
    EXPECT_EQ(m_key->UserTries(), 5);
    // The content does not matter, as only the return codes of the signing calls are checked.
    BYTE digest[32] = {1};
    ECCSIGNATUREBLOB sig;
    EXPECT_EQ(SKF_ECCSignData(c, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(SKF_GetPINInfo(m_app, USER_TYPE, &max, &left, &def), SAR_OK);
    EXPECT_EQ(max, 6u);
    EXPECT_EQ(left, 5u);
    // A wrong attempt does not change the PIN, so it is still reported as a default one.
    EXPECT_TRUE(def);

    // Wrong admin PIN: one less than stored, whatever the key says.
    EXPECT_EQ(SKF_VerifyPIN(m_app, ADMIN_TYPE, const_cast<char*>("not-admin"), &tries), SAR_PIN_INCORRECT);
    EXPECT_EQ(tries, 5u);
    ASSERT_EQ(SKF_GetPINInfo(m_app, ADMIN_TYPE, &max, &left, &def), SAR_OK);
    EXPECT_EQ(left, 5u);
    EXPECT_TRUE(def);

    // Unblocking restores both counts.
    ASSERT_EQ(SKF_UnblockPIN(m_app, const_cast<char*>(kAdminPin), const_cast<char*>("newpin11"), &tries), SAR_OK);
    EXPECT_EQ(tries, 6u);
    ASSERT_EQ(SKF_GetPINInfo(m_app, USER_TYPE, &max, &left, &def), SAR_OK);
    EXPECT_EQ(left, 6u);

    // A change ends the login and clears the default flag.
    ASSERT_EQ(SKF_VerifyPIN(m_app, USER_TYPE, const_cast<char*>("newpin11"), &tries), SAR_OK);
    ASSERT_EQ(SKF_ChangePIN(m_app, USER_TYPE, const_cast<char*>("newpin11"), const_cast<char*>(kUserPin), &tries),
              SAR_OK);
    EXPECT_EQ(SKF_ECCSignData(c, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(SKF_GetPINInfo(m_app, USER_TYPE, &max, &left, &def), SAR_OK);
    // The PIN has its first value again, yet the flag stays cleared: it records that a change was
    // made and does not compare values.
    EXPECT_FALSE(def);
    ASSERT_EQ(Login(), SAR_OK);
    EXPECT_EQ(SKF_ECCSignData(c, digest, 32, &sig), SAR_OK);
    ASSERT_EQ(SKF_ClearSecureState(m_app), SAR_OK);
    EXPECT_EQ(SKF_ECCSignData(c, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(CSkfPinTest, BlockedPin)
{
    // One try is left, so the next wrong PIN uses it up and gets SAR_PIN_LOCKED with 0 tries, not
    // SAR_PIN_INCORRECT. After that even the right PIN is refused.
    m_key->SetUserPin(kUserPin, 1);
    ULONG tries = 9;
    EXPECT_EQ(SKF_VerifyPIN(m_app, USER_TYPE, const_cast<char*>("00000000"), &tries), SAR_PIN_LOCKED);
    EXPECT_EQ(tries, 0u);
    EXPECT_EQ(SKF_VerifyPIN(m_app, USER_TYPE, const_cast<char*>(kUserPin), &tries), SAR_PIN_LOCKED);
}

// The stored counts, the default flag and the login follow the library's own
// rules, not whatever the key reports for the administrator.
TEST_F(CSkfPinTest, StoredCountsFlagAndLoginAfterEachOutcome)
{
    HANDLE c = NewContainer("rules");
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(Login(), SAR_OK);
    ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
    BYTE digest[32] = {1};
    ECCSIGNATUREBLOB sig;
    ULONG tries = 0, max = 0, left = 0;
    BOOL def = FALSE;

    // The key would say 2 tries left; the stored count goes 6 -> 5.
    m_key->SetSoPin(kAdminPin, 3);
    EXPECT_EQ(SKF_VerifyPIN(m_app, ADMIN_TYPE, const_cast<char*>("not-admin"), &tries), SAR_PIN_INCORRECT);
    EXPECT_EQ(tries, 5u);
    EXPECT_EQ(
        SKF_ChangePIN(m_app, ADMIN_TYPE, const_cast<char*>("not-admin"), const_cast<char*>("other-admin"), &tries),
        SAR_PIN_INCORRECT);
    // A change with a wrong old PIN costs a try from the same stored count as a failed check, 5 ->
    // 4.
    EXPECT_EQ(tries, 4u);

    // A refused change of the user PIN leaves the PIN a default one.
    EXPECT_EQ(SKF_ChangePIN(m_app, USER_TYPE, const_cast<char*>("00000000"), const_cast<char*>("newpin11"), &tries),
              SAR_PIN_INCORRECT);
    ASSERT_EQ(SKF_GetPINInfo(m_app, USER_TYPE, &max, &left, &def), SAR_OK);
    EXPECT_TRUE(def);

    // Unblocking ends the login.
    ASSERT_EQ(Login(), SAR_OK);
    // Sets the user PIN to the value it already had, which is why the change below can give
    // kUserPin as the old one.
    ASSERT_EQ(SKF_UnblockPIN(m_app, const_cast<char*>(kAdminPin), const_cast<char*>(kUserPin), &tries), SAR_OK);
    EXPECT_EQ(SKF_ECCSignData(c, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);

    // The administrator PIN counts as a default one even after the user PIN changed.
    ASSERT_EQ(SKF_ChangePIN(m_app, USER_TYPE, const_cast<char*>(kUserPin), const_cast<char*>("newpin11"), &tries),
              SAR_OK);
    ASSERT_EQ(SKF_GetPINInfo(m_app, USER_TYPE, &max, &left, &def), SAR_OK);
    EXPECT_FALSE(def);
    ASSERT_EQ(SKF_GetPINInfo(m_app, ADMIN_TYPE, &max, &left, &def), SAR_OK);
    EXPECT_TRUE(def);
}

TEST_F(CSkfPinTest, ChangeAndUnblockCheckBothPins)
{
    const std::string longPin(33, '1');
    char* ok = const_cast<char*>(kUserPin);
    char* shortPin = const_cast<char*>("1");
    char* tooLong = const_cast<char*>(longPin.c_str());
    ULONG tries = 99;
    struct {
        const char* what;
        ULONG rv;
    } cases[] = {
        {"change, new PIN too short", SKF_ChangePIN(m_app, USER_TYPE, ok, shortPin, &tries)},
        {"change, new PIN too long", SKF_ChangePIN(m_app, ADMIN_TYPE, ok, tooLong, &tries)},
        {"change, old PIN too short", SKF_ChangePIN(m_app, USER_TYPE, shortPin, ok, &tries)},
        {"unblock, admin PIN too short", SKF_UnblockPIN(m_app, shortPin, ok, &tries)},
        {"unblock, new user PIN too long", SKF_UnblockPIN(m_app, const_cast<char*>(kAdminPin), tooLong, &tries)},
    };
    for (const auto& k : cases) EXPECT_EQ(k.rv, static_cast<ULONG>(SAR_PIN_LEN_RANGE)) << k.what;
    // A PIN of the wrong length must be turned away before the key sees it, so both counters stay
    // full.
    EXPECT_EQ(m_key->UserTries(), 6);
    EXPECT_EQ(m_key->SoTries(), 6);
}

// A short count file is refused before any PIN reaches the key.
TEST_F(CSkfPinTest, UnreadableCountsSendNoPin)
{
    // Goes below the SKF interface to damage the count file directly on the key, and disconnects
    // again before the SKF calls start.
    usb_key_handle* h = nullptr;
    ASSERT_EQ(TVN_connect_device(KeyName().c_str(), &h), 0);
    // Only four bytes are written, so the file is too short to be read as counts.
    const unsigned char cut[4] = {6, 0, 0, 0};
    ASSERT_EQ(TVN_select_mf(h), 0);
    ASSERT_EQ(TVN_WritePinInfo(h, 0xEE09, cut, sizeof cut), 0);
    TVN_disconnect_device(h);
    ULONG tries = 99;
    // A wrong PIN on purpose: had it reached the key, the counter below would have dropped from 6
    // to 5.
    EXPECT_EQ(SKF_VerifyPIN(m_app, USER_TYPE, const_cast<char*>("00000000"), &tries), SAR_READFILEERR);
    EXPECT_EQ(SKF_UnblockPIN(m_app, const_cast<char*>("not-admin"), const_cast<char*>(kUserPin), &tries),
              SAR_READFILEERR);
    // Still the preset value, so a caller is not given a try count that could not be read.
    EXPECT_EQ(tries, 99u);
    EXPECT_EQ(m_key->UserTries(), 6);
    EXPECT_EQ(m_key->SoTries(), 6);
}

}  // namespace
}  // namespace ukeytest
