# The program root runs through sudo is built the way a distribution builds
# what it ships, in every build type: stack protector, stack clash probes,
# control-flow protection, fortified C library calls, a position-independent
# executable with its relocations read-only and bound at start (no lazy
# binding runs the dynamic linker in the middle of a wipe), and a stack that
# cannot execute. scripts/check-hardening.sh reads the result.
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

check_pie_supported(LANGUAGES C CXX)

add_compile_options("$<${varnholde_compiled}:-fstack-protector-strong;-fstack-clash-protection>")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_compile_options("$<${varnholde_compiled}:-fcf-protection>")
endif()
add_link_options(-Wl,-z,relro,-z,now -Wl,-z,noexecstack)

# The C library fortifies only what is compiled with optimisation, so the
# unoptimised sources simply go without. Level 3 needs the compiler's
# dynamic object sizes. The sanitizer builds check the same accesses
# themselves and see them better through the plain functions.
if(NOT VARNHOLDE_SANITIZE AND NOT VARNHOLDE_FUZZ)
    check_cxx_source_compiles("
        #if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
        #error no dynamic object size
        #endif
        int main () { return 0; }" VARNHOLDE_HAS_DYNAMIC_OBJECT_SIZE)
    if(VARNHOLDE_HAS_DYNAMIC_OBJECT_SIZE)
        set(varnholde_fortify_level 3)
    else()
        set(varnholde_fortify_level 2)
    endif()
    add_compile_options("$<${varnholde_compiled}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${varnholde_fortify_level}>")
endif()
