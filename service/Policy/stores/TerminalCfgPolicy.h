// The terminal configuration of a gateway: the dispatcher hands each child
// of a "TerminalCfg" element to the store that owns it, keeps its own
// keepalive and re-login figures, caches each gateway's element in
// terminalcfg.xml (enciphered) and keeps the body's hash. One shared
// instance (the hash the configuration store saves, the re-login count the
// re-login thread reads) and a private one per gateway's downloader.
#ifndef POLICY_TERMINALCFGPOLICY_H
#define POLICY_TERMINALCFGPOLICY_H

#include <libxml/tree.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "PolicyCacheTree.h"

class IAuthServer;

class CTerminalCfgPolicy {
public:
    static const int kHashLen = 31;
    static const int kDefaultHeartBeat = 30;
    static const int kMinReconnectTimes = 50;

    static CTerminalCfgPolicy* Instance();
    CTerminalCfgPolicy() = default;

    // Applies a body of server: 0; -1 no body; -2 not well-formed; -3 no
    // root element; -4 a "TerminalCfg" without children (those before it
    // stay applied). nSave writes the cache file and marks changed
    // settings for saving.
    int Update(IAuthServer* server, const unsigned char* xmlTerminalCfg, int nXMLLen, unsigned char nSave);
    // Takes the copy over into the cached tree; 0.
    int UpdateTerminalCfgNode(IAuthServer* ps, xmlNodePtr terminalcfg_node);
    int SaveTerminalCfg();
    // Reads the cache file back: its tree becomes the cached tree, and each
    // element of a gateway this process knows is applied again, without
    // marking settings for saving or writing the file. 0; -1 no cipher
    // object; -2 not opened or empty; -3 not read; -4 no cached tree in it.
    int LoadTerminalCfg();
    // Whether the cached tree holds an element of server.
    bool HoldsTerminalCfg(IAuthServer* server);
    // Applies the held element of server again (the gateway reported it
    // unchanged, and the logout withdrew what it filed): 0; -1 none held.
    int ReapplyHeld(IAuthServer* server);
    int InitRootNode();
    // Copies the 31 hash bytes to out.
    void GetHash(unsigned char* out);
    // The hash as text (up to its first zero byte).
    std::string GetHashText();
    // Copies 31 bytes; nSave rewrites policyhash.xml.
    void SetHash(const unsigned char* Hash, unsigned char nSave);
    // The keepalive interval of the last "HeartBeatCfg" taken in, whichever
    // gateway sent it.
    int GetHeartBeatTime() const { return m_nHeartBeatTime; }
    // The interval that server's own documents set; the default when none did.
    int GetHeartBeatTime(IAuthServer* server);
    static std::string CachePath();

    // Read by the re-login thread on the shared instance.
    std::atomic<int> m_ReconnectTimes{kMinReconnectTimes};

    CTerminalCfgPolicy(const CTerminalCfgPolicy&) = delete;
    CTerminalCfgPolicy& operator=(const CTerminalCfgPolicy&) = delete;

private:
    void Apply(IAuthServer* server, xmlNodePtr child, unsigned char nSave);
    // Applies each child element of a TerminalCfg element; whether one set
    // the keepalive interval.
    bool ApplyAll(IAuthServer* server, xmlNodePtr cfg, unsigned char nSave);
    void ForgetHeartBeat(IAuthServer* server);

    std::mutex m_hashLock;
    unsigned char m_TerminalCfgHash[kHashLen] = {0};
    std::atomic<int> m_nHeartBeatTime{kDefaultHeartBeat};
    std::mutex m_heartBeatLock;
    std::map<std::string, int> m_heartBeats;  // by gateway id
    std::mutex m_treeLock;
    CPolicyCacheTree m_xmlTerminalCfgNode{"TerminalCfg"};
};

#endif
