# The header-only libraries of the Windows build come from the Linux packages. /usr/include itself
# must stay off the include path (it would pull in the Linux C library's headers), so only their
# folders are exposed, through links in a folder of the build.
set(FLUXA_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${FLUXA_WINDOWS_INCLUDE})
foreach(dir boost fmt spdlog nlohmann)
  if(NOT EXISTS ${FLUXA_WINDOWS_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${FLUXA_WINDOWS_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(fluxa_header_only INTERFACE)
target_include_directories(fluxa_header_only SYSTEM INTERFACE ${FLUXA_WINDOWS_INCLUDE})
target_compile_definitions(fluxa_header_only INTERFACE FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL SPDLOG_WCHAR_FILENAMES)
foreach(target Boost::headers fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json)
  add_library(${target} ALIAS fluxa_header_only)
endforeach()

set(ZLIB_USE_STATIC_LIBS ON)  # the executable imports only system DLLs
find_package(ZLIB REQUIRED)

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Coroutine-heavy objects exceed the default section count.
add_compile_options(-fcoroutines -Wa,-mbig-obj)
add_link_options(-static -mwindows)
