# Windows specifics of the TERVIN.dll target, included after the target is
# defined: the export table comes from win32/TERVIN.def (plain stdcall names at
# fixed ordinals) and the DLL carries its own C and C++ runtime, so a host
# needs nothing but system DLLs.
set(TERVIN_DEF_FILE ${CMAKE_CURRENT_LIST_DIR}/../win32/TERVIN.def)
target_sources(tervin PRIVATE ${TERVIN_DEF_FILE})
target_link_options(tervin PRIVATE -Wl,--kill-at -static -static-libgcc -static-libstdc++)

# The import library that the linker writes under --kill-at knows only the
# plain names, which callers compiled with the __stdcall declarations of
# tervin.h (_dVGET@4 and so on) cannot link against. It is rebuilt from the
# .def file so that the decorated symbols import the plain names.
if(CMAKE_DLLTOOL)
  add_custom_command(TARGET tervin POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --kill-at -d ${TERVIN_DEF_FILE} -D $<TARGET_FILE_NAME:tervin>
            -l $<TARGET_LINKER_FILE:tervin>
    COMMENT "Import library for TERVIN.dll with stdcall symbols")
endif()
