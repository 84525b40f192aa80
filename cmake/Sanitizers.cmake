# AddressSanitizer and UndefinedBehaviorSanitizer for the whole tree when OMBRIX_SANITIZE is on.
if(OMBRIX_SANITIZE)
  # -O1 as the sanitizers advise: reports stay exact, and the tree builds in half the time of -O2.
  # Line tables are all a report's stack needs.
  add_compile_options(-O1 -g1 -fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build (clang): coverage for libFuzzer and both sanitizers over the whole tree, so the
# decoders inside the libraries are what the fuzzer explores.
if(OMBRIX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
