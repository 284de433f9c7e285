// Choosing the child configuration for a peer's quick-mode proposal.
#include "app_ike/config/peer_cfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses the text by way of a throwaway child configuration and returns its first local selector.
// The clone is needed because the holder is deleted before returning. The text must yield at least
// one selector, and the caller frees the result with ts_delete.
traffic_selector_t* SelectTs(const char* text)
{
    child_cfg_t* holder = child_cfg_new();
    child_cfg_set_localtss(text, holder);
    traffic_selector_t* ts = ts_clone(static_cast<traffic_selector_t*>(vkr_list_begin(holder->p_local_tss)->p_data));
    child_cfg_delete(holder);
    return ts;
}

std::string SelectText(const traffic_selector_t* ts)
{
    char buf[64] = "";
    ts_string(ts, buf, sizeof(buf));
    return buf;
}

struct SelectChild {
    const char* name;
    const char* local;
    const char* remote;
    bool server_mode_config;
};

// Children are added in the listed order, which the cases rely on: "wide" precedes "exact", so
// taking the first overlap would fail. The tests free only the peer, never these children one by
// one.
peer_cfg_t* SelectPeer(const std::vector<SelectChild>& children)
{
    peer_cfg_t* peer = peer_cfg_new_by_ike_cfg(ike_cfg_new());
    for (const SelectChild& c : children) {
        child_cfg_t* child = child_cfg_new();
        child_cfg_set_name(c.name, child);
        child_cfg_set_localtss(c.local, child);
        child_cfg_set_remotetss(c.remote, child);
        child->server_mode_config = c.server_mode_config ? VKR_TRUE : VKR_FALSE;
        EXPECT_NE(nullptr, peer_cfg_add_one_child_cfg(peer, child)) << c.name;
    }
    return peer;
}

TEST(IkeChildSelect, ProposalPicksTheChild)
{
    struct {
        const char* what;
        std::vector<SelectChild> children;
        const char* local;
        const char* remote;
        const char* chosen; // nullptr: none
        const char* out_local;
    } cases[] = {
        {"a strictly equal child beats an earlier broad one",
         {{"wide", "10.0.0.0/8", "192.168.0.0/24", false}, {"exact", "10.1.0.0/16", "192.168.0.0/24", false}},
         "10.1.0.0/16", "192.168.0.0/24", "exact", "10.1.0.0/16[any]"},
        {"narrower proposal: the narrower configuration wins",
         {{"wide", "10.0.0.0/8", "192.168.0.0/24", false}, {"mid", "10.1.0.0/16", "192.168.0.0/24", false}},
         "10.1.2.0/24", "192.168.0.0/24", "mid", "10.1.2.0/24[any]"},
        {"wider proposal: the wider configuration wins and narrows it",
         {{"small", "10.2.0.0/24", "192.168.0.0/24", false}, {"mid", "10.1.0.0/16", "192.168.0.0/24", false}},
         "10.0.0.0/8", "192.168.0.0/24", "mid", "10.1.0.0/16[any]"},
        {"a dynamic local selector takes the local host",
         {{"dyn", "0.0.0.0/32", "192.168.0.0/24", false}}, "192.0.2.1/32", "192.168.0.0/24", "dyn",
         "192.0.2.1/32[any]"},
        {"no overlap on the remote side",
         {{"other", "10.0.0.0/8", "172.16.0.0/12", false}}, "10.1.0.0/16", "192.168.0.0/24", nullptr,
         "10.1.0.0/16[any]"},
    };
    host_t* local_host = host_new_from_string_and_port("192.0.2.1", 500);
    host_t* remote_host = host_new_from_string_and_port("198.51.100.1", 500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_cfg_t* peer = SelectPeer(c.children);
        traffic_selector_t* local = SelectTs(c.local);
        traffic_selector_t* remote = SelectTs(c.remote);
        // Kept only to compare addresses after the call, which may put another selector in local;
        // it is never dereferenced.
        const traffic_selector_t* received = local;
        child_cfg_t* got = select_child_cfg(peer, &local, &remote, local_host, remote_host);
        if (c.chosen == nullptr) {
            EXPECT_EQ(nullptr, got);
        } else {
            ASSERT_NE(nullptr, got);
            EXPECT_STREQ(c.chosen, got->name);
            EXPECT_EQ(2u, child_cfg_get_cur(got)) << "the result carries a reference";
        }
        EXPECT_EQ(c.out_local, SelectText(local));
        EXPECT_EQ(c.chosen == nullptr || std::string(c.chosen) == "exact", local == received)
            << "a strict match, or none, leaves the received proposal itself";
        // Drops the reference that came with the result, leaving the peer's own. In the no-overlap
        // case got is null here.
        child_cfg_delete(got);
        ts_delete(local);
        ts_delete(remote);
        peer_cfg_delete(peer);
    }
    host_delete(local_host);
    host_delete(remote_host);
}

TEST(IkeChildSelect, ModeConfigChildByItsLocalSelector)
{
    // Both children share the local selector and "plain" comes first, so only the mode-config flag
    // can make "pool" the answer.
    peer_cfg_t* peer = SelectPeer({{"plain", "10.9.0.0/16", "10.8.0.0/16", false},
                                   {"pool", "10.9.0.0/16", "10.7.0.0/16", true}});
    traffic_selector_t* ts = SelectTs("10.9.0.0/16");
    // Lies inside the pool's /16 but is not equal to it; the null expected below shows that
    // overlap alone does not select a mode-config child.
    traffic_selector_t* other = SelectTs("10.9.0.0/24");
    child_cfg_t* got = select_mode_config_child_cfg(peer, ts);
    ASSERT_NE(nullptr, got);
    EXPECT_STREQ("pool", got->name);
    child_cfg_delete(got);
    EXPECT_EQ(nullptr, select_mode_config_child_cfg(peer, other));
    ts_delete(ts);
    ts_delete(other);
    peer_cfg_delete(peer);
}

} // namespace
