// The tunnel manager lives with the other stand-ins until tunnels are built.
#include "../Seams/TunnelMgr.h"
