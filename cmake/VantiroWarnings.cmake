# One interface target carries the warning flags, so every project target opts
# in explicitly and third-party code is never compiled with them.
add_library(vantiro_warnings INTERFACE)
if(MSVC)
  # /utf-8: the sources are UTF-8 (comments name folders like "Zoë"); MSVC
  # reads them in the machine's code page otherwise and warns (C4819).
  target_compile_options(vantiro_warnings INTERFACE /W4 /utf-8 $<$<BOOL:${VANTIRO_WERROR}>:/WX>)
else()
  target_compile_options(vantiro_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
    $<$<BOOL:${VANTIRO_WERROR}>:-Werror>)
endif()
