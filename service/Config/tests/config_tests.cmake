# Tests of the configuration store and of the password and file ciphers.
qg_add_gtest(cipher_test SOURCES CipherTest.cpp LIBS qgsvc_config)
qg_add_gtest(config_file_test SOURCES ConfigFileTest.cpp LIBS qgsvc_config qg_testing NAMESPACE mount)
qg_add_gtest(config_digest_test SOURCES ConfigDigestTest.cpp LIBS qgsvc_config qg_testing NAMESPACE mount)
qg_add_gtest(config_settings_test SOURCES SettingsTest.cpp LIBS qgsvc_config qg_testing NAMESPACE mount)
qg_add_gtest(config_xml_test SOURCES XmlConfigTest.cpp LIBS qgsvc_config qg_testing NAMESPACE mount)
# The SPI rules read the NetInfo store's rule objects, which live in the program.
qg_add_gtest(config_netcatch_test SOURCES NetCatchTest.cpp LIBS qgsvc_program qg_testing NAMESPACE mount)
qg_add_gtest(config_threads_test SOURCES ConfigThreadsTest.cpp LIBS qgsvc_config qg_testing NAMESPACE mount
             LABELS threads)
