// What the IPSec benchmarks set up in the service's code: the software
// device and the device engine that SM4 goes through, and SAs under the
// keys of EvpEsp.h. The program defines the paths of qg_bench_with_soft_skf.
#ifndef BENCH_IPSEC_IPSECBENCHKIT_H
#define BENCH_IPSEC_IPSECBENCHKIT_H

#include "BaseConfigStorage.h"
#include "EngineManagement.h"
#include "EvpEsp.h"
#include "IkeMgr.h"
#include "Runtime/SmCryptoProvider.h"
#include "SoftSkfDevice.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace espbench {

const uint32_t kSpi = 0x55;

inline bool InstallDeviceAndEngine()
{
    void* dev = qgbench::InstallSoftSkfDevice();
    auto addDevice = dev ? reinterpret_cast<int (*)(const char*)>(dlsym(dev, "SoftSkf_AddDevice")) : nullptr;
    if (addDevice == nullptr) return false;
    addDevice("BENCH");
    auto info = std::make_shared<_st_qg_engne_info>();
    memset(info.get(), 0, sizeof(*info));
    snprintf(info->szEngineShowName, sizeof(info->szEngineShowName), "SM2");
    snprintf(info->szEngineID, sizeof(info->szEngineID), "Tvn234SKFEngine");
    snprintf(info->szEngineFile, sizeof(info->szEngineFile), "%s", QG_SKF_ENGINE_PATH);
    snprintf(info->szAsym, sizeof(info->szAsym), "1.2.156.10197.1.301");
    snprintf(info->szDegest, sizeof(info->szDegest), "SM3");
    CEngineManagement::Instance()->SetEngineInfo(info);
    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bEnableSM4SoftEncrpty = true;
    return SmCryptoProvider::inst()->LoadEngine() == 0;
}

// An SM4-CBC, HMAC-SM3 SA of SPI kSpi under the keys of EvpEsp.h.
inline IPSecEspSaPtr BenchSa(int direction)
{
    auto sa = std::make_shared<EQG_SA>();
    sa->spi = kSpi;
    sa->direction = static_cast<uint8_t>(direction);
    sa->enc_alg = 127;
    sa->int_alg = 20;
    memcpy(sa->p_enc_key, kEncKey, sizeof(kEncKey));
    sa->enc_key_len = sizeof(kEncKey);
    memcpy(sa->p_int_key, kIntKey, sizeof(kIntKey));
    sa->int_key_len = sizeof(kIntKey);
    return sa;
}

}  // namespace espbench

#endif
