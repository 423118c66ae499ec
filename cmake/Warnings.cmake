# One warnings target that every project target links. (-Wnull-dereference
# is left out: g++ 12 reports inlined Qt and libstdc++ code at -O2/-O3.)
add_library(drisk_warnings INTERFACE)
target_compile_options(drisk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2
  # g++ 12 reports std::string concatenation at -O2/-O3 as overlapping
  # memcpy (GCC bug 105329, a false positive); clang checks the same code.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
  $<$<BOOL:${DRISK_WERROR}>:-Werror>)
