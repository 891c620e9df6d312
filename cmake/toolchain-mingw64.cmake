# Cross-compiles for 64-bit Windows with Debian's mingw-w64. The POSIX thread
# model is chosen because the win32 one has no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VANTIRO_MINGW_PREFIX x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${VANTIRO_MINGW_PREFIX}-gcc-posix ${VANTIRO_MINGW_PREFIX}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${VANTIRO_MINGW_PREFIX}-g++-posix ${VANTIRO_MINGW_PREFIX}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${VANTIRO_MINGW_PREFIX}-windres)
if(NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "The mingw-w64 cross compiler is missing (Debian: mingw-w64)")
endif()

# Appended, so that a prefix given on the command line (the cross-built
# OpenCV) is searched too.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VANTIRO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: no mingw runtime DLLs needed beside them (wine).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
