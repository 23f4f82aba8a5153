# MURMELO_SANITIZE applies to everything built here, so that the module, the
# host stand-in and the tests agree on the runtime.
if(MURMELO_SANITIZE)
  string(REPLACE ";" "," _san "${MURMELO_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
endif()
