// A whole tunnel for the benchmark: main mode and then quick mode between two
// phase-1 connections of this library over UDP between 127.0.0.1 and
// 127.0.0.2, the host's SA and policy calls going to the recording table.
// The caller runs it inside a private network namespace (ports 500, 4500).
#ifndef BENCH_IKE_TUNNEL_RIG_H
#define BENCH_IKE_TUNNEL_RIG_H

#include "app_ike/crypto/cert/credentials.h"

#include <memory>

class IkeHostScope;

class CIkeTunnelRig {
public:
    CIkeTunnelRig();
    ~CIkeTunnelRig();
    // Brings up the subsystems a tunnel needs; 0 or -1.
    int Open();
    // One tunnel for the product version with `initiator` and `responder` as
    // the two sides' credentials: the initiator's thread CPU seconds, or -1
    // when a message is missing or the initiator's child is not running.
    double InitiatorCpu(int product, const crt_cfg_t& initiator, const crt_cfg_t& responder);

private:
    std::unique_ptr<IkeHostScope> m_host;
    bool m_open = false;
};

#endif
