# A libFuzzer target (the fuzz preset, clang): every source it names is built
# with the fuzzer's and ASan/UBSan's instrumentation, and the program lands in
# its own build folder, where scripts/fuzz.sh runs it.
function(lumarkin_fuzz_target target)
  set(sanitizers -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  add_executable(${target} ${ARGN})
  target_compile_options(${target} PRIVATE ${sanitizers})
  target_link_options(${target} PRIVATE ${sanitizers})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
