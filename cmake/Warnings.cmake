# Warning flags for the project's own targets (never applied to third-party sources).
add_library(updater_warnings INTERFACE)
target_compile_options(updater_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                                                  -Wnon-virtual-dtor -Werror)
