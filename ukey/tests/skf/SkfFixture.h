// A personalised simulated key (label, container table, PIN files) behind
// the fake libusb, and a device, application and container opened on it
// through the SKF interface.
#ifndef UKEY_SKF_FIXTURE_H
#define UKEY_SKF_FIXTURE_H

#include <string.h>

#include "../UkeyFixture.h"
#include "PinCacheInternal.h"
#include "TvnFiles.h"
#include "TvnPin.h"
#include "TvnSkf.h"
#include "TvnSupport.h"

namespace ukeytest {

// Login() and the admin step of FileRightsAreEnforced verify these, so they must equal the PINs
// the simulated key starts with.
constexpr char kUserPin[] = "12345678";
constexpr char kAdminPin[] = "admin-pin";

inline std::string KeyName(int addr = 2)
{
    return NameOf(TVN_USB_PRODUCT_BULK, 1, addr);
}

// Writes the files the key comes with from the maker.
inline void Personalise(simkey::CSimKey& key, const std::string& name)
{
    // Each size is the content plus a 2-byte length in front: 1302 is 2 + 1300 for the container
    // table, 18 is 2 + 16 and 3 is 2 + 1.
    key.AddMfFile(0xEE01, 1302, simkey::ERight::Free);
    key.AddMfFile(0xEE07, 34, simkey::ERight::Free);
    key.AddMfFile(0xEE09, 18, simkey::ERight::Free);
    key.AddMfFile(0xEE0A, 3, simkey::ERight::Free);
    usb_key_handle* h = nullptr;
    ASSERT_EQ(TVN_connect_device(name.c_str(), &h), 0);
    // An empty container table: a 4-byte count of used entries, then nine entries of 144 bytes, 4
    // + 9 * 144 = 1300.
    unsigned char table[1300] = {0};
    unsigned char counts[16] = {6, 0, 0, 0, 6, 0, 0, 0, 6, 0, 0, 0, 6, 0, 0, 0};
    unsigned char flag = 0;
    struct {
        uint16_t id;
        const unsigned char* data;
        int len;
    } files[] = {{0xEE01, table, sizeof table},
                 {0xEE07, reinterpret_cast<const unsigned char*>("SimKey"), 6},
                 {0xEE09, counts, sizeof counts},
                 {0xEE0A, &flag, 1}};
    for (const auto& f : files) {
        // The MF is selected again before each write, so no file depends on what the write before
        // it left selected.
        ASSERT_EQ(TVN_select_mf(h), 0);
        ASSERT_EQ(TVN_WritePinInfo(h, f.id, f.data, f.len), 0) << std::hex << f.id;
    }
    TVN_disconnect_device(h);
}

// Handles are opened in the order device, application, container and closed in reverse. Tests
// reach the card's side of things through m_key and the library's side through the SKF handles.
class CSkfTest : public CKeyTest {
public:
    std::shared_ptr<simkey::CSimKey> PlugPersonalised(int addr, int* id = nullptr)
    {
        auto key = PlugKey(false, 1, addr, id);
        Personalise(*key, KeyName(addr));
        return key;
    }

protected:
    void SetUp() override
    {
        CKeyTest::SetUp();
        m_key = PlugPersonalised(2);
        ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(KeyName().c_str()), &m_dev), SAR_OK);
        ASSERT_EQ(SKF_OpenApplication(m_dev, const_cast<char*>("SKF_DEFAULTAPP"), &m_app), SAR_OK);
    }
    void TearDown() override
    {
        // Some handles may belong to containers a test has deleted, so the results are ignored.
        // The null checks below cover a SetUp that stopped at a failed assertion.
        for (HANDLE h : m_containers) SKF_CloseContainer(h);
        if (m_app != nullptr) SKF_CloseApplication(m_app);
        if (m_dev != nullptr) SKF_DisConnectDev(m_dev);
        // Local PINs are held outside the fixture's handles; without the wipe, one test's PIN
        // could still be there for the next.
        ClearAllPins();
        CKeyTest::TearDown();
    }

    void ClearAllPins() { ukey::WipeAllLocalPins(); }

    ULONG Login(HANDLE app = nullptr)
    {
        ULONG tries = 0;
        return SKF_VerifyPIN(app != nullptr ? app : m_app, USER_TYPE, const_cast<char*>(kUserPin), &tries);
    }

    HANDLE NewContainer(const char* name, HANDLE app = nullptr)
    {
        HANDLE c = nullptr;
        EXPECT_EQ(SKF_CreateContainer(app != nullptr ? app : m_app, const_cast<char*>(name), &c), SAR_OK);
        // TearDown closes every handle listed here, so callers must not close it themselves.
        if (c != nullptr) m_containers.push_back(c);
        return c;
    }

    // Gives container c (holding a signature pair signPub) a fresh encryption
    // pair through the enveloped import; its public key goes to encPub.
    ULONG ImportEncPair(HANDLE c, ECCPUBLICKEYBLOB* signPub, ECCPUBLICKEYBLOB* encPub, BYTE seed = 1)
    {
        BYTE pubRaw[64], pri[32];
        ULONG a = 64, b = 32, l = 32;
        // From here on rc carries the first error: each later step runs only while it is SAR_OK,
        // and the handle is still closed.
        ULONG rc = SKF_GenExtEccKey(m_dev, pubRaw, &a, pri, &b);
        std::vector<BYTE> env(sizeof(ENVELOPEDKEYBLOB) + 16);
        ENVELOPEDKEYBLOB* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
        e->Version = 1;
        e->ulSymmAlgID = SGD_SMS4_ECB;
        e->ulBits = 256;
        e->PubKey.BitLen = 256;
        // Blob coordinates are 64 bytes wide and SM2 values 32, so the value goes in the upper
        // half; the vector has already zeroed the lower one.
        memcpy(e->PubKey.XCoordinate + 32, pubRaw, 32);
        memcpy(e->PubKey.YCoordinate + 32, pubRaw + 32, 32);
        BYTE k[16] = {seed};
        HANDLE sk = nullptr;
        BLOCKCIPHERPARAM noPad = {};
        if (rc == SAR_OK) rc = SKF_SetSymmKey(m_dev, k, SGD_SMS4_ECB, &sk);
        if (rc == SAR_OK) rc = SKF_EncryptInit(sk, noPad);
        if (rc == SAR_OK) rc = SKF_Encrypt(sk, pri, 32, e->cbEncryptedPriKey + 32, &l);
        // Wrapping the symmetric key for signPub means only the signature private key in c can
        // open the envelope.
        if (rc == SAR_OK) rc = SKFE_WrapKey(sk, signPub, &e->ECCCipherBlob);
        if (sk != nullptr) SKF_CloseHandle(sk);
        if (rc == SAR_OK) rc = SKF_ImportECCKeyPair(c, e);
        ULONG len = sizeof *encPub;
        if (rc == SAR_OK) rc = SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE*>(encPub), &len);
        return rc;
    }

    DEVHANDLE m_dev = nullptr;
    HAPPLICATION m_app = nullptr;
    std::vector<HANDLE> m_containers;
};

}  // namespace ukeytest

#endif
