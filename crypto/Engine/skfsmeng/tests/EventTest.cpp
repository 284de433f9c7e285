// Insertion and removal events, their wait and cancel, and engine resets
// while a thread waits inside the SKF library.
#include "SkfEngineFixture.h"

#include <qg_testing/Sandbox.h>
#include <qg_testing/TimeFactor.h>

#include <dlfcn.h>

#include <chrono>
#include <future>
#include <thread>
#include "qg_testing/TestPaths.h"

namespace skftest {
namespace {

class SkfEventTest : public CEngineTest {
protected:
    struct SWait {
        int result = -99;
        UINT32 type = 0;
    };

    // The event command on a thread of its own, once it waits inside dev
    // (or has answered already).
    std::future<SWait> StartWait(CSoftDevice* dev)
    {
        auto f = std::async(std::launch::async, [this] {
            SWait w;
            w.result = Ctrl(TSE_KEY_EVENT, &w.type);
            return w;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qg_testing::Scaled(10000));
        while (dev->WaiterCount() == 0 && f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the event command neither waited nor answered";
                break;
            }
        }
        return f;
    }

    // The wait's answer. A wait still blocked at the deadline fails the test
    // and is ended with an insertion into dev, the library it waits in.
    SWait EndOf(std::future<SWait>& wait, CSoftDevice* dev)
    {
        if (wait.wait_for(std::chrono::milliseconds(qg_testing::Scaled(10000))) != std::future_status::ready) {
            ADD_FAILURE() << "the event wait did not end";
            dev->AddDevice("KEY-WAKE");
        }
        return wait.get();
    }
};

TEST_F(SkfEventTest, InsertionRemovalAndOtherEvents)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddContainer("KEY-1", "APP", "CONT");
    StartEngine();
    ASSERT_EQ(1, Login("12345678"));

    auto wait = StartWait(s_dev);
    AddContainer("KEY-2", "APP", "CONT");
    SWait w = EndOf(wait, s_dev);
    EXPECT_EQ(1, w.result);
    EXPECT_EQ(1u, w.type);
    EXPECT_EQ(1, Ctrl(TSE_QUERY_IF_LOGINED));

    wait = StartWait(s_dev);
    s_dev->RemoveDevice("KEY-1");
    w = EndOf(wait, s_dev);
    EXPECT_EQ(1, w.result);
    EXPECT_EQ(2u, w.type);
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));  // the session went with the device

    wait = StartWait(s_dev);
    s_dev->RaiseEvent("KEY-2", 5);
    w = EndOf(wait, s_dev);
    EXPECT_EQ(1, w.result);
    EXPECT_EQ(0u, w.type);  // left for the watch loop to wait again

    s_dev->InjectError("SKF_WaitForDevEvent", SAR_DEVICE_REMOVED, 1);
    UINT32 type = 0;
    EXPECT_EQ(0, Ctrl(TSE_KEY_EVENT, &type));
    EXPECT_EQ(-1, Ctrl(TSE_KEY_EVENT, nullptr));
}

TEST_F(SkfEventTest, ResetKeepingTheLibraryLeavesTheWait)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddContainer("KEY-1", "APP", "CONT");
    StartEngine();
    ASSERT_EQ(1, Login("12345678"));
    auto wait = StartWait(s_dev);
    EXPECT_EQ(1, Ctrl(TSE_ENGINE_RESET));  // settings reread, container reopened
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));
    EXPECT_EQ(1, s_dev->WaiterCount());
    EXPECT_EQ(0, s_dev->CallCount("SKF_CancelWaitForDevEvent"));
    s_dev->AddDevice("KEY-2");
    SWait w = EndOf(wait, s_dev);
    EXPECT_EQ(1, w.result);
    EXPECT_EQ(1u, w.type);
}

TEST_F(SkfEventTest, ResetToAnotherLibraryCancelsTheWait)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    InstallLibrary(QG_SOFTSKF_PATH, "libsoftskf_b.so");
    AddContainer("KEY-1", "APP", "CONT");
    StartEngine();
    auto wait = StartWait(s_dev);
    SetSkfSettings("libsoftskf_b.so");
    EXPECT_EQ(-303, Ctrl(TSE_ENGINE_RESET));  // the other library sees no device
    SWait w = EndOf(wait, s_dev);
    EXPECT_EQ(0, w.result);
    EXPECT_EQ(1, s_dev->CallCount("SKF_CancelWaitForDevEvent"));
    // A reset to a library that cannot be loaded leaves none loaded.
    SetSkfSettings("missing.so");
    EXPECT_EQ(-316, Ctrl(TSE_ENGINE_RESET));
    EXPECT_EQ(-316, Ctrl(TSE_KEY_IS_EXIST));
    SetSkfSettings("libsoftskf.so");
    EXPECT_EQ(1, Ctrl(TSE_ENGINE_RESET));
    EXPECT_EQ(1, Ctrl(TSE_KEY_IS_EXIST));
}

TEST_F(SkfEventTest, ResetNeverUnloadsALibraryAThreadIsInside)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const std::string path = std::string(kLibDir) + "libsoftskf_c.so";
    InstallLibrary(QG_SOFTSKF_PATH, "libsoftskf_c.so");
    SetSkfSettings("libsoftskf_c.so");
    StartEngine();
    auto first = std::make_unique<CSoftDevice>(path);
    ASSERT_NE(nullptr, first->m_handle);
    first->Reset();
    // The cancel fails, so the waiting thread stays inside this library.
    first->InjectError("SKF_CancelWaitForDevEvent", SAR_FAIL, 1);
    auto wait = StartWait(first.get());
    first.reset();  // only the engine holds the library now

    SetSkfSettings("libsoftskf.so");
    AddContainer("KEY-1", "APP", "CONT");
    EXPECT_EQ(1, Ctrl(TSE_ENGINE_RESET));
    void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(nullptr, still);  // mapped while the waiter is inside
    if (still) dlclose(still);

    CSoftDevice again(path);
    ASSERT_EQ(1, again.WaiterCount());
    again.AddDevice("KEY-9");
    SWait w = EndOf(wait, &again);
    EXPECT_EQ(1, w.result);
    EXPECT_EQ(1u, w.type);
    EXPECT_EQ(1, Ctrl(TSE_KEY_IS_EXIST));  // the new library serves
}

}  // namespace
}  // namespace skftest
