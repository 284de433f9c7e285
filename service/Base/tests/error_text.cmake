# Error codes and their texts.
qg_add_gtest(qgsvc_error_text_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ErrorTextTest.cpp
    LIBS qgsvc_base qg_testing)
