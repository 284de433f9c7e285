qg_add_gtest(qgsvc_softkey_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoftKeyTest.cpp
    LIBS qgsvc_base qg_testing)
if(TARGET qgsvc_softkey_test)
    target_compile_options(qgsvc_softkey_test PRIVATE -Wno-deprecated-declarations)
endif()
