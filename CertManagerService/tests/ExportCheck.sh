#!/bin/sh
# The library exports its four C functions and nothing else.
set -e
got=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TtWwDdBbVvRriu]$/ {print $3}' | sort | tr '\n' ' ')
want="TvnCertManagerServiceSdkCancel TvnCertManagerServiceSdkFree TvnCertManagerServiceSdkInit TvnCertManagerServiceSdkRequest "
if [ "$got" != "$want" ]; then
    echo "exports: $got"
    echo "wanted:  $want"
    exit 1
fi
echo "exports: $got"
