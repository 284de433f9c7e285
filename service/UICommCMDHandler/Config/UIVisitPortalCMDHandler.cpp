/*
 * Takes the command without reading its body or sending any answer.
 */
#include "UIVisitPortalCMDHandler.h"

int CUIVisitPortalCMDHandler::DealUIRequest(const unsigned char*, int) { return 0; }
