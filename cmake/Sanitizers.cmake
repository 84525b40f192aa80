# AddressSanitizer and UndefinedBehaviorSanitizer for the whole tree when OMBRIX_SANITIZE is on.
if(OMBRIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build (clang): coverage for libFuzzer and both sanitizers over the whole tree, so the
# decoders inside the libraries are what the fuzzer explores.
if(OMBRIX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
