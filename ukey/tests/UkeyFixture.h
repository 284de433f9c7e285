// Shared set-up of the key library tests: the test's own device secrets
// (given to the library through its settings file and to the simulated
// key), a private runtime folder, and keys plugged into the fake libusb.
#ifndef UKEY_FIXTURE_H
#define UKEY_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <ftw.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeUsb.h"
#include "SimKey.h"
#include "TvnApdu.h"
#include "TvnUsb.h"
#include "UkeySettings.h"

namespace ukeytest {

using Bytes = std::vector<uint8_t>;

// Gives the library and the simulated keys the same secrets, and plugs, opens and cleans up keys
// for the tests. The secrets reach the library through a settings file written once per process
// into a temporary folder, and reach each simulated key through its constructor, so both sides
// agree. The test class resets the fake USB layer around each test, tracks the handles opened
// through it, and checks at the end that nothing is still held.
inline const simkey::SSecrets& TestSecrets()
{
    static const simkey::SSecrets s = {
        {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F},
        {0x5D, 0x4C, 0x3B, 0x2A, 0x19, 0x08, 0xF7, 0xE6},
        {'t', 'e', 's', 't', 'k', 'e', 'y', 's'},
        0xA5,
        {0x01, 0x02, 0x03, 0x04},
        {0x05, 0x06, 0x07, 0x08},
        0x3C,
        0x77,
    };
    return s;
}

inline std::string HexOf(const uint8_t* p, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

// Spaces are dropped first, so they may group digits freely: "80e3 0001" gives four bytes. A
// single digit left at the end is ignored, and text that is not hex makes std::stoi throw.
inline Bytes FromHex(const std::string& text)
{
    std::string hex;
    for (char c : text)
        if (c != ' ') hex += c;
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The temporary folder of this test program, made once and removed when
// the program ends.
class CTestDir {
public:
    CTestDir()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ukeytest.XXXXXX";
        const char* made = mkdtemp(tmpl);
        m_path = made != nullptr ? made : "";
    }
    ~CTestDir()
    {
        // An empty path means the folder was never made. FTW_DEPTH visits the contents before
        // their folder, which remove needs, and FTW_PHYS keeps the walk from following links out
        // of it.
        if (!m_path.empty())
            nftw(m_path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
                 FTW_DEPTH | FTW_PHYS);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

inline const std::string& TestDir()
{
    static CTestDir dir;
    return dir.Path();
}

// Points the library at the test's secrets and runtime folder.
inline void PrepareLibrary()
{
    // The static's initialiser runs once, on first use; later tests in the process find the
    // settings already loaded.
    static bool done = [] {
        const simkey::SSecrets& s = TestSecrets();
        std::string path = TestDir() + "/ukey_secrets.conf";
        FILE* f = fopen(path.c_str(), "w");
        fprintf(f, "# test secrets\nroot_key = %s\ndir_key = %s\npin_transform_key = %s\n",
                HexOf(s.rootKey, 16).c_str(), HexOf(s.dirKey, 8).c_str(), HexOf(s.pinTransformKey, 8).c_str());
        fprintf(f, "admin_filler = %02x\ndiv_word1 = %s\ndiv_word2 = %s\ndiv_filler = %02x\nserial_replace = %02x\n",
                s.adminFiller, HexOf(s.divWord1, 4).c_str(), HexOf(s.divWord2, 4).c_str(), s.divFiller,
                s.serialReplace);
        // Closing flushes the buffered text, so it has to come before LoadSecrets reads the file.
        fclose(f);
        chmod(path.c_str(), 0600);
        EXPECT_TRUE(ukey::CUkeySettings::Instance().LoadSecrets(path));
        std::string run = TestDir() + "/run";
        mkdir(run.c_str(), 0700);
        ukey::CUkeySettings::Instance().SetRuntimeDir(run);
        return true;
    }();
    (void)done;
}

// The product id is four lower-case hex digits, bus and address are decimal: 0x0115, 2, 23 gives
// tvn-1d99-0115-2-23.
inline std::string NameOf(uint16_t pid, int bus, int addr)
{
    char name[64];
    snprintf(name, sizeof name, "tvn-1d99-%04x-%d-%d", pid, bus, addr);
    return name;
}

class CKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PrepareLibrary();
        fakeusb::Reset();
    }
    void TearDown() override
    {
        // Only handles opened through Connect and not yet given back are listed here. A test that
        // calls TVN_connect_device itself must disconnect itself, or the checks below fail.
        for (usb_key_handle* h : m_handles) TVN_disconnect_device(h);
        m_handles.clear();
        EXPECT_EQ(fakeusb::OpenHandles(), 0);
        EXPECT_EQ(fakeusb::ClaimedInterfaces(), 0);
        EXPECT_EQ(fakeusb::HeldDeviceRefs(), 0);
        // Comes after the checks, since resetting first would wipe the counts they read.
        fakeusb::Reset();
    }

    // Does not set m_key; only Open does. A test that plugs keys directly must keep the returned
    // pointer if it wants to steer the key.
    std::shared_ptr<simkey::CSimKey> PlugKey(bool mass = false, int bus = 1, int addr = 2, int* id = nullptr)
    {
        auto key = std::make_shared<simkey::CSimKey>(mass, TestSecrets());
        fakeusb::SDeviceSpec spec;
        spec.pid = mass ? TVN_USB_PRODUCT_MASS : TVN_USB_PRODUCT_BULK;
        spec.bus = static_cast<uint8_t>(bus);
        spec.addr = static_cast<uint8_t>(addr);
        int plugged = fakeusb::Plug(spec, key);
        if (id != nullptr) *id = plugged;
        return key;
    }

    // Plugs one key and connects to it.
    usb_key_handle* Open(bool mass = false)
    {
        m_key = PlugKey(mass);
        return Connect(NameOf(mass ? TVN_USB_PRODUCT_MASS : TVN_USB_PRODUCT_BULK, 1, 2));
    }

    // Starts over with one fresh key.
    usb_key_handle* Reopen(bool mass = false)
    {
        // Handles go before the reset, while the devices they refer to are still plugged. Settings
        // made on the old m_key are lost, because Open creates a new key.
        for (usb_key_handle* h : m_handles) TVN_disconnect_device(h);
        m_handles.clear();
        fakeusb::Reset();
        return Open(mass);
    }

    usb_key_handle* Connect(const std::string& name)
    {
        usb_key_handle* h = nullptr;
        if (TVN_connect_device(name.c_str(), &h) != 0) return nullptr;
        // Recorded only on success, so each entry is a live handle that TearDown may close.
        m_handles.push_back(h);
        return h;
    }

    void Disconnect(usb_key_handle* h)
    {
        for (auto it = m_handles.begin(); it != m_handles.end(); ++it)
            if (*it == h) {
                // The entry is removed so that TearDown does not disconnect the handle a second
                // time. The loop must stop here, as erase invalidates the iterator.
                m_handles.erase(it);
                break;
            }
        TVN_disconnect_device(h);
    }

    // Null until Open or Reopen has run.
    std::shared_ptr<simkey::CSimKey> m_key;
    std::vector<usb_key_handle*> m_handles;
};

// The low byte comes first: the bytes 00 90 give 0x9000.
inline unsigned Status(const unsigned char* sw)
{
    return sw[1] * 256u + sw[0];
}

}  // namespace ukeytest

#endif
