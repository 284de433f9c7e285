// A program linked as the service is exports the JSON functions to the
// libraries it loads: a library without a JSON library of its own parses
// and prints through them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace {

using RoundTrip = int (*)(const char*, char*, size_t);

TEST(HostExports, LoadedLibraryParsesAndPrintsThroughTheHost)
{
    const char* path = getenv("QGJSON_GUEST_PLUGIN");
    ASSERT_NE(path, nullptr);
    // RTLD_NOW: an unresolved cJSON_ function fails the load itself.
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto fn = reinterpret_cast<RoundTrip>(dlsym(lib, "GuestRoundTrip"));
    ASSERT_NE(fn, nullptr) << dlerror();

    char out[256];
    ASSERT_EQ(0, fn(R"({ "a" : [1, 2.5, "x"] })", out, sizeof(out)));
    EXPECT_EQ(std::string(R"({"a":[1,2.5,"x"],"guest":true})"), out);
    EXPECT_EQ(-1, fn("{\"a\":", out, sizeof(out)));
    EXPECT_EQ(-2, fn("{}", out, 4));
    dlclose(lib);
}

}  // namespace
