# Packet buffers and message blocks.
qg_add_gtest(qgsvc_buffer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/BufferTest.cpp
    LIBS qgsvc_base qg_testing
    LABELS threads)
