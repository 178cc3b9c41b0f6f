# Tests of tervin serve with real peers: a Mosquitto broker the test starts
# on a free loopback port, and the web view in headless Chromium driven by
# playwright-core (from npm, in the build tree).
file(GLOB serve_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/serve/*.cpp)
add_executable(test_serve ${serve_tests})
target_include_directories(test_serve PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(test_serve PRIVATE tervin_serve GTest::gtest GTest::gtest_main)
target_compile_options(test_serve PRIVATE ${TERVIN_WARNINGS})
target_compile_definitions(test_serve PRIVATE
  TERVIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TERVIN_CLI="$<TARGET_FILE:tervin_cli>")
add_dependencies(test_serve tervin_cli)
gtest_discover_tests(test_serve DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

find_program(TERVIN_NODE node)
if(TERVIN_NODE AND EXISTS ${TERVIN_NODE_DIR}/node_modules/playwright-core)
  add_test(NAME web_view COMMAND ${TERVIN_NODE} ${CMAKE_SOURCE_DIR}/web/test/view.mjs
           $<TARGET_FILE:tervin_cli> ${CMAKE_SOURCE_DIR}/examples/plant
           ${TERVIN_NODE_DIR}/node_modules ${CMAKE_BINARY_DIR}/screenshots)
  set_tests_properties(web_view PROPERTIES TIMEOUT 180)
endif()
