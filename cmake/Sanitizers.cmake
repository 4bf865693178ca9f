# UPDATER_SANITIZE applies to every target of the build, so that libraries and tests agree.
if(UPDATER_SANITIZE)
    add_compile_options(-fsanitize=${UPDATER_SANITIZE} -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${UPDATER_SANITIZE})
    # GCC's flow analysis gives false "maybe uninitialized" reports on instrumented standard
    # library code (std::regex, std::function); the normal build keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
endif()
