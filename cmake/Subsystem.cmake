# varnholde_add_subsystem(<library> [DEPENDS <libraries>...])
# Builds every *.c, *.cpp and *.S of the calling directory into one static
# library. A subsystem whose sources do not exist yet becomes an empty
# interface library, so the subsystems above it still configure.
function(varnholde_add_subsystem name)
    cmake_parse_arguments(S "" "" "DEPENDS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
    if(sources)
        add_library(${name} STATIC ${sources})
        target_link_libraries(${name} PUBLIC ${S_DEPENDS})
    else()
        add_library(${name} INTERFACE)
        target_link_libraries(${name} INTERFACE ${S_DEPENDS})
    endif()
endfunction()
