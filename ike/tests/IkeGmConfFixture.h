// A GMv1 peer "gw" loaded from a configuration file of the test's own, its
// two child configurations "esp" and "both", and a phase-1 connection of the
// peer, for the tests that match and parse proposals against them.
#ifndef IKE_TESTS_IKE_GM_CONF_FIXTURE_H
#define IKE_TESTS_IKE_GM_CONF_FIXTURE_H

#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/child_conn.h"
#include "app_ike/conn/ike_conn.h"

#include "IkeCryptoFixture.h"
#include "IkeHostRecorder.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

class IkeGmConfFixture : public IkeCryptoFixture {
protected:
    // Writes `conf` to a new folder, loads it and makes m_ph1 with `id`.
    void SetUpConf(const char* conf, ike_conn_id_t id)
    {
        IkeCryptoFixture::SetUp();
        ASSERT_TRUE(m_host.ok());
        char tmpl[] = "/tmp/ike_gm_conf_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
        std::ofstream(m_dir + "/ike.cfg") << conf;
        ASSERT_EQ(0, ike_config_init((m_dir + "/ike.cfg").c_str()));
        ASSERT_EQ(0, ike_config_get_cfg_by_child_name("esp", &m_peer, &m_esp));
        peer_cfg_t* peer = nullptr;
        ASSERT_EQ(0, ike_config_get_cfg_by_child_name("both", &peer, &m_both));
        peer_cfg_delete(peer);
        m_ph1 = ike_conn_new(&id, IKEGM);
        ASSERT_NE(nullptr, m_ph1);
        peer_cfg_get_ref(m_peer);
        m_ph1->p_peer_cfg = m_peer;
        m_ph1->product_ver = PRODUCT_IKEGM_V1;
    }

    void TearDown() override
    {
        ike_conn_delete(m_ph1, VKR_FALSE);
        child_cfg_delete(m_esp);
        child_cfg_delete(m_both);
        peer_cfg_delete(m_peer);
        ike_config_final();
        EXPECT_EQ(0, system(("rm -rf '" + m_dir + "'").c_str()));
        IkeCryptoFixture::TearDown();
    }

    IkeHostScope m_host;
    std::string m_dir;
    peer_cfg_t* m_peer = nullptr;
    child_cfg_t* m_esp = nullptr;
    child_cfg_t* m_both = nullptr;
    ike_conn_t* m_ph1 = nullptr;
};

#endif
