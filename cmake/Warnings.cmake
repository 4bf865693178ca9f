# Warning flags for the project's own targets (never applied to third-party sources).
# Development builds stop at the first warning; a build from a release's sources (the package
# preset) keeps the warnings but does not fail on one that a newer compiler adds.
option(UPDATER_WARNINGS_AS_ERRORS "Turn the project's compiler warnings into errors" ON)
add_library(updater_warnings INTERFACE)
target_compile_options(updater_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                                                  -Wnon-virtual-dtor)
if(UPDATER_WARNINGS_AS_ERRORS)
    target_compile_options(updater_warnings INTERFACE -Werror)
endif()
