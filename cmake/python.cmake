# The Python package python/tervin: its tests (pytest on Debian's interpreter,
# against the library just built) and its installation beside the library.
include(GNUInstallDirs)

# Debian's python3 carries pytest, numpy, pandas, matplotlib and distributed;
# an interpreter earlier on PATH may not.
if(EXISTS /usr/bin/python3)
  set(TERVIN_PYTHON_DEFAULT /usr/bin/python3)
else()
  find_package(Python3 COMPONENTS Interpreter)
  set(TERVIN_PYTHON_DEFAULT "${Python3_EXECUTABLE}")
endif()
set(TERVIN_PYTHON "${TERVIN_PYTHON_DEFAULT}" CACHE FILEPATH "Python interpreter of the package's tests")

# Installed where Debian's python3 looks (PREFIX/lib/python3/dist-packages);
# the installed package records where the library is, relative to itself.
set(TERVIN_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING
    "Directory of the Python package, relative to the install prefix")
file(RELATIVE_PATH TERVIN_PYTHON_LIBRARY_REL "/prefix/${TERVIN_PYTHON_INSTALL_DIR}/tervin"
     "/prefix/${CMAKE_INSTALL_LIBDIR}/libtervin.so")
file(WRITE "${CMAKE_BINARY_DIR}/python/_installed.py"
     "\"\"\"Where cmake --install put the library, relative to this package.\"\"\"\n"
     "LIBRARY = \"${TERVIN_PYTHON_LIBRARY_REL}\"\n")
if(NOT WIN32)
  install(DIRECTORY python/tervin DESTINATION ${TERVIN_PYTHON_INSTALL_DIR}
          FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  install(FILES "${CMAKE_BINARY_DIR}/python/_installed.py"
          DESTINATION ${TERVIN_PYTHON_INSTALL_DIR}/tervin)
endif()

# A sanitized libtervin.so cannot be loaded by an unsanitized interpreter: the
# sanitizer suites cover the library through its C++ tests.
if(TERVIN_TESTS AND NOT WIN32 AND TERVIN_PYTHON AND NOT TERVIN_SANITIZE AND NOT TERVIN_TSAN
   AND NOT TERVIN_FUZZ)
  # One ctest entry per test file, so that ctest -j runs them side by side.
  file(GLOB TERVIN_PYTHON_TESTS CONFIGURE_DEPENDS tests/python/test_*.py)
  foreach(script ${TERVIN_PYTHON_TESTS})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME python_${name}
             COMMAND ${TERVIN_PYTHON} -m pytest -q -p no:cacheprovider ${script}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set(env "TERVIN_LIBRARY=$<TARGET_FILE:tervin>" "PYTHONPATH=${CMAKE_SOURCE_DIR}/python"
            "TERVIN_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "TERVIN_BINARY_DIR=${CMAKE_BINARY_DIR}"
            "MPLBACKEND=Agg" "PYTHONDONTWRITEBYTECODE=1")
    if(TARGET tervin_cli)
      list(APPEND env "TERVIN_CLI=$<TARGET_FILE:tervin_cli>")
    endif()
    set_tests_properties(python_${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600)
  endforeach()
endif()
