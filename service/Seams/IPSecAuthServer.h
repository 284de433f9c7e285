// The IPSec gateway session (stand-in until it is built).
#ifndef SEAMS_IPSECAUTHSERVER_H
#define SEAMS_IPSECAUTHSERVER_H

#include "SessionStandIns.h"

#endif
