# Sanitizer flags apply to everything built here (our code and test binaries).
if(RAVU_SANITIZE STREQUAL "address")
  # GCC's "undefined" leaves out float-cast-overflow: a double converted to an
  # integer it does not fit would pass unseen.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(RAVU_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(RAVU_FUZZ)
  # Every finding halts the run: undefined behaviour too, not just a warning.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
