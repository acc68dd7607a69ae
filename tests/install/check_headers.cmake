# Compiles each public header alone, as the first and only include of a translation
# unit, in one language standard, with every warning a careful host turns on.
# -D COMPILERS (list), STANDARD (c99 .. c++20), FLAGS (list), SOURCE_INCLUDE,
# GENERATED_INCLUDE, WORK_DIR.
file(GLOB headers RELATIVE ${SOURCE_INCLUDE} ${SOURCE_INCLUDE}/xmlenum/*.h)
file(GLOB generated RELATIVE ${GENERATED_INCLUDE} ${GENERATED_INCLUDE}/xmlenum/*.h)
list(APPEND headers ${generated})
list(LENGTH headers count)
if(count LESS 4)
  message(FATAL_ERROR "expected at least four headers, found: ${headers}")
endif()

if(STANDARD MATCHES "^c\\+\\+")
  set(extension cpp)
  set(language_warnings -Wzero-as-null-pointer-constant)
else()
  set(extension c)
  set(language_warnings "")
endif()
file(MAKE_DIRECTORY ${WORK_DIR})
set(failed "")
foreach(header ${headers})
  string(MAKE_C_IDENTIFIER ${header} stem)
  set(unit ${WORK_DIR}/${stem}.${extension})
  # The declaration keeps a header of macros alone from making an empty unit.
  file(WRITE ${unit} "#include <${header}>\ntypedef int xmlenum_unit_is_not_empty;\n")
  foreach(compiler ${COMPILERS})
    execute_process(
      COMMAND ${compiler} ${FLAGS} -std=${STANDARD} -Wall -Wextra -pedantic -Werror
        -Wredundant-decls -Wshadow -Wcast-qual ${language_warnings}
        -fsyntax-only -I${SOURCE_INCLUDE} -I${GENERATED_INCLUDE} ${unit}
      RESULT_VARIABLE result
      OUTPUT_VARIABLE output
      ERROR_VARIABLE output)
    get_filename_component(compiler_name ${compiler} NAME)
    if(NOT result EQUAL 0)
      message("${header} (${compiler_name} -std=${STANDARD}):\n${output}")
      list(APPEND failed "${header} (${compiler_name})")
    else()
      message("${header}: compiles alone as ${STANDARD} (${compiler_name})")
    endif()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "headers that do not compile alone as ${STANDARD}: ${failed}")
endif()
