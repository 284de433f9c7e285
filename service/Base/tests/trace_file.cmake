# Traces, the service's OpenSSL error strings and the whole-file helpers.
qg_add_gtest(qgsvc_trace_file_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TraceFileTest.cpp
    LIBS qgsvc_base qg_testing)
