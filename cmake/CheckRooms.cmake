# Fails when an include points up the rooms. Run as
#   cmake -DROOT=<source folder> -P CheckRooms.cmake
# The rooms, lowest first: service <- core <- control <- the faces (cli and
# window, which never include each other). client/ is the phone side over the
# service's constants. Inside the service the store never sees a connection;
# inside the window the desktop integration and the look stand alone, and
# its components (dialogs, tray, activity feed...) never see the front that
# composes them: only the front's own files include server_window.h.
cmake_minimum_required(VERSION 3.25)

# Room of a path below ROOT (its first folder), and what it may include.
set(allowed_service "service")
set(allowed_client "client;service")
set(allowed_core "core;service")
set(allowed_control "control;core;service")
set(allowed_cli "cli;control;core;service")
set(allowed_window "window;control;core;service")
# Finer rules: a folder and the headers it must not include.
set(store_forbidden
  "service/backup_server.h;service/session.h;service/wire.h;service/socket.h;service/transport.h"
  "service/discovery.h;service/intake_limits.h;service/backup_tracker.h;service/access_code.h")
string(REPLACE ";" "|" store_forbidden_re "${store_forbidden}")

file(GLOB_RECURSE sources RELATIVE "${ROOT}"
  "${ROOT}/service/*.h" "${ROOT}/service/*.cpp"
  "${ROOT}/core/*.h" "${ROOT}/core/*.cpp"
  "${ROOT}/control/*.h" "${ROOT}/control/*.cpp"
  "${ROOT}/cli/*.h" "${ROOT}/cli/*.cpp"
  "${ROOT}/window/*.h" "${ROOT}/window/*.cpp"
  "${ROOT}/client/*.h" "${ROOT}/client/*.cpp")

set(wrong "")
foreach(src IN LISTS sources)
  string(REGEX MATCH "^[^/]+" room "${src}")
  set(allowed "${allowed_${room}}")
  file(STRINGS "${ROOT}/${src}" includes REGEX "^#include \"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    if(NOT header MATCHES "/")
      if(NOT header STREQUAL "drisk_version.h")  # generated into the build folder
        string(APPEND wrong "  ${src} includes ${header}: an include names its room\n")
      endif()
      continue()
    endif()
    string(REGEX MATCH "^[^/]+" target "${header}")
    if(NOT target IN_LIST allowed)
      string(APPEND wrong "  ${src} includes ${header}: ${room} may include only ${allowed}\n")
    elseif(src MATCHES "^service/store/" AND header MATCHES "^(${store_forbidden_re})$")
      string(APPEND wrong "  ${src} includes ${header}: the store never sees a connection\n")
    elseif(header STREQUAL "window/server_window.h"
           AND NOT src MATCHES "^window/(server_window|window_[a-z_]+|module_entry)\\.(h|cpp)$")
      string(APPEND wrong "  ${src} includes ${header}: the window's components never see its front\n")
    elseif(src MATCHES "^window/(desktop|look)/" AND header MATCHES "^window/(dialogs)/")
      string(APPEND wrong "  ${src} includes ${header}: the window's look and desktop stand below its dialogs\n")
    elseif(src MATCHES "^window/desktop/" AND header MATCHES "^window/" AND NOT header MATCHES "^window/desktop/")
      string(APPEND wrong "  ${src} includes ${header}: the desktop integration stands alone\n")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "Includes that point up the rooms:\n${wrong}")
endif()
