# tarn_library(NAME [PUBLIC <targets...>] [DEPS <targets...>] [SOURCES ...] [SYSTEM_INCLUDES ...])
# A static library from every .cpp in the calling folder (sub-folders excluded), with
# the folder's include/ as its public header root.
#   PUBLIC: targets whose headers this library's own headers include (a type they
#           expose); whoever links this library sees them too.
#   DEPS:   targets only the .cpp files use; linked PRIVATE, so they stay invisible
#           to whoever links this library.
# Only what is listed is visible, so an include across a layer boundary that is not
# declared fails to compile. A folder without .cpp files is a header-only target:
# everything it lists is part of its headers, so both lists are its interface.
function(tarn_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;DEPS;SOURCES;SYSTEM_INCLUDES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND srcs ${ARG_SOURCES})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_DEPS})
    if(ARG_SYSTEM_INCLUDES)
      target_include_directories(${name} SYSTEM PRIVATE ${ARG_SYSTEM_INCLUDES})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC} ${ARG_DEPS})
  endif()
endfunction()
