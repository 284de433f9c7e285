// The remote networks of the IPSec records (mapRemoteNet): IKE's worker
// threads add, mark and remove them as policies come and go while the
// session, the negotiation and the ike.cfg writer read them. Every access
// takes this one lock; readers work on a copy.
#ifndef IPSECMODULE_IPSECREMOTENETS_H
#define IPSECMODULE_IPSECREMOTENETS_H

#include <map>
#include <mutex>
#include <string>

#include "IPSecConfInfo.h"

namespace ipsecnets {

typedef std::map<std::string, _st_IPSecRmoteNet> NetMap;

std::mutex& Lock();
// A copy of the record's remote networks, taken under the lock.
NetMap Copy(const IPSecConfInfo& conf);

}  // namespace ipsecnets

#endif
