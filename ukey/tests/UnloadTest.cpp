// The key library loaded, used and unloaded the way an engine does it, over
// the fake libusb and a simulated key: what the library holds goes with it.
// libusb's default context is checked here; any record left behind is
// reported by the leak check at exit.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "UkeyFixture.h"
#include "skfapi.h"
#include "qg_testing/TestPaths.h"

namespace ukeytest {
namespace {

// Inside the test's mount namespace the library's runtime folder (the lock
// file) is private to the test.
void PrivateRunFolder()
{
    static bool done = getenv("QG_NS_MOUNT") != nullptr && mount("qgtest", "/run", "tmpfs", 0, "mode=0755") == 0;
    (void)done;
}

// One load of the library, with the entries the cases use.
class CLoadedLibrary {
public:
    CLoadedLibrary() : m_lib(dlopen(QG_SKF_TVNAPP_PATH, RTLD_NOW | RTLD_LOCAL))
    {
        if (m_lib == nullptr) return;
        Bind(enumDev, "SKF_EnumDev");
        Bind(connectDev, "SKF_ConnectDev");
        Bind(disconnectDev, "SKF_DisConnectDev");
        Bind(openApp, "SKF_OpenApplication");
        Bind(closeApp, "SKF_CloseApplication");
        Bind(wait, "SKF_WaitForDevEvent");
        Bind(cancelWait, "SKF_CancelWaitForDevEvent");
    }
    ~CLoadedLibrary() { Unload(); }
    bool Loaded() const
    {
        return m_lib != nullptr && enumDev && connectDev && disconnectDev && openApp && closeApp && wait && cancelWait;
    }
    // True when the library is really gone from the process afterwards.
    bool Unload()
    {
        if (m_lib != nullptr) dlclose(m_lib);
        m_lib = nullptr;
        void* again = dlopen(QG_SKF_TVNAPP_PATH, RTLD_NOW | RTLD_NOLOAD);
        if (again != nullptr) dlclose(again);
        return again == nullptr;
    }

    dll_SKF_EnumDev enumDev = nullptr;
    dll_SKF_ConnectDev connectDev = nullptr;
    dll_SKF_DisConnectDev disconnectDev = nullptr;
    dll_SKF_OpenApplication openApp = nullptr;
    dll_SKF_CloseApplication closeApp = nullptr;
    dll_SKF_WaitForDevEvent wait = nullptr;
    dll_SKF_CancelWaitForDevEvent cancelWait = nullptr;

private:
    template <typename Fn>
    void Bind(Fn& fn, const char* name)
    {
        fn = reinterpret_cast<Fn>(dlsym(m_lib, name));
    }
    void* m_lib;
};

class CUnloadTest : public CKeyTest {
protected:
    void SetUp() override
    {
        PrivateRunFolder();
        CKeyTest::SetUp();
        PlugKey();
    }
};

// Lists the keys, opens the first one's application and, when asked,
// closes what it opened.
void UseKey(CLoadedLibrary& lib, bool close)
{
    char names[256] = {0};
    ULONG size = sizeof names;
    ASSERT_EQ(lib.enumDev(TRUE, names, &size), SAR_OK);
    ASSERT_EQ(std::string(names), NameOf(TVN_USB_PRODUCT_BULK, 1, 2));
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(lib.connectDev(names, &dev), SAR_OK);
    ASSERT_EQ(lib.openApp(dev, const_cast<char*>("SKF_DEFAULTAPP"), &app), SAR_OK);
    if (!close) return;
    EXPECT_EQ(lib.closeApp(app), SAR_OK);
    EXPECT_EQ(lib.disconnectDev(dev), SAR_OK);
}

// A device-event wait on another thread, cancelled and joined, as the key
// watcher stops before the library goes.
void WaitAndCancel(CLoadedLibrary& lib)
{
    std::atomic<bool> returned{false};
    ULONG rv = SAR_OK;
    std::thread waiter([&] {
        char name[256];
        ULONG len = sizeof name;
        ULONG event = 0;
        rv = lib.wait(name, &len, &event);
        returned = true;
    });
    // A cancel sent before the wait began is not seen: repeated until it returns.
    while (!returned) {
        lib.cancelWait();
        usleep(10 * 1000);
    }
    waiter.join();
    EXPECT_EQ(rv, static_cast<ULONG>(SAR_NOT_EVENTERR));
}

TEST_F(CUnloadTest, UsedThenUnloadedLeavesNothingBehind)
{
    struct Case {
        const char* name;
        void (*use)(CLoadedLibrary&);
    } cases[] = {
        {"listed only",
         [](CLoadedLibrary& lib) {
             char names[256];
             ULONG size = sizeof names;
             EXPECT_EQ(lib.enumDev(TRUE, names, &size), SAR_OK);
         }},
        {"opened and closed", [](CLoadedLibrary& lib) { UseKey(lib, true); }},
        // Handles the caller never closed cannot be closed once it is gone.
        {"handles left open", [](CLoadedLibrary& lib) { UseKey(lib, false); }},
        {"event wait cancelled", [](CLoadedLibrary& lib) {
             WaitAndCancel(lib);
             UseKey(lib, true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLoadedLibrary lib;
        ASSERT_TRUE(lib.Loaded()) << dlerror();
        c.use(lib);
        EXPECT_EQ(fakeusb::DefaultContextRefs(), 1);
        ASSERT_TRUE(lib.Unload());
        EXPECT_EQ(fakeusb::DefaultContextRefs(), 0);
        EXPECT_EQ(fakeusb::OpenHandles(), 0);
    }
}

}  // namespace
}  // namespace ukeytest
