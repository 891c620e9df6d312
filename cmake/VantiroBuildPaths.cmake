# No folder of the machine that built the program inside it: __FILE__, which
# assertions and OpenCV's errors expand (in OpenCV's headers too), names
# files relative to the checkout, the build folder and OpenCV's headers.
# Only the macro is remapped, so debuggers still find the sources. GCC takes
# the last map that matches, so the nested folders come after the outer ones.
# Added to vantiro_warnings, which every project target links.
if(NOT MSVC)
  target_compile_options(vantiro_warnings INTERFACE
    "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/="
    "-fmacro-prefix-map=${PROJECT_BINARY_DIR}/=")
  foreach(opencv_include IN LISTS OpenCV_INCLUDE_DIRS)
    target_compile_options(vantiro_warnings INTERFACE
      "-fmacro-prefix-map=${opencv_include}/=opencv/")
  endforeach()
endif()
