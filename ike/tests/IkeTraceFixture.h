// Tracing settings put back to a known state around each case, and a file
// destination to read what was written.
#ifndef IKE_TESTS_IKE_TRACE_FIXTURE_H
#define IKE_TESTS_IKE_TRACE_FIXTURE_H

#include "trace/ike_debug.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class IkeTraceFixture : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ike_trace_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
        ResetSettings();
    }

    void TearDown() override
    {
        ike_debug_unregister(DEST_CON);
        ike_debug_unregister(DEST_FILE);
        ike_debug_unregister(DEST_NET);
        ResetSettings();
        ike_debug_set_debug_level(LEVEL_INFO);
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }

    static void ResetSettings()
    {
        ike_debug_enable_debug(VKR_TRUE);
        ike_debug_enable_module(MODULE_ALL, VKR_TRUE);
        ike_debug_enable_module(MODULE_DBG, VKR_TRUE);
        ike_debug_set_debug_level(LEVEL_DEBUG);
        ike_debug_set_trace_level(LEVEL_NONE);
        ike_debug_enable_dump(VKR_TRUE);
        ike_debug_set_debug_align(80);
        ike_debug_set_file_size_limit(512);
        // the switches above trace themselves; cases that read the output
        // want only their own lines
        ike_debug_enable_module(MODULE_DBG, VKR_FALSE);
    }

    // Registers a file destination at the path and returns the path.
    std::string UseFile(const std::string& name = "trace.log")
    {
        std::string path = m_dir + "/" + name;
        ike_debug_dest_param_t* param = ike_debug_dest_param_new(DEST_FILE, path.c_str());
        EXPECT_EQ(0, ike_debug_register(DEST_FILE, param));
        return path;
    }

    // A bound local datagram socket that receives what a network destination sends.
    static int BindDatagramSocket(const std::string& path)
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    }

    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_dir;
};

#endif
