#!/bin/sh
# Run by the service at start-up when "AutoRun" is on in its configuration,
# with 1 (on) as its argument. Empty by default: put start-up actions here.
exit 0
