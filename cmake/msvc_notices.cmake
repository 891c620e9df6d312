# Writes THIRD-PARTY.txt into an installed Visual Studio build's folder, for
# the DLLs the install put there: each DLL is found in vcpkg's lists of the
# files of each port it installed, and that port's own copyright file goes
# in; Visual C++'s runtime DLLs get Microsoft's terms. A DLL of neither kind
# stops the install: it needs a notice first. Run as a script, at install
# time (cmake/VantiroMsvcNotices.cmake) or by its test:
#   cmake -DFOLDER=... -DVCPKG_INSTALLED=... -DTRIPLET=... -DRUNTIME_TERMS=... -P msvc_notices.cmake

foreach(variable FOLDER VCPKG_INSTALLED TRIPLET RUNTIME_TERMS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "msvc_notices.cmake needs ${variable}")
  endif()
endforeach()

# Any case of ".dll": Windows does not tell them apart.
file(GLOB files RELATIVE "${FOLDER}" "${FOLDER}/*")
set(dlls "")
foreach(file IN LISTS files)
  string(TOLOWER "${file}" lower_file)
  if(lower_file MATCHES "\\.dll$")
    list(APPEND dlls "${file}")
  endif()
endforeach()
list(SORT dlls CASE INSENSITIVE)
file(GLOB port_lists "${VCPKG_INSTALLED}/vcpkg/info/*_${TRIPLET}.list")

set(ports "")
set(runtime_dlls "")
foreach(dll IN LISTS dlls)
  string(TOLOWER "${dll}" lower_dll)
  if(lower_dll MATCHES "^(msvcp|vcruntime|concrt|vccorlib|vcomp)[0-9_a-z]*\\.dll$")
    list(APPEND runtime_dlls "${dll}")
    continue()
  endif()
  set(owner "")
  foreach(port_list IN LISTS port_lists)
    file(STRINGS "${port_list}" entries)
    foreach(entry IN LISTS entries)
      string(TOLOWER "${entry}" entry)
      if(entry STREQUAL "${TRIPLET}/bin/${lower_dll}")
        # <port>_<version>_<triplet>.list; a port's name has no underscore.
        get_filename_component(owner "${port_list}" NAME)
        string(REGEX REPLACE "_.*" "" owner "${owner}")
        break()
      endif()
    endforeach()
    if(owner)
      break()
    endif()
  endforeach()
  if(NOT owner)
    message(FATAL_ERROR "No notice is known for ${dll}: it is neither a vcpkg port's "
                        "nor Visual C++'s runtime")
  endif()
  list(APPEND ports "${owner}")
  set(port_dlls_${owner} "${port_dlls_${owner}};${dll}")
endforeach()
list(REMOVE_DUPLICATES ports)

set(text "Vantiro for Windows: third-party notices
========================================

vantiro.exe runs with the DLLs beside it in this folder: besides Vantiro's
own code (MIT license, LICENSE.txt), these are the programs below, each with
its notice as it came with the DLLs. The face detector,
haarcascade_frontalface_default.xml, is OpenCV's and keeps its own license,
stated in the file itself.

")
set(number 0)
foreach(port IN LISTS ports)
  math(EXPR number "${number} + 1")
  string(REGEX REPLACE "^;" "" port_dlls "${port_dlls_${port}}")
  string(REPLACE ";" ", " port_dlls "${port_dlls}")
  set(copyright "${VCPKG_INSTALLED}/${TRIPLET}/share/${port}/copyright")
  if(NOT EXISTS "${copyright}")
    message(FATAL_ERROR "vcpkg's port ${port} has no copyright file at ${copyright}")
  endif()
  file(READ "${copyright}" notice)
  string(APPEND text "${number}. ${port} (${port_dlls}), as vcpkg installed it\n\n${notice}\n\n")
endforeach()
if(runtime_dlls)
  math(EXPR number "${number} + 1")
  string(REPLACE ";" ", " runtime_names "${runtime_dlls}")
  file(READ "${RUNTIME_TERMS}" terms)
  string(REPLACE "@RUNTIME_DLLS@" "${runtime_names}" terms "${terms}")
  string(APPEND text "${number}. The Visual C++ runtime\n\n${terms}\n")
endif()

# Windows line ends, as the zip's other texts have them.
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${FOLDER}/THIRD-PARTY.txt" "${text}")
