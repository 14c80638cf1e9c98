# Instrumentation for every target of the asan, tsan and fuzz configurations.
if(QUARVO_SANITIZE STREQUAL "address")
  # asan: ASan and UBSan; undefined behaviour ends the test.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUARVO_SANITIZE STREQUAL "thread")
  # tsan
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUARVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUARVO_SANITIZE is address, thread or empty, not '${QUARVO_SANITIZE}'")
endif()

if(QUARVO_FUZZ)
  if(NOT QUARVO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QUARVO_FUZZ brings its own sanitizers: leave QUARVO_SANITIZE empty")
  endif()
  # fuzz: the libraries carry libFuzzer's coverage instrumentation and ASan+UBSan;
  # the fuzz targets add libFuzzer's driver (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -Wno-unknown-warning-option)
  add_link_options(-fsanitize=address,undefined)
endif()
