// Identity-authentication library initialisation (stand-in).
#ifndef SEAMS_TVNUASSDK_H
#define SEAMS_TVNUASSDK_H

extern "C" int TvnUasSdkInit();

#endif
