# Hardening of optimised builds, as Debian's own packages are built: stack
# protector, fortified libc calls, read-only relocations bound at start-up,
# and position-independent programs. The sanitizer presets use other build
# types and keep their own instrumentation.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(_release "$<CONFIG:Release>")
add_compile_options(
  "$<${_release}:-fstack-protector-strong>"
  # Some compilers define it already (to 3 on newer Ubuntu); say it once.
  "$<${_release}:-U_FORTIFY_SOURCE>"
  "$<${_release}:-D_FORTIFY_SOURCE=2>")
add_link_options("$<${_release}:LINKER:-z,relro,-z,now>")
