# Warnings on for every target of the project; clean is the rule.
add_compile_options(-Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Wformat=2)
if(VARNHOLDE_WERROR)
    add_compile_options(-Werror)
endif()
