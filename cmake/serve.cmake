# tervin serve: the HTTP server (cpp-httplib), the MQTT link (libmosquitto),
# Sparkplug B payloads (protobuf) and the web view with uPlot from npm, all
# built into the tervin command. AUTO builds it when every one of them is
# there (`make test` installs them); ON requires them; OFF leaves serve out,
# and `tervin serve` then says what it needs.
set(TERVIN_SERVE AUTO CACHE STRING "Build tervin serve: ON, OFF or AUTO")
set_property(CACHE TERVIN_SERVE PROPERTY STRINGS ON OFF AUTO)
set(TERVIN_SERVE_BUILT OFF CACHE INTERNAL "tervin serve is built")
if(NOT TARGET tervin_cli OR TERVIN_SERVE STREQUAL "OFF")
  return()
endif()

set(serve_missing "")
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
  pkg_check_modules(MOSQUITTO QUIET IMPORTED_TARGET libmosquitto)
endif()
if(NOT HTTPLIB_FOUND)
  list(APPEND serve_missing "cpp-httplib (libcpp-httplib-dev)")
endif()
if(NOT MOSQUITTO_FOUND)
  list(APPEND serve_missing "libmosquitto (libmosquitto-dev)")
endif()
find_package(Protobuf QUIET)
if(NOT Protobuf_FOUND OR NOT Protobuf_PROTOC_EXECUTABLE)
  list(APPEND serve_missing "protobuf (protobuf-compiler libprotobuf-dev)")
endif()

# uPlot comes from npm: `npm ci` of web/package-lock.json into the build tree
# (never into the sources), again whenever the lock changes.
set(TERVIN_NODE_DIR ${CMAKE_BINARY_DIR}/web-node CACHE INTERNAL "")
set(uplot ${TERVIN_NODE_DIR}/node_modules/uplot)
find_program(TERVIN_NPM npm)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/package-lock.json)
file(SHA256 ${CMAKE_SOURCE_DIR}/web/package-lock.json lock_hash)
set(lock_stamp ${TERVIN_NODE_DIR}/lock.sha256)
set(installed_hash "")
if(EXISTS ${lock_stamp})
  file(READ ${lock_stamp} installed_hash)
endif()
if(NOT serve_missing AND TERVIN_NPM AND (NOT EXISTS ${uplot}/dist/uPlot.iife.min.js OR
                                          NOT installed_hash STREQUAL lock_hash))
  file(MAKE_DIRECTORY ${TERVIN_NODE_DIR})
  file(COPY ${CMAKE_SOURCE_DIR}/web/package.json ${CMAKE_SOURCE_DIR}/web/package-lock.json
       DESTINATION ${TERVIN_NODE_DIR})
  message(STATUS "serve: npm ci in ${TERVIN_NODE_DIR}")
  execute_process(COMMAND ${TERVIN_NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${TERVIN_NODE_DIR} RESULT_VARIABLE npm_result)
  if(npm_result EQUAL 0)
    file(WRITE ${lock_stamp} ${lock_hash})
  else()
    message(STATUS "serve: npm ci failed (${npm_result})")
  endif()
endif()
if(NOT serve_missing AND NOT EXISTS ${uplot}/dist/uPlot.iife.min.js)
  list(APPEND serve_missing "uPlot from npm (npm ci in web/; Debian: nodejs npm)")
endif()

if(serve_missing)
  if(TERVIN_SERVE STREQUAL "ON")
    message(FATAL_ERROR "tervin serve needs: ${serve_missing}")
  endif()
  string(REPLACE ";" ", " serve_missing_text "${serve_missing}")
  message(STATUS "tervin serve is left out: it needs ${serve_missing_text}")
  target_compile_definitions(tervin_cli PRIVATE TERVIN_SERVE_MISSING="${serve_missing_text}")
  return()
endif()
set(TERVIN_SERVE_BUILT ON CACHE INTERNAL "tervin serve is built")

# The web view: our files and uPlot's, with its licence, as byte arrays.
set(web ${CMAKE_SOURCE_DIR}/web)
set(TERVIN_WEB_ASSETS
  "/index.html|text/html|${web}/index.html"
  "/app.js|text/javascript|${web}/app.js"
  "/style.css|text/css|${web}/style.css"
  "/uplot.js|text/javascript|${uplot}/dist/uPlot.iife.min.js"
  "/uplot.css|text/css|${uplot}/dist/uPlot.min.css"
  "/licenses/uPlot.txt|text/plain|${uplot}/LICENSE")
set(asset_files "")
foreach(entry IN LISTS TERVIN_WEB_ASSETS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 2 file)
  list(APPEND asset_files ${file})
endforeach()
set(assets_cpp ${CMAKE_BINARY_DIR}/serve/web_assets.cpp)
add_custom_command(OUTPUT ${assets_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/serve
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${assets_cpp} "-DASSETS=${TERVIN_WEB_ASSETS}"
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${asset_files} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake VERBATIM)

# Sparkplug B payload classes from our .proto.
set(proto ${CMAKE_SOURCE_DIR}/tools/serve/sparkplug_b.proto)
set(proto_out ${CMAKE_BINARY_DIR}/serve)
add_custom_command(OUTPUT ${proto_out}/sparkplug_b.pb.cc ${proto_out}/sparkplug_b.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${proto_out}
  COMMAND ${Protobuf_PROTOC_EXECUTABLE} --cpp_out=${proto_out} -I ${CMAKE_SOURCE_DIR}/tools/serve ${proto}
  DEPENDS ${proto} VERBATIM)
add_library(tervin_sparkplug STATIC ${proto_out}/sparkplug_b.pb.cc)
target_include_directories(tervin_sparkplug PUBLIC ${proto_out})
target_link_libraries(tervin_sparkplug PUBLIC protobuf::libprotobuf-lite)

# The parts of serve as a library of their own, on the public API only, so
# that the serve tests can drive them too; the subcommand joins the command.
file(GLOB TERVIN_SERVE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/serve/*.cpp)
list(FILTER TERVIN_SERVE_SOURCES EXCLUDE REGEX ".*/tools/serve/serve\\.cpp$")
add_library(tervin_serve STATIC ${TERVIN_SERVE_SOURCES} ${assets_cpp})
target_include_directories(tervin_serve PUBLIC ${CMAKE_SOURCE_DIR}/tools/serve ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(tervin_serve PUBLIC tervin PkgConfig::HTTPLIB PkgConfig::MOSQUITTO tervin_sparkplug
                                          nlohmann_json::nlohmann_json)
target_compile_options(tervin_serve PRIVATE ${TERVIN_WARNINGS})
# The subcommand is a program of its own, tervin-serve, which `tervin serve`
# runs in its place: the other commands load none of serve's libraries. It
# sits beside tervin in the build tree and in libexec/tervin when installed.
add_executable(tervin_serve_cli ${CMAKE_SOURCE_DIR}/tools/main.cpp ${CMAKE_SOURCE_DIR}/tools/serve/serve.cpp
                                ${CMAKE_SOURCE_DIR}/tools/common.cpp ${CMAKE_SOURCE_DIR}/tools/points.cpp)
set_target_properties(tervin_serve_cli PROPERTIES OUTPUT_NAME tervin-serve)
target_include_directories(tervin_serve_cli PRIVATE ${CMAKE_SOURCE_DIR}/tools ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(tervin_serve_cli PRIVATE tervin_serve tervin CLI11::CLI11 nlohmann_json::nlohmann_json)
target_compile_options(tervin_serve_cli PRIVATE ${TERVIN_WARNINGS})
target_compile_definitions(tervin_serve_cli PRIVATE TERVIN_SERVE_ONLY=1)
set(TERVIN_SERVE_LIBEXEC ${CMAKE_INSTALL_LIBEXECDIR}/tervin)
file(RELATIVE_PATH serve_from_bin /${CMAKE_INSTALL_BINDIR} /${TERVIN_SERVE_LIBEXEC}/tervin-serve)
file(RELATIVE_PATH serve_to_lib /${TERVIN_SERVE_LIBEXEC} /${CMAKE_INSTALL_LIBDIR})
target_compile_definitions(tervin_cli PRIVATE TERVIN_HAVE_SERVE=1 TERVIN_SERVE_FROM_BIN="${serve_from_bin}")
add_dependencies(tervin_cli tervin_serve_cli)
set_target_properties(tervin_serve_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${serve_to_lib}")
install(TARGETS tervin_serve_cli RUNTIME DESTINATION ${TERVIN_SERVE_LIBEXEC})
install(FILES ${uplot}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}/licenses RENAME uPlot.txt)
