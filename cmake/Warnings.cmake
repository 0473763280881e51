# Warnings on for every target of the project; clean is the rule. The
# assembly sources have no use for the compiler's warnings.
set(varnholde_compiled "$<COMPILE_LANGUAGE:C,CXX>")
add_compile_options("$<${varnholde_compiled}:-Wall;-Wextra;-Wshadow;-Wcast-align;-Wformat=2>"
    "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>")
if(VARNHOLDE_WERROR)
    add_compile_options("$<${varnholde_compiled}:-Werror>")
endif()
