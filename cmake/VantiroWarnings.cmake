# One interface target carries the warning flags, so every project target opts
# in explicitly and third-party code is never compiled with them.
add_library(vantiro_warnings INTERFACE)
if(MSVC)
  target_compile_options(vantiro_warnings INTERFACE /W4 $<$<BOOL:${VANTIRO_WERROR}>:/WX>)
else()
  target_compile_options(vantiro_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
    $<$<BOOL:${VANTIRO_WERROR}>:-Werror>)
endif()
