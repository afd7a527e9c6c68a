# read_table(FILE VAR): the rows of one of the tree's plain tables
# (tools.txt, common/layers.txt) as a list in VAR, each row its words joined
# by commas; '#' begins a comment, and blank lines are left out.
function(read_table file out)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing")
  endif()
  file(STRINGS ${file} lines)
  set(rows "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(NOT line STREQUAL "")
      string(REGEX REPLACE "[ \t]+" "," line "${line}")
      list(APPEND rows "${line}")
    endif()
  endforeach()
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()
