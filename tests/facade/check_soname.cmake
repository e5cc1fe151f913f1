# Fails unless the library's SONAME is libkelvora-vision-engine.so.1.
execute_process(COMMAND objdump -p ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "SONAME +libkelvora-vision-engine\\.so\\.1\n")
  message(FATAL_ERROR "SONAME is not libkelvora-vision-engine.so.1")
endif()
