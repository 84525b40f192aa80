# Warnings and hardening shared by every target of the project (link ombrix_build_flags).
# Warnings stop the build only where we choose (scripts/test, CI): a packager's newer compiler or
# own flags may warn where ours do not, and that must not fail their build.
option(OMBRIX_WERROR "Treat compiler warnings as errors" OFF)
add_library(ombrix_build_flags INTERFACE)
target_compile_options(ombrix_build_flags INTERFACE
  -Wall -Wextra $<$<BOOL:${OMBRIX_WERROR}>:-Werror> $<IF:$<CXX_COMPILER_ID:GNU>,-Wshadow=local,-Wshadow-uncaptured-local>
  -Wnon-virtual-dtor
  # Designated initialisers leave the other members at their defaults on purpose.
  -Wno-missing-field-initializers
  -fstack-protector-strong -D_GLIBCXX_ASSERTIONS)
if(OMBRIX_SANITIZE)
  # g++ 12 reports false "maybe uninitialized" positives inside libstdc++ under ASan.
  target_compile_options(ombrix_build_flags INTERFACE -Wno-maybe-uninitialized)
elseif(NOT OMBRIX_FUZZ)
  # _FORTIFY_SOURCE and ASan do not mix.
  target_compile_options(ombrix_build_flags INTERFACE -D_FORTIFY_SOURCE=2)
endif()
target_link_options(ombrix_build_flags INTERFACE -Wl,-z,relro -Wl,-z,now)
