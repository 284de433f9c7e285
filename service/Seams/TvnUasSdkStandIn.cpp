#include "TvnUasSdk.h"

// Nothing to initialise until the identity library is linked.
int TvnUasSdkInit() { return 0; }
