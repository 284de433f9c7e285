// Reference counts and trace destinations used from many threads at once.
#include "base/atomics.h"
#include "trace/ike_debug.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(IkeThreads, ReferenceCountsUnderTheOneMutex)
{
    ASSERT_EQ(0, atomics_init());
    vkr_u32_t count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&count] {
            for (int i = 0; i < 2000; i++) {
                reference_get(&count);
                reference_get(&count);
                reference_put(&count);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(8000u, reference_cur(&count));
    atomics_final();
}

TEST(IkeThreads, LinesOfDifferentThreadsDoNotMix)
{
    char tmpl[] = "/tmp/ike_thread_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/t.log";
    ASSERT_EQ(0, ike_debug_register(DEST_FILE, ike_debug_dest_param_new(DEST_FILE, path.c_str())));
    ike_debug_set_debug_align(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < 200; i++) {
                ike_debug(MODULE_CFG, LEVEL_ERROR, "f.c", 1, "fn", "%s", body.c_str());
            }
        });
    }
    // settings change while the others trace
    for (int i = 0; i < 100; i++) {
        ike_debug_set_debug_align(i % 2 == 0 ? 0 : 1);
    }
    for (auto& th : threads) {
        th.join();
    }
    ike_debug_unregister(DEST_FILE);
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        lines++;
        size_t at = line.find("[CFG] ");
        ASSERT_NE(std::string::npos, at) << line;
        char c = line[at + 6];
        EXPECT_EQ(std::string(200, c), line.substr(at + 6, 200)) << line;
    }
    EXPECT_EQ(800, lines);
    ike_debug_set_debug_align(80);
    std::string cmd = std::string("rm -rf ") + tmpl;
    EXPECT_EQ(0, system(cmd.c_str()));
}

}  // namespace
