# The layer check on small trees: one that keeps to its layers passes, and
# each kind of include that breaks them fails with the line that names it.
#
#   cmake -DWORK=DIR -P tests/layers/check_test.cmake
cmake_minimum_required(VERSION 3.25)
set(check ${CMAKE_CURRENT_LIST_DIR}/check.cmake)
set(failures 0)

function(base_tree root)
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/common/layers.txt "# a comment\nformat\nhost\ndisk  format host\njson  host\n")
  file(WRITE ${root}/common/CMakeLists.txt "")
  file(WRITE ${root}/common/format/f.hpp "#pragma once\n#include <cstdint>\n")
  file(WRITE ${root}/common/host/h.hpp "#pragma once\n")
  file(WRITE ${root}/common/host/h.cpp "#include \"h.hpp\"\n#include <cstdio>\n")
  file(WRITE ${root}/common/disk/d.hpp "#pragma once\n#include \"common/f.hpp\"\n#include \"h.hpp\"\n")
  file(WRITE ${root}/common/json/j.hpp "#pragma once\n#include \"common/h.hpp\"\n")
  file(WRITE ${root}/tools.txt "ta old\ntb new writer\n")
  file(WRITE ${root}/ta/ta.hpp "#pragma once\n#include \"common/d.hpp\"\n")
  file(WRITE ${root}/ta/ta.cpp "#include \"ta/ta.hpp\"\n#include \"j.hpp\"\n")
  file(WRITE ${root}/tb/tb.cpp "#include \"tb/tb.hpp\"\n")
  file(WRITE ${root}/tb/tb.hpp "#pragma once\n")
  file(WRITE ${root}/tests/support/s.hpp "#pragma once\n#include <iostream>\n")
  file(WRITE ${root}/tests/t_test.cpp "#include \"ta/ta.hpp\"\n#include \"tb/tb.hpp\"\n#include \"common/j.hpp\"\n#include \"tests/support/s.hpp\"\n")
endfunction()

# Runs the check on the tree; the case holds when it passes (want empty) or
# fails with exactly one problem that matches want.
function(expect name root want)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}")
  set(ok TRUE)
  if(want STREQUAL "")
    if(NOT rc EQUAL 0)
      set(ok FALSE)
    endif()
  elseif(rc EQUAL 0 OR NOT text MATCHES "${want}" OR NOT text MATCHES "[^0-9]1 include lines break")
    set(ok FALSE)
  endif()
  if(NOT ok)
    message("FAILED: ${name} (status ${rc}, wanted \"${want}\"):\n${text}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

set(tree ${WORK}/tree)
base_tree(${tree})
expect("a tree that keeps to its layers" ${tree} "")

set(cases
  "an upward include|common/host/h.cpp|#include \"common/d.hpp\"|common/host/h.cpp:3: includes common/d.hpp of the disk layer, but the host layer may include no other layer"
  "a sideways include by the bare name|common/disk/d.hpp|#include \"j.hpp\"|common/disk/d.hpp:4: includes j.hpp of the json layer, but the disk layer may include format, host"
  "a layer that includes a tool|common/json/j.hpp|#include \"ta/ta.hpp\"|common/json/j.hpp:3: includes ta/ta.hpp, which is no header of common/"
  "a tool that includes another tool|tb/tb.cpp|#include \"ta/ta.hpp\"|tb/tb.cpp:2: includes ta/ta.hpp of the tool ta"
  "a tool that includes the tests|ta/ta.cpp|#include \"tests/support/s.hpp\"|ta/ta.cpp:3: includes tests/support/s.hpp of the tests"
  "iostream in a tool|ta/ta.cpp|#  include <iostream>|ta/ta.cpp:3: includes <iostream>"
  "iostream in common|common/host/h.hpp|#include <iostream>|common/host/h.hpp:2: includes <iostream>"
  "a test that includes nothing that is there|tests/t_test.cpp|#include \"common/gone.hpp\"|tests/t_test.cpp:5: includes common/gone.hpp, which is not there"
  "a file outside every layer's folder|common/stray.cpp||common/stray.cpp: in no layer's folder"
  "a folder the table lacks|common/extra/x.hpp||common/extra: a folder that common/layers.txt names as no layer"
  "one header name in two layers|common/json/h.hpp||common/json/h.hpp: a header of that name is in the host layer too"
)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 line)
  list(GET fields 3 want)
  base_tree(${tree})
  file(APPEND ${tree}/${file} "${line}\n")
  string(REGEX REPLACE "([][.*+?()^$\\\\])" "\\\\\\1" want "${want}")
  expect("${name}" ${tree} "${want}")
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} cases of the layer check failed")
endif()
message("the layer check passes a sound tree and names each broken include")
