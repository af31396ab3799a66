# Throw-away PKI for tests: a CA, a wrong CA and leaf certificates made at test time.
if(NOT TARGET vela_test_pki)
  add_library(vela_test_pki STATIC ${CMAKE_SOURCE_DIR}/testing/test_pki/test_pki.cc)
  target_include_directories(vela_test_pki PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_test_pki PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_test_pki PUBLIC OpenSSL::Crypto)
endif()
