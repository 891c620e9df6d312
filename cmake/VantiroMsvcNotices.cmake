# The Visual Studio build's THIRD-PARTY.txt, written when it is installed,
# after the DLLs it brings (cmake/msvc_notices.cmake): include it after the
# rules that install them.
if(NOT DEFINED VCPKG_INSTALLED_DIR OR NOT DEFINED VCPKG_TARGET_TRIPLET)
  message(FATAL_ERROR "The Visual Studio build's notices come from vcpkg's ports: configure "
                      "with vcpkg's toolchain (the windows preset)")
endif()
install(CODE "
  execute_process(COMMAND \"${CMAKE_COMMAND}\"
    \"-DFOLDER=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\"
    \"-DVCPKG_INSTALLED=${VCPKG_INSTALLED_DIR}\" \"-DTRIPLET=${VCPKG_TARGET_TRIPLET}\"
    \"-DRUNTIME_TERMS=${PROJECT_SOURCE_DIR}/packaging/windows/notices/visual-cpp-runtime.txt\"
    -P \"${CMAKE_CURRENT_LIST_DIR}/msvc_notices.cmake\"
    COMMAND_ERROR_IS_FATAL ANY)")
