/*
 * Loads the IKE settings from ipsec.conf.xml into one process-wide record. LoadConf parses the
 * file, looks up the IPSecConf node and passes it to UpdateDataAll, which reads an ike-config
 * element into a local copy and then replaces mIkeConf. Values are taken out as numbers and
 * character arrays, so the record does not depend on the XML tree once that is freed.
 */
#include "ConfIPSecProvider.h"

#include <TvnLog.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstring>

#include "ConfigText.h"
#include "XmlHandlerFactory.h"

ConfIPSecProvider ConfIPSecProvider::_inst;

ConfIPSecProvider::ConfIPSecProvider()
{
    // Works because _tag_ike_config holds only arrays and integers. Fields that UpdateDataAll does
    // not read, such as the phase 1 group and natt_force, keep their zero from here.
    memset(&mIkeConf, 0, sizeof(mIkeConf));
}

int ConfIPSecProvider::LoadConf()
{
    char path[260];
    snprintf(path, sizeof(path), "%sipsec.conf.xml", GetCfgDirPath());
    TvnWriteLog(V4LOG_INFO, "IPSec conf path:%s", path);
    // NONET keeps the parser from fetching anything over the network; NOBLANKS drops
    // whitespace-only text nodes between elements.
    xmlDocPtr doc = xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (doc == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "xmlParseFile(szPath)==NULL:%s", path);
        return -1;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // A parsed document can still lack a root element, and it has to be freed on this path too.
    if (root == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "NULL == root, path:%s", path);
        xmlFreeDoc(doc);
        return -2;
    }
    int ret = UpdateDataAll(CXmlHandlerFactory::Instance()->GetXmlNode(root, "IPSecConf"));
    TvnWriteLog(V4LOG_DEBUG, "IPSec load conf end===");
    // Must follow UpdateDataAll, whose node pointers lie inside this document.
    xmlFreeDoc(doc);
    return ret;
}

int ConfIPSecProvider::UpdateDataAll(_xmlNode* ipsecConf)
{
    CXmlHandlerFactory* x = CXmlHandlerFactory::Instance();
    xmlNodePtr list = x->GetChildNodebyName(ipsecConf, "ike-config-list");
    if (list == nullptr) {
        TvnWriteLog(V4LOG_FATAL, "IPSec ERROR: no node[ike-config-list] in ipsec.conf.xml!!!");
        return -1;
    }
    xmlNodePtr ike = x->GetChildNodebyName(list, "ike-config");
    // A list without an ike-config is accepted: the result is 0 and the earlier settings stay.
    if (ike == nullptr) return 0;
    // Starting from the current record keeps the fields not read below. p1 and p2 refer into this
    // copy, so mIkeConf changes only at the final assignment.
    _tag_ike_config c = mIkeConf;
    _tag_ike_config_phase1& p1 = c.cfg_ph1;
    _tag_ike_config_phase2& p2 = c.cfg_ph2;
    c.nIkeType = x->GetNodePropInt(ike, 1, "ikeType");
    c.iAlwaysReauth = x->GetNodePropInt(ike, 0, "AlwaysReauth");
    c.iVerifyCertFlag = x->GetNodePropInt(ike, 0, "verifyCertFlag");
    c.iNetBufLogFlag = x->GetNodePropInt(ike, 0, "netBufLogFlag");
    c.iTestFlag = x->GetNodePropInt(ike, 0, "testFlag");
    x->GetNodePropStr(ike, p1.auth, "certdb", "auth-type", "Auth");
    x->GetNodePropStr(ike, p1.password, "", "auth-share-pwd", "Auth");
    x->GetNodePropStr(ike, p1.cert_name, "", "auth-cert-name", "Auth");
    p1.natt_enable = (uint8_t)x->GetNodePropInt(ike, 0, "natt-enable", "isakmp-config");
    // Stored in eight bits, so only 0 to 255 survive unchanged.
    p1.nat_keepalive = (uint8_t)x->GetNodePropInt(ike, 30, "nat-keepalive", "isakmp-config");
    // The cast widens to 64 bits before the multiplication: 40000000 * 60 = 2400000000 would not
    // fit a 32-bit int. A configured 480 becomes 28800.
    p1.lifetime = (uint64_t)(int64_t)x->GetNodePropInt(ike, 0, "ike-lifetime", "isakmp-config") * 60;
    x->GetNodePropStr(ike, p1.enc_alg, "sm4", "ike-enc-alg", "isakmp-config");
    x->GetNodePropStr(ike, p1.auth_alg, "sm3", "ike-auth-alg", "isakmp-config");
    p2.lifebytes = (uint64_t)(int64_t)x->GetNodePropInt(ike, 0, "child-lifebytes", "child-config");
    p2.lifetime = (uint64_t)(int64_t)x->GetNodePropInt(ike, 0, "child-lifetime", "child-config") * 60;
    x->GetNodePropStr(ike, p2.enc_alg, "sm4", "ike-enc-alg", "child-config");
    x->GetNodePropStr(ike, p2.auth_alg, "sm3", "ike-auth-alg", "child-config");
    x->GetNodePropStr(ike, p2.encap_mode, "tunnel", "encap-mode", "child-config");
    x->GetNodePropStr(ike, p2.policy_active, "ipsec", "policy-active", "child-config");
    x->GetNodePropStr(ike, p2.ipsec_reqlevel, "unique", "ipsec-reqlevel", "child-config");
    x->GetNodePropStr(ike, p2.encap_proto, "esp", "encap-proto", "child-config");
    // Fixed here, not read from the XML.
    p2.group = 2;
    p1.dpd_enable = (uint8_t)x->GetNodePropInt(ike, 0, "dpd-enable", "DPD");
    p1.dpd_interval = (uint16_t)x->GetNodePropInt(ike, 0, "dpd-interval", "DPD");
    p1.dpd_retry = (uint16_t)x->GetNodePropInt(ike, 0, "dpd-retry", "DPD");
    p1.dpd_timeout = (uint16_t)x->GetNodePropInt(ike, 0, "dpd-timeout", "DPD");
    c.mtu = (unsigned int)x->GetNodePropInt(ike, 0, "mtu", "Sckopt");
    mIkeConf = c;
    return 0;
}

int ConfIPSecProvider::UpdateDataState(_xmlNode* ipsecConf)
{
    CXmlHandlerFactory* x = CXmlHandlerFactory::Instance();
    xmlNodePtr list = x->GetChildNodebyName(ipsecConf, "ike-config-list");
    if (list == nullptr) return 0;
    for (xmlNodePtr child = list->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) x->GetNodePropInt(child, 0, "index");
    }
    return 0;
}
