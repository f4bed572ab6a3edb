# Optimised builds get the hardening a Debian package build applies: fortified libc calls,
# stack protector, position-independent executables and full RELRO (-z now). Sanitizer
# and fuzz builds keep their own instrumentation and are left alone.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(QV_SANITIZE STREQUAL "" AND NOT QV_BUILD_FUZZ)
  set(_qv_opt "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options(
    "$<${_qv_opt}:-U_FORTIFY_SOURCE>"
    "$<${_qv_opt}:-D_FORTIFY_SOURCE=2>"
    "$<${_qv_opt}:-fstack-protector-strong>"
    "$<${_qv_opt}:-fstack-clash-protection>"
    "$<${_qv_opt}:-Wformat>"
    "$<${_qv_opt}:-Werror=format-security>")
  add_link_options("$<${_qv_opt}:LINKER:-z,relro>" "$<${_qv_opt}:LINKER:-z,now>")
endif()

# The build type goes into the version report.
if(CMAKE_BUILD_TYPE)
  add_compile_definitions(QV_BUILD_TYPE="${CMAKE_BUILD_TYPE}")
else()
  add_compile_definitions(QV_BUILD_TYPE="default")
endif()
