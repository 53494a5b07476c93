# kelvora_add_plugin(<target> SOURCES <files...> [LIBS <libs...>])
# Declares one plug-in: a shared library over the core library.
function(kelvora_add_plugin target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC kelvora ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME ${target})
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# kelvora_add_test(<target> SOURCES <files...> [LIBS <libs...>])
# One GoogleTest program; every test program defines the document factory
# through the shared test-support objects, so it exports its symbols.
function(kelvora_add_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE kelvora-test-support ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
