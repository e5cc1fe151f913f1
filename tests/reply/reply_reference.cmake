# The literal reply handling as a library of its own, so that the reply tests,
# the benchmarks and the reply fuzzer (built without the tests) all measure the
# engine against one and the same model.
if(NOT TARGET kelvora_reply_reference)
  add_library(kelvora_reply_reference STATIC ${CMAKE_CURRENT_LIST_DIR}/literal_reply_handler.cpp)
  target_link_libraries(kelvora_reply_reference PUBLIC kelvora_vision_core PRIVATE PkgConfig::JSONCPP kelvora_build_flags)
  target_include_directories(kelvora_reply_reference PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                             PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../support)
endif()
