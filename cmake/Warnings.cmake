# One warnings target that every project target links.
add_library(drisk_warnings INTERFACE)
target_compile_options(drisk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2
  $<$<BOOL:${DRISK_WERROR}>:-Werror>)
