# Fails when a C++ source of the project is not as clang-format leaves it.
file(GLOB_RECURSE sources
  ${SOURCE_DIR}/app/*.cpp ${SOURCE_DIR}/app/*.h ${SOURCE_DIR}/codec/*.cpp ${SOURCE_DIR}/codec/*.h
  ${SOURCE_DIR}/image/*.cpp ${SOURCE_DIR}/image/*.h ${SOURCE_DIR}/kvz2bmp/*.cpp
  ${SOURCE_DIR}/kvzinfo/*.cpp ${SOURCE_DIR}/kvzinfo/*.h
  ${SOURCE_DIR}/fuzz/*.cpp ${SOURCE_DIR}/fuzz/*.h ${SOURCE_DIR}/bench/*.cpp
  ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.h)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${sources} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "run clang-format -i on the files named above")
endif()
